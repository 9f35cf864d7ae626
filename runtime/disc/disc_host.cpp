/*
 * Resolves the folders the disc and card layers use from the runtime configuration, letting an
 * installed hook redirect the card folder.
 */
#include "runtime/disc/disc_host.h"

#include <string>

#include "runtime/config/runtime_config_file.h"

namespace DiscHost {
namespace {
// Constant-initialised, so an installation during static construction holds.
constinit Hooks g_hooks{};
}  // namespace

void Install(const Hooks& hooks) { g_hooks = hooks; }

std::vector<std::filesystem::path> OverlayRoots() {
  std::vector<std::filesystem::path> roots;
  for (const std::string& r : RuntimeConfigFile::Get().paths.overlay_roots)
    roots.push_back(RuntimeConfigFile::ResolveRelativeToConfig(r));
  return roots;
}

std::optional<std::filesystem::path> AmbergateRoot() {
  const auto& root = RuntimeConfigFile::Get().paths.ambergate_root;
  // An absent value is tested before it is dereferenced, and an empty string counts as absent.
  if (!root || root->empty()) return std::nullopt;
  return RuntimeConfigFile::ResolveRelativeToConfig(*root);
}

std::filesystem::path MemoryCardFolder() {
  if (g_hooks.sessionCardBase) {
    std::filesystem::path session = g_hooks.sessionCardBase();
    // An empty answer means no session cards, so the default folder below applies.
    if (!session.empty()) return session;
  }
  return RuntimeConfigFile::ApplicationDataDirectory() / "Saves" / "MemoryCard";
}

}  // namespace DiscHost
