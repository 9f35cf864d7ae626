/*
 * Names the function around a code address. Describe asks the dynamic loader first, which knows
 * only dynamic symbols; if it has no name, the module's file is mapped and its full symbol table
 * searched. Symbol values in the file are module-relative, so the load bias is subtracted before
 * the search and added back to the result. Mapped files are kept in one list guarded by
 * g_modulesMutex.
 */
#include "runtime/platform/host_symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace HostSymbols {

namespace {

// An entry with null data records a file that could not be opened or mapped.
struct MappedModule {
  std::string path;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Modules stay mapped for the rest of the process: a crash report looks up
// many frames in the same few files.
std::mutex g_modulesMutex;
std::vector<MappedModule> g_modules;

// The caller must hold g_modulesMutex, also while using the result: the pointer refers into
// g_modules and a later push_back may move the entries. Failures are stored too, so a bad path is
// tried only once.
const MappedModule* Map(const std::string& path) {
  for (const MappedModule& m : g_modules)
    if (m.path == path) return m.data ? &m : nullptr;
  MappedModule m;
  m.path = path;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      m.data = static_cast<const uint8_t*>(p);
      m.size = static_cast<size_t>(st.st_size);
    }
  }
  // The mapping stays valid after its descriptor is closed.
  if (fd >= 0) close(fd);
  g_modules.push_back(m);
  return g_modules.back().data ? &g_modules.back() : nullptr;
}

// The STT_FUNC symbol of .symtab containing the module-relative address.
bool FindInSymtab(const MappedModule& m, uint64_t address, std::string& name, uint64_t& start) {
  if (m.size < sizeof(Elf64_Ehdr)) return false;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(m.data);
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return false;
  // The section table is indexed as an array of Elf64_Shdr below, so the entry size must match
  // exactly and the table must end within the file.
  if (eh->e_shoff == 0 || eh->e_shentsize != sizeof(Elf64_Shdr) ||
      eh->e_shoff + uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr) > m.size)
    return false;
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(m.data + eh->e_shoff);
  for (unsigned i = 0; i < eh->e_shnum; ++i) {
    // For a symbol table, sh_link is the index of the section holding its names.
    if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
    const Elf64_Shdr& strings = sh[sh[i].sh_link];
    if (sh[i].sh_offset + sh[i].sh_size > m.size || strings.sh_offset + strings.sh_size > m.size) continue;
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(m.data + sh[i].sh_offset);
    const size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
    for (size_t k = 0; k < count; ++k) {
      const Elf64_Sym& s = syms[k];
      // A symbol of size zero covers no address.
      if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_size == 0) continue;
      // The range is half open: a symbol at 0x1000 of size 0x40 holds 0x103f but not 0x1040. The
      // first comparison keeps the unsigned subtraction from wrapping.
      if (address < s.st_value || address - s.st_value >= s.st_size) continue;
      if (s.st_name >= strings.sh_size) return false;
      const char* text = reinterpret_cast<const char*>(m.data + strings.sh_offset + s.st_name);
      // The length is bounded by the end of the string table, in case the name has no terminator.
      name.assign(text, strnlen(text, strings.sh_size - s.st_name));
      start = s.st_value;
      return true;
    }
  }
  return false;
}

}  // namespace

// A name that is not a mangled C++ name, such as a C function's, comes back unchanged; null or
// empty gives an empty string. The demangler allocates its result with malloc, hence the free.
std::string Demangle(const char* name) {
  if (!name || !*name) return {};
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !text) return name;
  std::string out = text;
  std::free(text);
  return out;
}

Location Describe(const void* address) {
  Location where;
  Dl_info info{};
  link_map* map = nullptr;
  if (!dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !info.dli_fname) return where;
  where.module = info.dli_fname;
  if (where.module.empty() || !std::strchr(where.module.c_str(), '/')) {
    // The main program reports its name as given on the command line.
    char self[4096];
    // readlink writes no terminator, so the length n delimits the path.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // The loader gives the main program an empty l_name; any other module keeps the name dladdr1
    // reported.
    if (n > 0 && map && map->l_name && !*map->l_name) where.module.assign(self, static_cast<size_t>(n));
  }
  where.moduleBase = map ? static_cast<uintptr_t>(map->l_addr) : reinterpret_cast<uintptr_t>(info.dli_fbase);
  if (info.dli_sname && info.dli_saddr) {
    where.symbol = Demangle(info.dli_sname);
    where.symbolStart = reinterpret_cast<uintptr_t>(info.dli_saddr);
    // A loader match ends the look-up without the lock or any file access.
    return where;
  }
  // Held to the end of the function, since m points into the shared list.
  std::lock_guard lock(g_modulesMutex);
  if (const MappedModule* m = Map(where.module)) {
    std::string name;
    uint64_t start = 0;
    if (FindInSymtab(*m, reinterpret_cast<uintptr_t>(address) - where.moduleBase, name, start)) {
      where.symbol = Demangle(name.c_str());
      where.symbolStart = static_cast<uintptr_t>(start) + where.moduleBase;
    }
  }
  return where;
}

}  // namespace HostSymbols
