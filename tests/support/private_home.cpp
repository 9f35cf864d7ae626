// Linked into every benchmark and fuzz program. The runtime code they drive
// finds the user-data folder (Config.toml, Logs/, Netplay/hosts.txt) and the
// other per-user folders through HOME and the XDG variables, so before any
// other initializer of the program runs, those point into a fresh folder of
// the program's own, made in $TMPDIR (else /tmp); the program's temporary
// files go inside it too. It is removed when the program exits normally; a
// crash or an abort leaves it in place, to be looked at.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Plain storage: no constructor or destructor to order against the others.
char g_folder[4096];
pid_t g_owner;

void RemoveFolder() {
  // A forked child that exits normally must not take its parent's folder.
  if (getpid() != g_owner) return;
  std::error_code ec;
  std::filesystem::remove_all(g_folder, ec);
}

void SetBelow(const char* name, const char* below) {
  const std::string path = std::string(g_folder) + below;
  setenv(name, path.c_str(), 1);
}

// Priority 101 runs ahead of every initializer of default priority in the
// program, so no static object can reach the configuration first.
__attribute__((constructor(101))) void UsePrivateHome() {
  const char* tmp = getenv("TMPDIR");
  if (!tmp || tmp[0] != '/') tmp = "/tmp";
  std::snprintf(g_folder, sizeof g_folder, "%s/corvath-%s-XXXXXX", tmp, program_invocation_short_name);
  if (!mkdtemp(g_folder)) {
    std::fprintf(stderr, "%s: cannot make a home folder of its own in %s: %s\n", program_invocation_short_name, tmp,
                 std::strerror(errno));
    _exit(1);
  }
  g_owner = getpid();
  SetBelow("HOME", "");
  SetBelow("XDG_CONFIG_HOME", "/.config");
  SetBelow("XDG_DATA_HOME", "/.local/share");
  SetBelow("XDG_STATE_HOME", "/.local/state");
  SetBelow("XDG_CACHE_HOME", "/.cache");
  const std::string temp = std::string(g_folder) + "/tmp";
  mkdir(temp.c_str(), 0700);
  setenv("TMPDIR", temp.c_str(), 1);
  std::atexit(RemoveFolder);
}

}  // namespace
