// Console identity and ES signing, checked with the openssl CLI (it knows
// sect233r1) through the DER wrappers of es_oracle.py.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/config/runtime_config_file.h"
#include "runtime/system/console_identity.h"
#include "runtime/system/nand_root.h"
#include "runtime/system/nand_settings.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::ReadFile;
using corvath::testing::RunProcess;
using corvath::testing::TempDir;
using corvath::testing::WriteFile;
using namespace WiiEsCrypto;

namespace {

std::string Oracle() { return std::string(CORVATH_TEST_SOURCE_ROOT) + "/system/es_oracle.py"; }

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::string AsString(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

void Wrap(const char* kind, const std::string& hex, const fs::path& out) {
  auto r = RunProcess({"python3", Oracle(), kind, hex, out.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// "Verified OK" from openssl for the message under the public key x||y.
bool OpensslVerifies(const TempDir& dir, const std::array<uint8_t, 60>& pub, const Signature& sig,
                     const std::string& message) {
  Wrap("spki", Hex(pub), dir.path / "pub.der");
  Wrap("sig", Hex(sig), dir.path / "sig.der");
  WriteFile(dir.path / "msg", message);
  auto r = RunProcess({"openssl", "dgst", "-sha1", "-keyform", "DER", "-verify", (dir.path / "pub.der").string(),
                       "-signature", (dir.path / "sig.der").string(), (dir.path / "msg").string()});
  return r.exitCode == 0 && r.out == "Verified OK\n";
}

Key30 KeyFromHex(const std::string& hex) {
  Key30 key{};
  for (size_t i = 0; i < 30; ++i) key[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return key;
}

// The colon-separated hex block on the indented lines under `label`.
std::string HexBlockAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return {};
  std::istringstream lines(text.substr(text.find('\n', at) + 1));
  std::string hex, line;
  while (std::getline(lines, line) && !line.empty() && line[0] == ' ')
    for (char c : line)
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  return hex;
}

std::vector<uint8_t> KeysBin(size_t size, uint32_t device, uint32_t ms, uint32_t ca, uint32_t keyId, uint8_t keyByte) {
  std::vector<uint8_t> b(size, 0);
  const auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  put(0x124, device);
  for (size_t i = 0; i < 30; ++i) b[0x128 + i] = i == 29 ? keyByte : 0;
  put(0x200, ms);
  put(0x204, ca);
  put(0x208, keyId);
  for (size_t i = 0; i < 60; ++i) b[0x20C + i] = uint8_t(0xA0 + i);
  return b;
}

}  // namespace

TEST(EsCrypto, SignaturesVerifyWithOpensslAndDifferEachTime) {
  TempDir dir("corvath-es");
  const Key30 key = GenerateIdentity().privateKey;
  const auto pub = PrivToPub(key.data());
  const std::string message = "Tarvik! Velquor signs this message";
  const auto* m = reinterpret_cast<const uint8_t*>(message.data());
  const Signature first = SignMessage(key.data(), m, message.size());
  const Signature second = SignMessage(key.data(), m, message.size());
  EXPECT_NE(first, second);
  EXPECT_TRUE(OpensslVerifies(dir, pub, first, message));
  EXPECT_TRUE(OpensslVerifies(dir, pub, second, message));
  Signature flipped = first;
  flipped[45] ^= 0x10;
  EXPECT_FALSE(OpensslVerifies(dir, pub, flipped, message));
  std::string altered = message;
  altered[0] ^= 1;
  EXPECT_FALSE(OpensslVerifies(dir, pub, first, altered));
}

TEST(EsCrypto, PublicKeyIsOpensslsPointOfTheScalar) {
  TempDir dir("corvath-es");
  for (const Key30& key : {GenerateIdentity().privateKey, KeyFromHex(std::string(58, '0') + "01")}) {
    Wrap("eckey", Hex(key), dir.path / "key.der");
    auto r = RunProcess({"openssl", "ec", "-inform", "DER", "-in", (dir.path / "key.der").string(), "-text",
                         "-noout"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(HexBlockAfter(r.out, "pub:"), "04" + Hex(PrivToPub(key.data()))) << r.out;
  }
}

TEST(EsCrypto, KeyEqualToTheSubgroupOrderIsRefused) {
  auto r = RunProcess({"openssl", "ecparam", "-name", "sect233r1", "-param_enc", "explicit", "-text", "-noout"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string order = HexBlockAfter(r.out, "Order:");
  ASSERT_EQ(order.size(), 60u) << r.out;
  const Key30 n = KeyFromHex(order);
  try {
    MakePrivateKey(n.data());
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Wii ES private key is outside the sect233r1 subgroup");
  }
  EXPECT_THROW(SignMessage(n.data(), nullptr, 0), std::invalid_argument);
  // Such a key in keys.bin makes it unusable, as a zero key does.
  std::vector<uint8_t> keys(1024, 1);
  std::memcpy(&keys[0x128], n.data(), 30);
  EXPECT_FALSE(ParseKeysBin(keys.data(), keys.size()));
  keys[0x128 + 29] ^= 1;
  EXPECT_TRUE(ParseKeysBin(keys.data(), keys.size()));
}

TEST(EsCrypto, KeysBinTable) {
  TempDir dir("corvath-es");
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool usable;
  } cases[] = {
      {"1023 bytes", KeysBin(1023, 7, 2, 1, 9, 5), false},
      {"1024 bytes", KeysBin(1024, 7, 2, 1, 9, 5), true},
      {"longer", KeysBin(4096, 7, 2, 1, 9, 5), true},
      {"zero key", KeysBin(1024, 7, 2, 1, 9, 0), false},
      {"zero MS id", KeysBin(1024, 7, 0, 1, 9, 5), false},
      {"zero device id", KeysBin(1024, 0, 2, 1, 9, 5), false},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path / "keys.bin";
    WriteFile(file, AsString(c.bytes.data(), c.bytes.size()));
    const auto id = LoadIdentityFromKeysBin(file);
    ASSERT_EQ(id.has_value(), c.usable) << c.name;
    if (!id) continue;
    EXPECT_EQ(id->deviceId, 7u);
    EXPECT_EQ(id->msId, 2u);
    EXPECT_EQ(id->caId, 1u);
    EXPECT_EQ(id->keyId, 9u);
    EXPECT_EQ(id->privateKey[29], 5);
    EXPECT_EQ(id->certificateSignature[0], 0xA0);
    EXPECT_EQ(id->certificateSignature[59], 0xA0 + 59);
    EXPECT_TRUE(id->fromKeysBin);
  }
  EXPECT_FALSE(LoadIdentityFromKeysBin(dir.path / "missing.bin"));
}

TEST(EsCrypto, CertificatesCarryTheirTextsAndVerifyAsAChain) {
  TempDir dir("corvath-es");
  Identity id = GenerateIdentity();
  id.caId = 1;
  id.msId = 2;
  id.deviceId = 0x0403AC68;
  const Certificate device = GetDeviceCertificate(id);
  EXPECT_EQ(AsString(device.data() + 0x80, 27), std::string("Root-CA00000001-MS00000002") + '\0');
  EXPECT_EQ(AsString(device.data() + 0xC4, 11), std::string("NG0403ac68") + '\0');
  EXPECT_EQ(AsString(device.data(), 4), std::string("\x00\x01\x00\x02", 4));
  EXPECT_EQ(0, std::memcmp(device.data() + 4, id.certificateSignature.data(), 60));

  EXPECT_EQ(Hex16(0x000100004A36AB45ull), "000100004a36ab45");
  EXPECT_EQ(Hex8(0xABCDEF01u), "abcdef01");

  const std::string data(64, 'm');
  Signature signature;
  Certificate ap;
  Sign(0x000100004A36AB45ull, reinterpret_cast<const uint8_t*>(data.data()), data.size(), id, signature, ap);
  EXPECT_EQ(AsString(ap.data() + 0x80, 38), std::string("Root-CA00000001-MS00000002-NG0403ac68") + '\0');
  EXPECT_EQ(AsString(ap.data() + 0xC4, 19), std::string("AP000100004a36ab45") + '\0');
  EXPECT_EQ(AsString(ap.data() + 0x104, 4), std::string(4, '\0'));

  // The AP certificate under the device key, the data under the AP key.
  WriteFile(dir.path / "ap.cert", AsString(ap.data(), ap.size()));
  auto split = RunProcess({"python3", Oracle(), "cert", (dir.path / "ap.cert").string(),
                           (dir.path / "ap.spki").string(), (dir.path / "ap.sig").string(),
                           (dir.path / "ap.body").string()});
  ASSERT_EQ(split.exitCode, 0) << split.err;
  Signature apSig;
  std::memcpy(apSig.data(), ap.data() + 4, 60);
  EXPECT_TRUE(OpensslVerifies(dir, PrivToPub(id.privateKey.data()), apSig, ReadFile(dir.path / "ap.body")));
  std::array<uint8_t, 60> apPub;
  std::memcpy(apPub.data(), ap.data() + 0x108, 60);
  EXPECT_TRUE(OpensslVerifies(dir, apPub, signature, data));
  // The AP key is fixed for the identity.
  EXPECT_EQ(ApPrivateKey(id), ApPrivateKey(id));
  EXPECT_EQ(apPub, PrivToPub(ApPrivateKey(id).data()));
}

TEST(EsCrypto, MacAddressFromTheSerial) {
  EXPECT_EQ(RuntimeConsoleIdentity::MacFromSerial("123456789"),
            (std::array<uint8_t, 6>{0x00, 0x09, 0xBF, 0x86, 0xB1, 0x1C}));
}

TEST(EsCrypto, WithoutUsableKeysBinARootGetsAGeneratedIdentityOnce) {
  TempDir dir("corvath-es");
  const fs::path generated = dir.path / kGeneratedIdentityName;
  const auto first = LoadIdentityFromNand(dir.path);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->fromKeysBin);
  EXPECT_NE(first->deviceId, 0u);
  EXPECT_NE(first->msId, 0u);
  EXPECT_EQ(first->certificateSignature, Signature{});
  struct stat st{};
  ASSERT_EQ(::stat(generated.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(generated), kKeysBinSize);
  const std::string stored = ReadFile(generated);

  // Reused later, also when keys.bin is there but unusable; keys.bin is only read.
  const auto zeroKey = KeysBin(1024, 7, 2, 1, 9, 0);
  WriteFile(dir.path / "keys.bin", AsString(zeroKey.data(), zeroKey.size()));
  const auto second = LoadIdentityFromNand(dir.path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->privateKey, first->privateKey);
  EXPECT_EQ(second->deviceId, first->deviceId);
  EXPECT_EQ(ReadFile(generated), stored);
  EXPECT_EQ(ReadFile(dir.path / "keys.bin"), AsString(zeroKey.data(), zeroKey.size()));
  for (const auto& e : fs::directory_iterator(dir.path))
    EXPECT_TRUE(e.path().filename() == "keys.bin" || e.path() == generated) << e.path();

  // A usable keys.bin wins.
  const auto real = KeysBin(1024, 7, 2, 1, 9, 5);
  WriteFile(dir.path / "keys.bin", AsString(real.data(), real.size()));
  const auto third = LoadIdentityFromNand(dir.path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->fromKeysBin);
  EXPECT_EQ(third->deviceId, 7u);
  EXPECT_FALSE(LoadIdentityFromNand({}));
}

TEST(EsCrypto, InvalidSettingsFileStopsWithTheNandReport) {
  TempDir dir("corvath-es");
  auto r = corvath::testing::RunInChild([&] {
    setenv("RUNTIME_NO_POPUP", "1", 1);
    RuntimeConfigFile::Get().paths.nand_root = dir.path.string();
    // The root is taken with a valid file; the file then loses its identity.
    RuntimeNandPath::DiscoverNandRootPath();
    WriteFile(RuntimeNandSettings::FilePath(dir.path), std::string(256, '\x11'));
    RuntimeConsoleIdentity::LoadFromNand();
    return 0;
  });
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("[nand] ERROR: NAND setting.txt is missing or has invalid console identity fields (SERNO, "
                       "CODE, AREA, GAME): " +
                       RuntimeNandSettings::FilePath(dir.path).string() + "\n"),
            std::string::npos)
      << r.err;
}
