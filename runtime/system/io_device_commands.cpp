// The vector commands of the ES device (identity, certificate, title, signing),
// the SHA device (SHA-1 in handles of its own) and the emulator device (time,
// version, speed, product and Discord presence).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <cryptopp/sha.h>

#include "runtime/config/runtime_config_file.h"
#include "runtime/core/memory.h"
#include "runtime/system/console_identity.h"
#include "runtime/system/ios_devices.h"
#include "runtime/system/nand_host_files.h"

using RuntimeHle::IoVector;
using RuntimeNand::kFsInvalid;
using RuntimeNand::LogNandWarning;

namespace {

bool Mapped(const IoVector& v, uint32_t need) {
  return v.address != 0 && v.size >= need && Memory::Contains(v.address, need);
}

// ---------------------------------------------------------------------------
// SHA
// ---------------------------------------------------------------------------

struct ShaHandle {
  CryptoPP::SHA1 state;
  uint64_t count = 0;
};

std::mutex g_shaMutex;
std::map<int32_t, ShaHandle> g_shaHandles;
int32_t g_nextShaFd = kIosFirstShaFd;

ShaHandle* FindSha(int32_t fd) {
  std::lock_guard lock(g_shaMutex);
  auto it = g_shaHandles.find(fd);
  return it == g_shaHandles.end() ? nullptr : &it->second;
}

bool WriteShaOutputs(const ShaHandle& handle, const IoVector& context, const IoVector& hash) {
  if (!Mapped(hash, 20)) return false;
  CryptoPP::SHA1 copy(handle.state);
  uint8_t digest[20];
  copy.Final(digest);
  std::memcpy(Memory::GetPointer(hash.address, 20), digest, 20);
  static constexpr uint32_t kStart[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  for (uint32_t i = 0; i < 5; ++i) Memory::Write32(context.address + 4 * i, kStart[i]);
  Memory::Write32(context.address + 20, uint32_t(handle.count >> 29));
  Memory::Write32(context.address + 24, uint32_t(handle.count * 8));
  return true;
}

// ---------------------------------------------------------------------------
// Emulator device
// ---------------------------------------------------------------------------

const auto g_dolphinElapsedStart = std::chrono::steady_clock::now();
constexpr char kDolphinVersion[] = "Corvath-DolphinDevice";
RuntimeHle::PresenceHooks g_presence;

bool PresenceEnabled() { return RuntimeConfigFile::DiscordPresenceEnabled(true); }

bool InputUsable(const IoVector& v) { return v.size == 0 || (v.address != 0 && Memory::Contains(v.address, v.size)); }

uint64_t MillisecondsSinceEpoch() {
  using namespace std::chrono;
  return uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

namespace RuntimeHle {

int32_t OpenShaHandle() {
  std::lock_guard lock(g_shaMutex);
  const int32_t fd = g_nextShaFd++;
  g_shaHandles.try_emplace(fd);
  return fd;
}

bool IsShaHandle(int32_t fd) { return FindSha(fd) != nullptr; }

bool CloseShaHandle(int32_t fd) {
  std::lock_guard lock(g_shaMutex);
  return g_shaHandles.erase(fd) != 0;
}

size_t ShaHandleCount() {
  std::lock_guard lock(g_shaMutex);
  return g_shaHandles.size();
}

int32_t ShaIoctlv(int32_t fd, uint32_t command, uint32_t inCount, uint32_t ioCount, uint32_t table) {
  ShaHandle* handle = FindSha(fd);
  if (!handle || !VectorTableMapped(table, uint64_t(inCount) + ioCount)) return kFsInvalid;
  if (inCount != 1 || ioCount != 2) {
    LogNandWarning("IOS_Ioctlv", "/dev/sha unsupported vector shape cmd=%u numIn=%u numOut=%u", command, inCount,
                   ioCount);
    return kFsInvalid;
  }
  const IoVector data = ReadIosVector(table, 0), context = ReadIosVector(table, 1), hash = ReadIosVector(table, 2);
  const bool dataOk = data.size == 0 || (data.address != 0 && Memory::Contains(data.address, data.size));
  if (!dataOk || !Mapped(context, 28) || !Mapped(hash, 20)) {
    LogNandWarning("IOS_Ioctlv", "/dev/sha invalid buffers cmd=%u in=0x%08X/%u ctx=0x%08X/%u hash=0x%08X/%u", command,
                   data.address, data.size, context.address, context.size, hash.address, hash.size);
    return kFsInvalid;
  }
  if (command > 2) {
    LogNandWarning("IOS_Ioctlv", "/dev/sha unsupported cmd=%u", command);
    return kFsInvalid;
  }
  if (command == 0) *handle = ShaHandle{};
  if (data.size) {
    handle->state.Update(Memory::GetPointer(data.address, data.size), data.size);
    handle->count += data.size;
  }
  if (!WriteShaOutputs(*handle, context, hash)) return kFsInvalid;
  if (command == 2) *handle = ShaHandle{};
  return 0;
}

int32_t EsIoctlv(uint32_t command, uint32_t inCount, uint32_t ioCount, uint32_t table) {
  if (!VectorTableMapped(table, uint64_t(inCount) + ioCount)) return kFsInvalid;
  const auto shape = [&](uint32_t in, uint32_t io) { return inCount == in && ioCount == io; };
  switch (command) {
    case 7: {
      const IoVector out = ReadIosVector(table, 0);
      if (!shape(0, 1) || !Mapped(out, 4)) return kFsInvalid;
      Memory::Write32(out.address, WiiEsCrypto::CurrentIdentity().deviceId);
      return 0;
    }
    case 30: {
      if (!shape(0, 1)) return kFsInvalid;
      const IoVector out = ReadIosVector(table, 0);
      const auto certificate = WiiEsCrypto::GetDeviceCertificate(WiiEsCrypto::CurrentIdentity());
      return WriteGuestBytes(out.address, out.size, certificate.data(), 384) ? 0 : kFsInvalid;
    }
    case 32: {
      const IoVector out = ReadIosVector(table, 0);
      if (!shape(0, 1) || !Mapped(out, 8)) return kFsInvalid;
      Memory::Write32(out.address, 0x00010000);
      Memory::Write32(out.address + 4, RuntimeNand::CurrentTessaryTitleIdLo());
      return 0;
    }
    case 48: {
      if (!shape(1, 2)) return kFsInvalid;
      const IoVector data = ReadIosVector(table, 0), sig = ReadIosVector(table, 1), cert = ReadIosVector(table, 2);
      if (!data.address || !Memory::Contains(data.address, data.size)) return kFsInvalid;
      WiiEsCrypto::Signature signature;
      WiiEsCrypto::Certificate certificate;
      const uint64_t title = uint64_t(0x00010000) << 32 | RuntimeNand::CurrentTessaryTitleIdLo();
      WiiEsCrypto::Sign(title, data.size ? Memory::GetPointer(data.address, data.size) : nullptr, data.size,
                        signature, certificate);
      const bool copied = WriteGuestBytes(sig.address, sig.size, signature.data(), 60) &&
                          WriteGuestBytes(cert.address, cert.size, certificate.data(), 384);
      return copied ? 0 : kFsInvalid;
    }
    default:
      LogNandWarning("IOS_Ioctlv", "unsupported /dev/es cmd=%u", command);
      return kFsInvalid;
  }
}

DolphinActivity BuildDolphinActivity(uint32_t table) {
  const auto text = [&](uint32_t i) {
    const IoVector v = ReadIosVector(table, i);
    return ReadGuestCString(v.address, v.size);
  };
  const auto number64 = [&](uint32_t i) -> int64_t {
    const IoVector v = ReadIosVector(table, i);
    return v.size >= 8 && v.address && Memory::Contains(v.address, 8) ? int64_t(Memory::Read64(v.address)) : 0;
  };
  const auto number32 = [&](uint32_t i) -> uint32_t {
    const IoVector v = ReadIosVector(table, i);
    return v.size >= 4 && v.address && Memory::Contains(v.address, 4) ? Memory::Read32(v.address) : 0;
  };
  DolphinActivity a;
  a.details = text(0);
  a.state = text(1);
  a.large_image = text(2);
  a.large_text = text(3);
  a.small_image = text(4);
  a.small_text = text(5);
  a.start = number64(6);
  a.end = number64(7);
  a.party_size = number32(8);
  a.party_max = number32(9);
  return a;
}

int32_t DolphinIoctlv(uint32_t command, uint32_t inCount, uint32_t ioCount, uint32_t table) {
  if (table && !Memory::Contains(table, (uint64_t(inCount) + ioCount) * 8)) return kFsInvalid;
  if (command < 1 || command > 10) {
    LogNandWarning("IOS_Ioctlv", "/dev/dolphin unsupported cmd=%u", command);
    return kFsInvalid;
  }
  const bool oneOutput = table && ioCount == 1;
  const IoVector out = oneOutput ? ReadIosVector(table, inCount) : IoVector{};
  const auto writeWord = [&](uint32_t value) {
    if (!oneOutput || !Mapped(out, 4)) return kFsInvalid;
    Memory::Write32(out.address, value);
    return 0;
  };
  switch (command) {
    case 1: {
      const auto elapsed = std::chrono::steady_clock::now() - g_dolphinElapsedStart;
      return writeWord(uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    }
    case 2:
      // The guest's buffer is 26 bytes, whatever the text's length.
      if (!oneOutput || !Mapped(out, 26)) return kFsInvalid;
      std::memcpy(Memory::GetPointer(out.address, sizeof kDolphinVersion), kDolphinVersion, sizeof kDolphinVersion);
      return 0;
    case 3:
      return writeWord(100);
    case 4:
      return 0;
    case 5:
      return writeWord(729000000);
    case 6: {
      if (!oneOutput) return kFsInvalid;
      uint8_t code[8] = {'J', '6', 'T', 'E', '0', '1', 0, 0};
      if (Memory::Contains(0x80000000, 4)) std::memcpy(code, Memory::GetPointer(0x80000000, 4), 4);
      return WriteGuestBytes(out.address, out.size, code, 8) ? 0 : kFsInvalid;
    }
    case 7: {
      if (!table || inCount != 1 || ioCount != 0) return kFsInvalid;
      const IoVector id = ReadIosVector(table, 0);
      if (!InputUsable(id)) return kFsInvalid;
      if (PresenceEnabled() && g_presence.setClient) g_presence.setClient(ReadGuestCString(id.address, id.size));
      return 0;
    }
    case 8: {
      if (!table || inCount != 10 || ioCount != 0) return kFsInvalid;
      for (uint32_t i = 0; i < 10; ++i)
        if (!InputUsable(ReadIosVector(table, i))) return kFsInvalid;
      if (PresenceEnabled() && g_presence.setActivity) g_presence.setActivity(BuildDolphinActivity(table));
      return 0;
    }
    case 9:
      if (inCount != 0 || ioCount != 0) return kFsInvalid;
      if (PresenceEnabled() && g_presence.reset) g_presence.reset();
      return 0;
    default: {  // 10
      if (!oneOutput || !Mapped(out, 8)) return kFsInvalid;
      Memory::Write64(out.address, MillisecondsSinceEpoch());
      return 0;
    }
  }
}

void InstallPresenceHooks(const PresenceHooks& hooks) { g_presence = hooks; }

}  // namespace RuntimeHle
