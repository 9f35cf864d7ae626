/*
 * Opens the Dawn library once per process and fills a table of its functions by symbol name. State
 * runs Load on first use and keeps either the full table or an error text, which LoadDawn turns
 * into an exception.
 */
#include "halden/webgpu/dawn_loader.h"

#include <dlfcn.h>

#include <cstdlib>

namespace halden::webgpu {

namespace {

#ifndef HALDEN_DAWN_DEFAULT_PATH
#define HALDEN_DAWN_DEFAULT_PATH ""
#endif

constexpr const char* kBareName = "libwebgpu_wrapper.so";

struct Loaded {
  Procs procs;
  std::string error;  // empty on success
};

Loaded Load() {
  Loaded out;
  const std::string path = DawnLibraryPath();
  // RTLD_LOCAL: Dawn's many symbols must not interpose on ours or other libraries'.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    out.error = "cannot load the Dawn library '" + path + "': " + (why ? why : "unknown error") +
                " (set DAWN_LIBRARY or run scripts/setup)";
    return out;
  }
// Expands once per listed function, so the first missing symbol ends Load with its name in the
// error.
#define HALDEN_WGPU_RESOLVE(Name, Ret, Params)                                                 \
  out.procs.Name = reinterpret_cast<Ret(*) Params>(dlsym(lib, "wgpu" #Name));                  \
  if (!out.procs.Name) {                                                                       \
    out.error = "the Dawn library '" + path + "' lacks the symbol 'wgpu" #Name "'";            \
    return out;                                                                                \
  }
  HALDEN_WGPU_PROCS(HALDEN_WGPU_RESOLVE)
#undef HALDEN_WGPU_RESOLVE
  return out;
}

const Loaded& State() {
  // The language runs this initialization once even when several threads arrive together; the
  // others wait for it.
  static const Loaded loaded = Load();
  return loaded;
}

}  // namespace

std::string DawnLibraryPath() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("DAWN_LIBRARY"); env && *env) return env;
  if (*HALDEN_DAWN_DEFAULT_PATH) return HALDEN_DAWN_DEFAULT_PATH;
  return kBareName;
}

const Procs& LoadDawn() {
  const Loaded& l = State();
  if (!l.error.empty()) throw DawnLoadError(l.error);
  return l.procs;
}

// Does not look at the error, so a LoadDawn that returned must come first.
const Procs& LoadedProcs() { return State().procs; }

}  // namespace halden::webgpu
