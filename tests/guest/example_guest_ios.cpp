// The example guest's I/O device demo (guest 0x8001B000-0x8001BFFF), as a Wii
// game reaches the I/O processor: its registration table binds the runtime's
// IOS replacements and EGG's Yaz0 decoder at addresses of its own. It makes a
// NAND file through "/dev/fs", digests "abc" on "/dev/sha", takes the device
// certificate and a signature from "/dev/es", stores them as NAND files, lists
// their folder, and decodes a Yaz0 file of the disc.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "runtime/core/native_registration.h"
#include "runtime/system/ios_devices.h"
#include "runtime/system/system_config.h"
#include "tests/guest/guest_support.h"

using namespace ExampleGuest;

namespace {

constexpr uint32_t kIosOpen = 0x8001B800;
constexpr uint32_t kIosClose = 0x8001B810;
constexpr uint32_t kIosRead = 0x8001B820;
constexpr uint32_t kIosWrite = 0x8001B830;
constexpr uint32_t kIosSeek = 0x8001B840;
constexpr uint32_t kIosIoctl = 0x8001B850;
constexpr uint32_t kIosIoctlv = 0x8001B860;
constexpr uint32_t kDecodeSzs = 0x8001B870;
constexpr uint32_t kReadDone = 0x8001B100;   // the disc reads' callback
constexpr uint32_t kIosReport = 0x8001BF00;  // native: prints what the demo saw
// The disc demo's look-ups (example_guest_disc.cpp) and the DVD replacements.
constexpr uint32_t kDvdConvertPathToEntrynum = 0x80012100;
constexpr uint32_t kDvdFastOpen = 0x80012300;
constexpr uint32_t kDvdReadAsyncPrio = 0x80152898;
constexpr uint32_t kDvdGetDriveStatus = 0x80154A10;

const NativeRegistrationRow kIosRows[] = {
    CORVATH_NATIVE_ROW(kIosOpen, NAND_IOS_Open_HLE, 0),
    CORVATH_NATIVE_ROW(kIosClose, NAND_IOS_Close_HLE, 0),
    CORVATH_NATIVE_ROW(kIosRead, NAND_IOS_Read_HLE, 0),
    CORVATH_NATIVE_ROW(kIosWrite, NAND_IOS_Write_HLE, 0),
    CORVATH_NATIVE_ROW(kIosSeek, NAND_IOS_Seek_HLE, 0),
    CORVATH_NATIVE_ROW(kIosIoctl, NAND_IOS_Ioctl_HLE, 0),
    CORVATH_NATIVE_ROW(kIosIoctlv, NAND_IOS_Ioctlv_HLE, 0),
    CORVATH_NATIVE_ROW(kDecodeSzs, EGG_Decomp_decodeSZS_80218c2c, 0),
};
const bool kRowsRegistered = RegisterNativeRows(kIosRows);

constexpr uint32_t kStrings = 0x80290000;
constexpr uint32_t kTable = 0x80290800;
constexpr uint32_t kRecord = 0x80290900;   // attribute record
constexpr uint32_t kData = 0x80291000;
constexpr uint32_t kShaContext = 0x80292000;
constexpr uint32_t kDigest = 0x80292100;
constexpr uint32_t kWords = 0x80292200;    // maximum count, count, results
constexpr uint32_t kMessage = 0x80292400;  // 64 bytes
constexpr uint32_t kSignature = 0x80292500;
constexpr uint32_t kDeviceCert = 0x80293000;
constexpr uint32_t kApCert = 0x80293200;
constexpr uint32_t kNames = 0x80293400;    // READDIR names
constexpr uint32_t kFileInfo = 0x80293800;
constexpr uint32_t kReadResult = 0x80293900;
constexpr uint32_t kPlain = 0x802A0000;
constexpr uint32_t kPacked = 0x802B0000;
constexpr uint32_t kDecoded = 0x802C0000;
constexpr char kFolder[] = "/title/00010000/475a3945/data/ios";

GuestStrings g_strings(kStrings);

uint32_t Put(const std::string& s) { return g_strings.Put(s); }

uint32_t Vectors(std::initializer_list<std::pair<uint32_t, uint32_t>> vectors) { return IoVectors(kTable, vectors); }

// Creates the NAND file (command 9) and writes the bytes into it; the bytes written.
int32_t StoreFile(CpuContext* ctx, const std::string& name, uint32_t data, uint32_t length) {
  const std::string path = std::string(kFolder) + "/" + name;
  std::memset(Bytes(kRecord), 0, 76);
  std::memcpy(Bytes(kRecord + 6), path.c_str(), path.size() + 1);
  if (CallGuest(ctx, kIosIoctl, {1, 9, kRecord, 76, 0, 0}) != 0) return -1;
  const int32_t fd = CallGuest(ctx, kIosOpen, {Put(path), 2});
  if (fd < 0) return fd;
  const int32_t written = CallGuest(ctx, kIosWrite, {uint32_t(fd), data, length});
  CallGuest(ctx, kIosClose, {uint32_t(fd)});
  return written;
}

// Reads a whole disc file into guest memory; its length.
uint32_t ReadDiscFile(CpuContext* ctx, const char* path, uint32_t buffer) {
  const int32_t entry = CallGuest(ctx, kDvdConvertPathToEntrynum, {Put(path)});
  if (entry < 0 || CallGuest(ctx, kDvdFastOpen, {uint32_t(entry), kFileInfo}) == 0) return 0;
  const uint32_t length = LoadWord(kFileInfo + 52);
  StoreWord(kReadResult, 0xFFFFFFFF);
  CallGuest(ctx, kDvdReadAsyncPrio, {kFileInfo, buffer, (length + 31) & ~31u, 0, kReadDone, 2});
  while (LoadWord(kReadResult) == 0xFFFFFFFF) InvokeIndirectCpu(kDvdGetDriveStatus, ctx);
  return length;
}

}  // namespace

// The disc reads' completion callback (r3 = result).
void func_8001B100(CpuContext* ctx) { StoreWord(kReadResult, ctx->r[3]); }

void func_8001B000(CpuContext* ctx) {
  const uint32_t savedLr = ctx->lr;
  g_strings.Reset();
  const int32_t fs = CallGuest(ctx, kIosOpen, {Put("/dev/fs"), 0});
  std::memset(Bytes(kRecord), 0, 76);
  std::memcpy(Bytes(kRecord + 6), kFolder, sizeof kFolder);
  const int32_t folder = CallGuest(ctx, kIosIoctl, {uint32_t(fs), 3, kRecord, 76, 0, 0});

  // A note written, then read back through the same descriptor.
  const char note[] = "Velquor IOS note";
  std::memcpy(Bytes(kData), note, 16);
  const int32_t written = StoreFile(ctx, "note.txt", kData, 16);
  const int32_t fd = CallGuest(ctx, kIosOpen, {Put(std::string(kFolder) + "/note.txt"), 1});
  std::memset(Bytes(kData), 0, 64);
  const int32_t read = CallGuest(ctx, kIosRead, {uint32_t(fd), kData, 64});
  CallGuest(ctx, kIosClose, {uint32_t(fd)});

  // SHA-1 of "abc".
  const int32_t sha = CallGuest(ctx, kIosOpen, {Put("/dev/sha"), 0});
  const uint32_t abc = Put("abc");
  const int32_t digested =
      CallGuest(ctx, kIosIoctlv, {uint32_t(sha), 0, 1, 2, Vectors({{abc, 3}, {kShaContext, 28}, {kDigest, 20}})});
  CallGuest(ctx, kIosClose, {uint32_t(sha)});

  // The device certificate and a signature of 64 bytes, stored as NAND files.
  const int32_t es = CallGuest(ctx, kIosOpen, {Put("/dev/es"), 0});
  const int32_t cert = CallGuest(ctx, kIosIoctlv, {uint32_t(es), 30, 0, 1, Vectors({{kDeviceCert, 384}})});
  for (uint32_t i = 0; i < 64; ++i) StoreByte(kMessage + i, uint8_t("Tarvik! Velquor, signed by the console "[i % 39]));
  const int32_t sign = CallGuest(
      ctx, kIosIoctlv, {uint32_t(es), 48, 1, 2, Vectors({{kMessage, 64}, {kSignature, 60}, {kApCert, 384}})});
  CallGuest(ctx, kIosClose, {uint32_t(es)});
  int32_t stored = 0;
  stored += StoreFile(ctx, "message.bin", kMessage, 64) == 64;
  stored += StoreFile(ctx, "sig.bin", kSignature, 60) == 60;
  stored += StoreFile(ctx, "device.cert", kDeviceCert, 384) == 384;
  stored += StoreFile(ctx, "ap.cert", kApCert, 384) == 384;

  // The folder's names.
  StoreWord(kWords, 8);
  std::memset(Bytes(kNames), 0, 13 * 8);
  const int32_t listed = CallGuest(ctx, kIosIoctlv, {uint32_t(fs), 4, 2, 2,
                                                Vectors({{Put(kFolder), 64}, {kWords, 4}, {kNames, 13 * 8},
                                                         {kWords + 4, 4}})});
  CallGuest(ctx, kIosClose, {uint32_t(fs)});

  // A Yaz0 file of the disc against its plain copy.
  const uint32_t plainLength = ReadDiscFile(ctx, "data/velquor.txt", kPlain);
  ReadDiscFile(ctx, "data/velquor.szs", kPacked);
  std::memset(Bytes(kDecoded), 0, plainLength + 32);
  const uint32_t decoded = uint32_t(CallGuest(ctx, kDecodeSzs, {kPacked, kDecoded}));
  const bool match = plainLength != 0 && decoded == plainLength && std::memcmp(Bytes(kPlain), Bytes(kDecoded), plainLength) == 0;

  ctx->r[3] = uint32_t(fs);
  ctx->r[4] = uint32_t(folder);
  ctx->r[5] = uint32_t(written);
  ctx->r[6] = uint32_t(read);
  ctx->r[7] = uint32_t(digested);
  ctx->r[8] = uint32_t(cert);
  ctx->r[9] = uint32_t(sign);
  ctx->r[10] = uint32_t(stored);
  ctx->r[14] = uint32_t(listed);
  ctx->r[15] = match ? 1 : 0;
  ctx->r[16] = decoded;
  InvokeDirectCpu<kIosReport>(ctx);
  ctx->lr = savedLr;
}

namespace {

void IosReport(CpuContext* ctx) {
  std::string digest, names;
  for (uint32_t i = 0; i < 20; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", LoadByte(kDigest + i));
    digest += hex;
  }
  for (uint32_t at = kNames; LoadByte(at) != 0; at += uint32_t(std::strlen(reinterpret_cast<const char*>(Bytes(at)))) + 1)
    names += std::string(names.empty() ? "" : " ") + reinterpret_cast<const char*>(Bytes(at));
  std::printf(
      "[guest] ios demo: fs %d, folder %d, write %d, read %d '%.16s', sha1 %d %s, certificate %d, sign result %d, "
      "stored %d, listing %d: %u [%s], %s (%u bytes)\n",
      int32_t(ctx->r[3]), int32_t(ctx->r[4]), int32_t(ctx->r[5]), int32_t(ctx->r[6]),
      reinterpret_cast<const char*>(Bytes(kData)), int32_t(ctx->r[7]), digest.c_str(), int32_t(ctx->r[8]),
      int32_t(ctx->r[9]), int32_t(ctx->r[10]), int32_t(ctx->r[14]), LoadWord(kWords + 4), names.c_str(),
      ctx->r[15] ? "yaz0 match" : "yaz0 MISMATCH", ctx->r[16]);
  std::fflush(stdout);
}

const bool kRegistered = RegisterNative(kIosReport, "ExampleIosReport", IosReport);

}  // namespace
