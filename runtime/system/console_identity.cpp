#include "runtime/system/console_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cryptopp/asn.h>
#include <cryptopp/oids.h>
#include <cryptopp/osrng.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "runtime/platform/host_files.h"
#include "runtime/system/nand_root.h"
#include "runtime/system/nand_settings.h"

namespace RuntimeConsoleIdentity {

std::array<uint8_t, 6> MacFromSerial(const std::string& serial) {
  uint32_t h = 0x811C9DC5u;
  for (unsigned char c : serial) {
    h ^= c;
    h *= 0x01000193u;
  }
  h &= 0xFFFFFFu;
  if (h == 0 || h == 0xFFFFFFu) h ^= 0x5A17C3u;
  return {0x00, 0x09, 0xBF, uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
}

Identity LoadFromNand() {
  const auto root = RuntimeNandPath::DiscoverNandRootPath();
  const auto settings = RuntimeNandSettings::Read(root);
  if (!settings || !RuntimeNandSettings::HasIdentity(*settings))
    RuntimeNandPath::FailNandRoot(
        "NAND setting.txt is missing or has invalid console identity fields (SERNO, CODE, AREA, GAME)",
        RuntimeNandSettings::FilePath(root));
  Identity identity;
  identity.serial = settings->at("SERNO");
  identity.productCode = settings->at("CODE");
  identity.area = settings->at("AREA");
  identity.gameRegion = settings->at("GAME");
  identity.mac = MacFromSerial(identity.serial);
  return identity;
}

const Identity& Current() {
  static const Identity identity = LoadFromNand();
  return identity;
}

}  // namespace RuntimeConsoleIdentity

namespace WiiEsCrypto {

namespace {

using CryptoPP::Integer;
using Params = CryptoPP::DL_GroupParameters_EC<CryptoPP::EC2N>;
using Ecdsa = CryptoPP::ECDSA<CryptoPP::EC2N, CryptoPP::SHA1>;

constexpr char kHex[] = "0123456789abcdef";
constexpr char kApKeyLabel[] = "corvath ES AP key v1";

// Per thread: the pool and the parameters' precomputation are not shared.
CryptoPP::AutoSeededRandomPool& Rng() {
  thread_local CryptoPP::AutoSeededRandomPool pool;
  return pool;
}
const Params& Curve() {
  thread_local const Params params(CryptoPP::ASN1::sect233r1());
  return params;
}

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void PutText(uint8_t* field, const std::string& text) { std::memcpy(field, text.data(), std::min<size_t>(text.size(), 64)); }

Certificate BlankCertificate(const std::string& issuer, const std::string& name, uint32_t keyId,
                             const std::array<uint8_t, 60>& publicKey) {
  Certificate c{};
  PutBe32(c.data(), 0x00010002);
  PutText(c.data() + 0x80, issuer);
  PutBe32(c.data() + 0xC0, 2);
  PutText(c.data() + 0xC4, name);
  PutBe32(c.data() + 0x104, keyId);
  std::memcpy(c.data() + 0x108, publicKey.data(), 60);
  return c;
}

std::string Issuer(const Identity& id) { return "Root-CA" + Hex8(id.caId) + "-MS" + Hex8(id.msId); }

std::vector<uint8_t> Serialize(const Identity& id) {
  std::vector<uint8_t> bytes(kKeysBinSize, 0);
  PutBe32(&bytes[0x124], id.deviceId);
  std::memcpy(&bytes[0x128], id.privateKey.data(), 30);
  PutBe32(&bytes[0x200], id.msId);
  PutBe32(&bytes[0x204], id.caId);
  PutBe32(&bytes[0x208], id.keyId);
  std::memcpy(&bytes[0x20C], id.certificateSignature.data(), 60);
  return bytes;
}

std::optional<std::vector<uint8_t>> ReadFirst(const Path& file, size_t size) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return std::nullopt;
  std::vector<uint8_t> bytes(size);
  const bool ok = std::fread(bytes.data(), 1, size, f) == size;
  std::fclose(f);
  if (!ok) return std::nullopt;
  return bytes;
}

void Log(const char* message, const Path& path) { std::fprintf(stderr, "[nand] %s: %s\n", message, path.c_str()); }

// Writes the identity under a temporary name and links it into place, never
// replacing a file another process made first.
bool PublishGenerated(const Path& root, const Identity& id) {
  HostFiles::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  const std::string temp = std::string(".") + kGeneratedIdentityName + "." + std::to_string(::getpid()) + ".tmp";
  ::unlinkat(dir.get(), temp.c_str(), 0);
  HostFiles::UniqueFd out(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return false;
  const std::vector<uint8_t> bytes = Serialize(id);
  const bool written = ::write(out.get(), bytes.data(), bytes.size()) == ssize_t(bytes.size()) &&
                       HostFiles::CommitToDisk(out.get());
  out.reset();
  int error = 0;
  const bool moved = written && HostFiles::MoveNoReplace(dir.get(), temp.c_str(), dir.get(), kGeneratedIdentityName, error);
  if (!moved) ::unlinkat(dir.get(), temp.c_str(), 0);
  return moved || error == EEXIST;
}

}  // namespace

std::string Hex8(uint32_t value) {
  std::string s(8, '0');
  for (int i = 7; i >= 0; --i, value >>= 4) s[size_t(i)] = kHex[value & 15];
  return s;
}

std::string Hex16(uint64_t value) { return Hex8(uint32_t(value >> 32)) + Hex8(uint32_t(value)); }

std::optional<Identity> ParseKeysBin(const uint8_t* b, size_t size) {
  if (!b || size < kKeysBinSize) return std::nullopt;
  Identity id;
  id.deviceId = Be32(b + 0x124);
  std::memcpy(id.privateKey.data(), b + 0x128, 30);
  id.msId = Be32(b + 0x200);
  id.caId = Be32(b + 0x204);
  id.keyId = Be32(b + 0x208);
  std::memcpy(id.certificateSignature.data(), b + 0x20C, 60);
  bool anyKeyByte = false;
  for (uint8_t v : id.privateKey) anyKeyByte |= v != 0;
  if (!anyKeyByte || !id.deviceId || !id.caId || !id.msId || !id.keyId) return std::nullopt;
  // A key that is a multiple of the subgroup order cannot sign: as unusable as a zero one.
  if ((Integer(id.privateKey.data(), 30) % Curve().GetSubgroupOrder()).IsZero()) return std::nullopt;
  id.fromKeysBin = true;
  return id;
}

std::optional<Identity> LoadIdentityFromKeysBin(const Path& file) {
  const auto bytes = ReadFirst(file, kKeysBinSize);
  if (!bytes) return std::nullopt;
  return ParseKeysBin(bytes->data(), bytes->size());
}

Identity GenerateIdentity() {
  auto& rng = Rng();
  const auto nonZero = [&] {
    uint32_t v = 0;
    while (v == 0) v = rng.GenerateWord32();
    return v;
  };
  Identity id;
  id.deviceId = nonZero();
  id.caId = nonZero();
  id.msId = nonZero();
  id.keyId = nonZero();
  const Integer key(rng, Integer::One(), Curve().GetSubgroupOrder() - 1);
  key.Encode(id.privateKey.data(), id.privateKey.size());
  return id;
}

std::optional<Identity> LoadOrCreateGeneratedIdentity(const Path& root) {
  const Path file = root / kGeneratedIdentityName;
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st{};
    if (::lstat(file.c_str(), &st) == 0) {
      auto id = S_ISREG(st.st_mode) ? LoadIdentityFromKeysBin(file) : std::nullopt;
      if (!id) {
        Log("the generated console identity is unusable; this run uses a temporary one", file);
        return std::nullopt;
      }
      id->fromKeysBin = false;
      return id;
    }
    if (!PublishGenerated(root, GenerateIdentity())) {
      Log("could not store a generated console identity; this run uses a temporary one", file);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<Identity> LoadIdentityFromNand(const Path& root) {
  if (root.empty()) return std::nullopt;
  if (auto id = LoadIdentityFromKeysBin(root / kKeysBinName)) return id;
  return LoadOrCreateGeneratedIdentity(root);
}

const Identity& CurrentIdentity() {
  static const Identity identity = [] {
    auto id = LoadIdentityFromNand(RuntimeNandPath::DiscoverNandRootPath());
    return id ? *id : GenerateIdentity();
  }();
  return identity;
}

Ecdsa::PrivateKey MakePrivateKey(const uint8_t* key30) {
  const Params& curve = Curve();
  const Integer x = Integer(key30, 30) % curve.GetSubgroupOrder();
  if (x.IsZero()) throw std::invalid_argument("Wii ES private key is outside the sect233r1 subgroup");
  Ecdsa::PrivateKey key;
  key.Initialize(curve, x);
  return key;
}

std::array<uint8_t, 60> PrivToPub(const uint8_t* key30) {
  const Ecdsa::PrivateKey key = MakePrivateKey(key30);
  const auto point = key.GetGroupParameters().ExponentiateBase(key.GetPrivateExponent());
  std::array<uint8_t, 61> encoded{};
  key.GetGroupParameters().GetCurve().EncodePoint(encoded.data(), point, false);
  std::array<uint8_t, 60> out{};
  std::memcpy(out.data(), encoded.data() + 1, 60);
  return out;
}

Signature SignMessage(const uint8_t* key30, const uint8_t* message, uint64_t length) {
  const Ecdsa::Signer signer(MakePrivateKey(key30));
  if (signer.MaxSignatureLength() != 60)
    throw std::runtime_error("Crypto++ returned an unexpected sect233r1 signature size");
  Signature out{};
  const size_t n = signer.SignMessage(Rng(), message, size_t(length), out.data());
  if (n != 60) throw std::runtime_error("Crypto++ produced a truncated Wii ES signature");
  return out;
}

Certificate GetDeviceCertificate(const Identity& id) {
  Certificate c = BlankCertificate(Issuer(id), "NG" + Hex8(id.deviceId), id.keyId, PrivToPub(id.privateKey.data()));
  std::memcpy(c.data() + 4, id.certificateSignature.data(), 60);
  return c;
}

Key30 ApPrivateKey(const Identity& id) {
  CryptoPP::SHA256 sha;
  sha.Update(id.privateKey.data(), id.privateKey.size());
  sha.Update(reinterpret_cast<const uint8_t*>(kApKeyLabel), sizeof kApKeyLabel - 1);
  uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
  sha.Final(digest);
  Integer x = Integer(digest, sizeof digest) % Curve().GetSubgroupOrder();
  if (x.IsZero()) x = Integer::One();
  Key30 key{};
  x.Encode(key.data(), key.size());
  return key;
}

void Sign(uint64_t titleId, const uint8_t* data, uint64_t size, const Identity& id, Signature& signature,
          Certificate& certificate) {
  const Key30 ap = ApPrivateKey(id);
  certificate = BlankCertificate(Issuer(id) + "-NG" + Hex8(id.deviceId), "AP" + Hex16(titleId), 0, PrivToPub(ap.data()));
  const Signature certSig = SignMessage(id.privateKey.data(), certificate.data() + 0x80, 256);
  std::memcpy(certificate.data() + 4, certSig.data(), 60);
  signature = SignMessage(ap.data(), data, size);
}

void Sign(uint64_t titleId, const uint8_t* data, uint64_t size, Signature& signature, Certificate& certificate) {
  Sign(titleId, data, size, CurrentIdentity(), signature, certificate);
}

}  // namespace WiiEsCrypto
