// ostrevan-example reaches the I/O devices through the IOS replacements it
// binds: the certificates and signature it stores on the NAND are verified
// with openssl, and a run with a known keys.bin leaves the key out of its
// output and logs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::ReadFile;
using corvath::testing::RunProcess;
using corvath::testing::WriteFile;

namespace {

std::string Oracle() { return std::string(CORVATH_TEST_SOURCE_ROOT) + "/system/es_oracle.py"; }

// Returns the rest of the line that follows the first occurrence of the marker, without its
// newline. A missing marker gives an empty string, which the test catches by asserting that the
// NAND root is not empty. If no newline follows, the count passed to substr is huge and the result
// runs to the end of the text.
std::string LineAfter(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  const size_t start = at + marker.size();
  return text.substr(start, text.find('\n', start) - start);
}

// Two lowercase digits per byte, so 0xCA becomes "ca". Looping over unsigned char matters: a
// negative char would give a negative index into the digit table.
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) s += {d[c >> 4], d[c & 15]};
  return s;
}

// Lets the key search below cover hex printed in capitals too. The cast is needed because toupper
// is undefined for negative values other than EOF.
std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "Verified OK" from openssl for `data` under the DER public key and signature.
std::string Verify(const fs::path& key, const fs::path& signature, const fs::path& data) {
  auto r = RunProcess({"openssl", "dgst", "-sha1", "-keyform", "DER", "-verify", key.string(), "-signature",
                       signature.string(), data.string()});
  // The exit code is not looked at. Callers compare the joined output with "Verified OK\n", so an
  // extra warning on either stream also counts as a mismatch.
  return r.out + r.err;
}

// Splits both certificates into public key, signature and signed body, then follows the chain: the
// device key must verify the ap certificate, and the ap key must verify message.bin. The ASSERTs
// need a void function and return only from here, so the calling test goes on after a failure.
void CheckChain(const fs::path& folder, const fs::path& work) {
  for (const char* name : {"device", "ap"}) {
    auto r = RunProcess({"python3", Oracle(), "cert", (folder / (std::string(name) + ".cert")).string(),
                         (work / (std::string(name) + ".spki")).string(), (work / (std::string(name) + ".sig")).string(),
                         (work / (std::string(name) + ".body")).string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // The signature travels as hex because a raw byte string may contain a zero byte, which would
  // end a command-line argument early.
  auto sig = RunProcess({"python3", Oracle(), "sig", Hex(ReadFile(folder / "sig.bin")), (work / "msg.sig").string()});
  ASSERT_EQ(sig.exitCode, 0) << sig.err;
  EXPECT_EQ(Verify(work / "device.spki", work / "ap.sig", work / "ap.body"), "Verified OK\n");
  EXPECT_EQ(Verify(work / "ap.spki", work / "msg.sig", folder / "message.bin"), "Verified OK\n");
  // A wrong key does not verify.
  EXPECT_NE(Verify(work / "device.spki", work / "msg.sig", folder / "message.bin"), "Verified OK\n");
}

}  // namespace

TEST(ExampleGuestIos, DevicesCertificatesAndYaz0) {
  corvath::testing::TempDir home("corvath-ios-demo");
  corvath::testing::TempDir work("corvath-ios-check");
  std::vector<std::string> env = corvath::testing::HomeEnvironment(home.path);
  env.push_back("RUNTIME_NO_POPUP=1");

  auto first = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, env);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  // The expected size is taken from the disc file itself, so changing that text does not break the
  // expected line.
  const std::string plainSize = std::to_string(fs::file_size(fs::path(EXAMPLE_DISC_PATH) / "files/data/velquor.txt"));
  EXPECT_NE(first.out.find("[guest] ios demo: fs 1, folder 0, write 16, read 16 'Velquor IOS note', sha1 0 "
                           "a9993e364706816aba3e25717850c26c9cd0d89d, certificate 0, sign result 0, stored 4, "
                           "listing 0: 5 [ap.cert device.cert message.bin note.txt sig.bin], yaz0 match (" +
                           plainSize + " bytes)\n"),
            std::string::npos)
      << first.out << first.err;

  const fs::path root = LineAfter(first.err, "[nand] using managed NAND root: ");
  ASSERT_FALSE(root.empty()) << first.err;
  // 475a3945 is the game ID GZ9E in ASCII hex: 47 G, 5a Z, 39 9, 45 E.
  const fs::path folder = root / "title/00010000/475a3945/data/ios";
  EXPECT_EQ(ReadFile(folder / "note.txt"), "Velquor IOS note");
  EXPECT_EQ(fs::file_size(folder / "sig.bin"), 60u);
  CheckChain(folder, work.path);
  // Without keys.bin the root got an identity of its own, readable by its owner only.
  struct stat st{};
  ASSERT_EQ(::stat((root / "corvath_console_keys.bin").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(root / "keys.bin"));

  // A known console key: used for the device certificate, never printed or logged.
  std::string keys(1024, '\0');
  // Stores a 32-bit value big-endian whatever the host's byte order: put(0x200, 2) writes 00 00 00
  // 02.
  const auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) keys[at + i] = char(v >> (24 - 8 * i));
  };
  std::string key;
  // Gives thirty different bytes, the last being 0x11 + 7 * 29 = 0xDC, so none wraps. With the
  // first byte replaced, the key starts 01 18 1F 26, a pattern that is very unlikely to turn up by
  // chance in the searches below.
  for (int i = 0; i < 30; ++i) key += char(0x11 + 7 * i);
  key[0] = 0x01;
  keys.replace(0x128, 30, key);
  put(0x124, 0x0BADCAFE);
  put(0x200, 2);
  put(0x204, 1);
  put(0x208, 0x5EED);
  // Has to come after the first run, whose checks need a root without keys.bin. The second run
  // gets the same HOME and so finds this file.
  WriteFile(root / "keys.bin", keys);
  auto second = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, env);
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_NE(second.out.find("sign result 0, stored 4"), std::string::npos) << second.out;
  const std::string device = ReadFile(folder / "device.cert");
  // Eleven characters are the ten of the name plus its terminating zero, which proves that the
  // name ends there. The zero is appended separately because building a string from a literal
  // stops at the first one.
  EXPECT_EQ(device.substr(0xC4, 11), std::string("NG0badcafe") + '\0');
  EXPECT_EQ(device.substr(0x80, 27), std::string("Root-CA00000001-MS00000002") + '\0');
  CheckChain(folder, work.path);
  EXPECT_EQ(ReadFile(root / "keys.bin"), keys);

  const std::string hex = Hex(key);
  for (const std::string& text : {second.out, second.err, first.err}) {
    EXPECT_EQ(text.find(hex), std::string::npos);
    EXPECT_EQ(text.find(Upper(hex)), std::string::npos);
  }
  // Searches what both runs left under the home folder, for the raw key as well as both hex
  // spellings. keys.bin is skipped because it holds the key by design; path comparison is textual,
  // so root must be spelled as the iterator spells it.
  for (const auto& e : fs::recursive_directory_iterator(home.path)) {
    if (!e.is_regular_file() || e.path() == root / "keys.bin") continue;
    const std::string content = ReadFile(e.path());
    EXPECT_EQ(content.find(hex), std::string::npos) << e.path();
    EXPECT_EQ(content.find(Upper(hex)), std::string::npos) << e.path();
    EXPECT_EQ(content.find(key), std::string::npos) << e.path();
  }
}
