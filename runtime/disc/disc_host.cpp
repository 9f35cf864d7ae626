#include "runtime/disc/disc_host.h"

namespace DiscHost {
namespace {
// Constant-initialised, so an installation during static construction holds.
constinit Hooks g_hooks{};
}  // namespace

void Install(const Hooks& hooks) { g_hooks = hooks; }

std::filesystem::path DvdRoot() { return g_hooks.dvdRoot ? g_hooks.dvdRoot() : std::filesystem::path(); }
std::filesystem::path UserDataFolder() {
  if (g_hooks.userDataFolder) return g_hooks.userDataFolder();
  std::error_code ec;
  return std::filesystem::current_path(ec);
}
std::optional<std::filesystem::path> ExecutableFolder() {
  return g_hooks.executableFolder ? g_hooks.executableFolder() : std::nullopt;
}
bool SkipIntro() { return g_hooks.skipIntro && g_hooks.skipIntro(); }
std::vector<std::filesystem::path> OverlayRoots() {
  return g_hooks.overlayRoots ? g_hooks.overlayRoots() : std::vector<std::filesystem::path>();
}
std::optional<std::filesystem::path> AmbergateRoot() {
  return g_hooks.ambergateRoot ? g_hooks.ambergateRoot() : std::nullopt;
}

std::filesystem::path MemoryCardFolder() {
  if (g_hooks.sessionCardBase) {
    std::filesystem::path session = g_hooks.sessionCardBase();
    if (!session.empty()) return session;
  }
  return UserDataFolder() / "Saves" / "MemoryCard";
}

}  // namespace DiscHost
