// The read-only SQLite file system the bundled seed cache is read through:
// SDL streams for open, read and size; everything that would write, lock or
// create is refused or a no-op. Only the seed open names it.
#include <SDL.h>
#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "halden/gfx/pipeline_cache.h"

namespace halden::gfx {
namespace {

// SQLite allocates szOsFile bytes and passes them around as sqlite3_file*, so base has to stay the
// first member for the casts to hold. The stream is opened by sdl_vfs_open and owned by this
// record until sdl_vfs_close.
struct SdlVfsFile {
  sqlite3_file base;
  SDL_RWops* stream;
};
// Two 8-byte pointers, pMethods in base and the stream; a target with 4-byte pointers stops
// compiling here.
static_assert(sizeof(SdlVfsFile) == 16);

// pAppData is filled in by register_sdl_vfs and can be null when SQLite has no default VFS, which
// is why the callers test the result.
sqlite3_vfs* default_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// Clearing the pointer makes a second close harmless and makes later reads fail with an error code
// instead of using a closed stream.
int sdl_vfs_close(sqlite3_file* file) {
  auto* f = reinterpret_cast<SdlVfsFile*>(file);
  if (f->stream) SDL_RWclose(f->stream);
  f->stream = nullptr;
  return SQLITE_OK;
}

// SDL may deliver fewer bytes than asked, so the loop goes on until the request is full. SQLite
// requires the rest of a short read to be zeroed: 16 bytes at offset 96 of a 100-byte file give 4
// bytes, 12 zeros and SQLITE_IOERR_SHORT_READ. No bytes before the end of the file is a plain read
// error.
int sdl_vfs_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  auto* f = reinterpret_cast<SdlVfsFile*>(file);
  if (amount < 0 || offset < 0 || !f->stream) return SQLITE_IOERR_READ;
  if (SDL_RWseek(f->stream, offset, RW_SEEK_SET) < 0) return SQLITE_IOERR_SEEK;
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::int64_t done = 0;
  while (done < amount) {
    const std::size_t got = SDL_RWread(f->stream, out + done, 1, static_cast<std::size_t>(amount - done));
    if (got == 0) {
      // SDL2 has no stream status: a read at or past the size is the end of the file.
      const Sint64 size = SDL_RWsize(f->stream);
      if (size >= 0 && offset + done >= size) {
        std::memset(out + done, 0, static_cast<std::size_t>(amount - done));
        return SQLITE_IOERR_SHORT_READ;
      }
      return SQLITE_IOERR_READ;
    }
    if (done + static_cast<std::int64_t>(got) > INT_MAX) return SQLITE_IOERR_READ;
    done += static_cast<std::int64_t>(got);
  }
  return SQLITE_OK;
}

int sdl_vfs_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int sdl_vfs_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int sdl_vfs_sync(sqlite3_file*, int) { return SQLITE_OK; }

int sdl_vfs_file_size(sqlite3_file* file, sqlite3_int64* size) {
  auto* f = reinterpret_cast<SdlVfsFile*>(file);
  if (!size || !f->stream) return SQLITE_IOERR_FSTAT;
  const Sint64 n = SDL_RWsize(f->stream);
  if (n < 0) return SQLITE_IOERR_FSTAT;
  *size = n;
  return SQLITE_OK;
}

// Locks succeed without being taken, since this VFS has no writer to keep out.
int sdl_vfs_lock(sqlite3_file*, int) { return SQLITE_OK; }
int sdl_vfs_unlock(sqlite3_file*, int) { return SQLITE_OK; }
int sdl_vfs_check_reserved_lock(sqlite3_file*, int* out) {
  if (out) *out = 0;
  return SQLITE_OK;
}

// Both queries are answered with 0, meaning no lock held and file not moved. SQLITE_NOTFOUND is
// SQLite's code for an operation the VFS does not handle.
int sdl_vfs_file_control(sqlite3_file*, int op, void* arg) {
  if (op == SQLITE_FCNTL_LOCKSTATE || op == SQLITE_FCNTL_HAS_MOVED) {
    if (arg) *static_cast<int*>(arg) = 0;
    return SQLITE_OK;
  }
  if (op == SQLITE_FCNTL_SIZE_HINT) return SQLITE_OK;
  return SQLITE_NOTFOUND;
}

int sdl_vfs_sector_size(sqlite3_file*) { return 4096; }
// Immutable lets SQLite skip locking and change detection, which holds as long as nothing rewrites
// the file while it is open.
int sdl_vfs_device_characteristics(sqlite3_file*) {
  return SQLITE_IOCAP_IMMUTABLE | SQLITE_IOCAP_UNDELETABLE_WHEN_OPEN;
}

}  // namespace

// The leading 1 is the interface version; the null entries at the end are the shared-memory and
// mapping methods of later versions, which SQLite does not call at version 1.
const sqlite3_io_methods SdlVfsIoMethods = {
    1,
    sdl_vfs_close,
    sdl_vfs_read,
    sdl_vfs_write,
    sdl_vfs_truncate,
    sdl_vfs_sync,
    sdl_vfs_file_size,
    sdl_vfs_lock,
    sdl_vfs_unlock,
    sdl_vfs_check_reserved_lock,
    sdl_vfs_file_control,
    sdl_vfs_sector_size,
    sdl_vfs_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int g_sdlVfsRegisterResult = SQLITE_ERROR;

namespace {

// The record is zeroed first because SQLite calls xClose on a failed open if pMethods is set.
// Temporary files arrive with a null name and are refused along with writable opens.
int sdl_vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* f = reinterpret_cast<SdlVfsFile*>(file);
  std::memset(f, 0, sizeof(*f));
  if (!(flags & SQLITE_OPEN_READONLY) || (flags & SQLITE_OPEN_READWRITE) || !name) return SQLITE_CANTOPEN;
  f->stream = SDL_RWFromFile(name, "rb");
  if (!f->stream) return SQLITE_CANTOPEN;
  f->base.pMethods = &SdlVfsIoMethods;
  if (outFlags) *outFlags = SQLITE_OPEN_READONLY;
  return SQLITE_OK;
}

int sdl_vfs_delete(sqlite3_vfs*, const char*, int) { return SQLITE_READONLY; }

// Existence and readability are tested by opening the file; a question about write access is
// answered 0 without touching it.
int sdl_vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  if (!out) return SQLITE_IOERR_ACCESS;
  *out = 0;
  if (name && flags != SQLITE_ACCESS_READWRITE) {
    if (SDL_RWops* rw = SDL_RWFromFile(name, "rb")) {
      SDL_RWclose(rw);
      *out = 1;
    }
  }
  return SQLITE_OK;
}

int sdl_vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (size < 1 || !name || !out) return SQLITE_CANTOPEN;
  sqlite3_snprintf(size, out, "%s", name);
  return SQLITE_OK;
}

void* sdl_vfs_dl_open(sqlite3_vfs*, const char*) { return nullptr; }
void sdl_vfs_dl_error(sqlite3_vfs*, int size, char* out) {
  if (out && size > 0) sqlite3_snprintf(size, out, "%s", "Dynamic loading is unsupported");
}
void (*sdl_vfs_dl_sym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void sdl_vfs_dl_close(sqlite3_vfs*, void*) {}

int sdl_vfs_randomness(sqlite3_vfs* vfs, int n, char* out) {
  sqlite3_vfs* d = default_vfs(vfs);
  if (d && d->xRandomness) return d->xRandomness(d, n, out);
  if (out && n > 0) std::memset(out, 0, static_cast<std::size_t>(n));
  return n;
}

int sdl_vfs_sleep(sqlite3_vfs* vfs, int micros) {
  sqlite3_vfs* d = default_vfs(vfs);
  if (d && d->xSleep) return d->xSleep(d, micros);
  return micros;
}

// Without a default VFS the clock stands still at the Unix epoch, written as a Julian day.
int sdl_vfs_current_time(sqlite3_vfs* vfs, double* out) {
  sqlite3_vfs* d = default_vfs(vfs);
  if (d && d->xCurrentTime) return d->xCurrentTime(d, out);
  *out = 2440587.5;
  return SQLITE_OK;
}

int sdl_vfs_get_last_error(sqlite3_vfs*, int, char*) { return 0; }

// SQLite keeps the pointer it is given at registration, so the record is a function static that
// stays at one address.
sqlite3_vfs& sdl_vfs_record() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs v{};
    v.iVersion = 1;
    v.szOsFile = sizeof(SdlVfsFile);
    v.mxPathname = 4096;
    v.zName = "halden_pipeline_cache_sdl_vfs";
    v.xOpen = sdl_vfs_open;
    v.xDelete = sdl_vfs_delete;
    v.xAccess = sdl_vfs_access;
    v.xFullPathname = sdl_vfs_full_pathname;
    v.xDlOpen = sdl_vfs_dl_open;
    v.xDlError = sdl_vfs_dl_error;
    v.xDlSym = sdl_vfs_dl_sym;
    v.xDlClose = sdl_vfs_dl_close;
    v.xRandomness = sdl_vfs_randomness;
    v.xSleep = sdl_vfs_sleep;
    v.xCurrentTime = sdl_vfs_current_time;
    v.xGetLastError = sdl_vfs_get_last_error;
    return v;
  }();
  return vfs;
}

std::once_flag registerOnce;

}  // namespace

int register_sdl_vfs() {
  std::call_once(registerOnce, [] {
    sqlite3_vfs& vfs = sdl_vfs_record();
    // Looked up before registering, so the helpers have the platform's VFS to forward to. The 0 on
    // the next line keeps that one the default, and other databases are unaffected.
    vfs.pAppData = sqlite3_vfs_find(nullptr);
    g_sdlVfsRegisterResult = sqlite3_vfs_register(&vfs, 0);
  });
  return g_sdlVfsRegisterResult;
}

}  // namespace halden::gfx
