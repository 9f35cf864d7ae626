// Loads Dawn's libwebgpu_wrapper.so at run time and resolves the functions
// declared in webgpu_abi.h into one process-wide table.
//
//   const halden::webgpu::Procs& wgpu = halden::webgpu::LoadDawn();  // throws DawnLoadError
//   WGPUBuffer b = wgpu.DeviceCreateBuffer(device, &desc);
//
// Members are named like the C functions without the "wgpu" prefix. The
// library is looked for at $DAWN_LIBRARY, else at the path configured into
// the build (the Dawn cache of scripts/setup), else by its bare name on the
// loader's search path. It stays loaded until the process ends.
#pragma once

#include <stdexcept>
#include <string>

#include "halden/webgpu/webgpu_abi.h"

namespace halden::webgpu {

struct Procs {
#define HALDEN_WGPU_PROC_MEMBER(Name, Ret, Params) Ret(*Name) Params = nullptr;
  HALDEN_WGPU_PROCS(HALDEN_WGPU_PROC_MEMBER)
#undef HALDEN_WGPU_PROC_MEMBER
};

// Names the library path and, when it loaded, the missing symbol.
class DawnLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The path the loader uses (DAWN_LIBRARY, else the configured default, else the bare name).
std::string DawnLibraryPath();

// Loads once; later calls return the same table. A failure is remembered and
// thrown again by every call.
const Procs& LoadDawn();

// The table of an earlier successful LoadDawn(); for code that only runs
// after it (the handle types' destructors).
const Procs& LoadedProcs();

}  // namespace halden::webgpu
