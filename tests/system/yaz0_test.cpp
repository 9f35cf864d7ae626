// Yaz0 decoding against the python3 encoder and decoder of yaz0.py (written
// from the published format), its fatal reports, and the system-configuration
// and ES title replacements.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "runtime/config/runtime_config_file.h"
#include "runtime/core/memory.h"
#include "runtime/system/console_identity.h"
#include "runtime/system/nand_host_files.h"
#include "runtime/system/system_config.h"
#include "runtime/system/yaz0.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::ReadFile;
using corvath::testing::RunProcess;
using corvath::testing::TempDir;
using corvath::testing::WriteFile;

namespace {

// Guest addresses for the packed input and the decoded output. They lie 2 MiB apart, so even the
// 70000-byte samples with their guard bytes cannot run into each other.
constexpr uint32_t kSource = 0x80400000;
constexpr uint32_t kOutput = 0x80600000;

// Empty until Yaz0Environment::SetUp fills it in, so only code that runs inside a test may build
// paths from it.
fs::path g_tmp;

std::string Script() { return std::string(CORVATH_TEST_SOURCE_ROOT) + "/system/yaz0.py"; }

// Copies the bytes without a terminator: a four-character string stored over a longer one leaves
// the tail of the old one in place.
void PutBytes(uint32_t address, const std::string& s) {
  if (!s.empty()) std::memcpy(Memory::GetPointer(address, s.size()), s.data(), s.size());
}
std::string GetBytes(uint32_t address, size_t n) {
  return std::string(reinterpret_cast<const char*>(Memory::GetPointer(address, n)), n);
}

// Each call reuses the same two files, so the result has to be read back before the next call.
std::string Encode(const std::string& data) {
  WriteFile(g_tmp / "plain", data);
  auto r = RunProcess({"python3", Script(), "encode", (g_tmp / "plain").string(), (g_tmp / "packed").string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return ReadFile(g_tmp / "packed");
}

// Builds the 16-byte header: magic, big-endian size, eight zero bytes. A size of 600 (0x258)
// becomes 00 00 02 58, which puts its low byte at index 7.
std::string Header(uint32_t size) {
  std::string h = "Yaz0";
  for (int i = 3; i >= 0; --i) h += char(size >> (8 * i));
  return h + std::string(8, '\0');
}

class Yaz0Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/corvath-yaz0-XXXXXX";
    g_tmp = mkdtemp(tmpl);
    fs::create_directories(g_tmp / "nand");
    setenv("RUNTIME_NO_POPUP", "1", 1);
    // Points the NAND root at an empty scratch directory before a test asks for the console
    // identity, which keeps the results independent of any NAND on the host.
    RuntimeConfigFile::Get().paths.nand_root = (g_tmp / "nand").string();
    Memory::Init(Memory::Config::WiiDefaults());
    // The game code that EsTitleQueries expects to find at the start of guest RAM. Memory has to
    // be set up first.
    PutBytes(0x80000000, "GZ9E4W");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the teardown.
    fs::remove_all(g_tmp, ec);
  }
};

// Registered during static initialization, so SetUp runs before the first test. googletest takes
// ownership of the object and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Yaz0Environment);

// Appends chunks until the size is reached or passed, then trims. The fixed seed makes a failure
// repeatable. Repetitive runs reach 300 bytes, longer than one back-reference can cover (255 + 18
// = 273), so a run may need several.
std::string Sample(const char* kind, size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  if (!std::strcmp(kind, "random")) {
    while (s.size() < size) s += char(rng());
  } else if (!std::strcmp(kind, "repetitive")) {
    while (s.size() < size) s += std::string(1 + rng() % 300, char('a' + rng() % 3));
  } else {
    static const char* words[] = {"Tarvik ", "Velquor ", "the ", "hills ", "of ", "Ostrevan ", "\n", "gold, "};
    while (s.size() < size) s += words[rng() % 8];
  }
  s.resize(size);
  return s;
}

}  // namespace

TEST(Yaz0, DecodesWhatThePythonEncoderWrote) {
  for (const char* kind : {"random", "repetitive", "text"}) {
    // 17 bytes need more than two flag bytes' worth of literals, and 70000 exceeds the 4096-byte
    // reach of a back-reference.
    for (size_t size : {size_t(1), size_t(17), size_t(4096), size_t(70000)}) {
      const std::string plain = Sample(kind, size, uint32_t(size));
      const std::string packed = Encode(plain);
      PutBytes(kSource, packed);
      // Fills the target and 16 bytes beyond it with a marker. The last check below finds any
      // write past the declared size.
      std::memset(Memory::GetPointer(kOutput, size + 16), 0xEE, size + 16);
      EXPECT_EQ(EGG_Decomp_decodeSZS_80218c2c(kSource, kOutput), size) << kind << size;
      EXPECT_EQ(GetBytes(kOutput, size), plain) << kind << size;
      EXPECT_EQ(GetBytes(kOutput + uint32_t(size), 16), std::string(16, '\xEE')) << kind << size;
    }
  }
}

TEST(Yaz0, OutputOutsidePlainRamGoesThroughTheStorePath) {
  // The gather pipe takes byte stores and cannot be read back: the history serves the back-references.
  static std::string piped;
  // The handler lambda captures nothing and can still reach the string because that is static.
  // Bytes are appended as they arrive, so the comparison also checks their order.
  Memory::InstallGatherPipe({[](uint8_t v) { piped += char(v); }, nullptr, nullptr, nullptr});
  const std::string plain = Sample("text", 250, 3);
  PutBytes(kSource, Encode(plain));
  EXPECT_EQ(EGG_Decomp_decodeSZS_80218c2c(kSource, 0xCC008000), 250u);
  // Removes the handlers before the final check, so later tests do not write into this string.
  Memory::InstallGatherPipe({});
  EXPECT_EQ(piped, plain);
}

TEST(Yaz0, SizesThatDecodeNothing) {
  // Zero, and two sizes that are negative as signed 32-bit values. The stream holds eight valid
  // literals, so an untouched output shows that the size alone stopped the decoding, while the
  // declared size is still returned.
  for (uint32_t size : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    PutBytes(kSource, Header(size) + std::string("\xFF" "abcdefgh", 9));
    std::memset(Memory::GetPointer(kOutput, 16), 0xEE, 16);
    EXPECT_EQ(EGG_Decomp_decodeSZS_80218c2c(kSource, kOutput), size);
    EXPECT_EQ(GetBytes(kOutput, 16), std::string(16, '\xEE'));
  }
}

TEST(Yaz0, BackReferencesAtTheEdges) {
  // Two literals, then a reference of length 3 at distance 2: repeats overlap.
  PutBytes(kSource, Header(5) + std::string("\xC0" "ab" "\x10\x01", 5));
  // Flag byte C0 marks two literals, then a reference. In 10 01 the high nibble gives length 1 + 2
  // = 3 and the remaining 12 bits give distance 1 + 1 = 2, so the third copied byte is one the
  // same reference has just written.
  EXPECT_EQ(EGG_Decomp_decodeSZS_80218c2c(kSource, kOutput), 5u);
  EXPECT_EQ(GetBytes(kOutput, 5), "ababa");
  // Long form: nibble 0, a third byte + 18.
  PutBytes(kSource, Header(21) + std::string("\x80" "z" "\x00\x00\x02", 5));
  // One literal, then distance 0 + 1 = 1 and length 2 + 18 = 20, for 21 bytes in total.
  EXPECT_EQ(EGG_Decomp_decodeSZS_80218c2c(kSource, kOutput), 21u);
  EXPECT_EQ(GetBytes(kOutput, 21), std::string(21, 'z'));

  // In order: distance 3 with two bytes written; a length of 3 that would take the output from 2
  // to 5 bytes where 4 are declared; and a reference as the very first item, with no output behind
  // it.
  const struct {
    std::string stream;
    const char* line;
  } fatal[] = {
      {Header(5) + std::string("\xC0" "ab" "\x10\x02", 5), ", back-reference before output\n"},
      {Header(4) + std::string("\xC0" "ab" "\x10\x01", 5), ", output overran 4 bytes\n"},
      {Header(2) + std::string("\x00\x10\x00", 3), ", back-reference before output\n"},
  };
  for (const auto& c : fatal) {
    PutBytes(kSource, c.stream);
    // The fatal report ends the process, so the decode runs in a child. The lambda returns 0 if
    // decoding comes back, so a nonzero exit code shows that it did not.
    auto r = corvath::testing::RunInChild([] {
      EGG_Decomp_decodeSZS_80218c2c(kSource, kOutput);
      return 0;
    });
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find(std::string("[hle] decodeSZS: malformed stream from 0x80400000") + c.line), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("fatal corrupt compressed file: The game stopped decoding a malformed Yaz0 file.\n"),
              std::string::npos)
        << r.err;
  }
}

TEST(Yaz0, MutatedStreamsHaveThePythonDecodersOutcome) {
  std::mt19937 rng(11);
  const std::string base = Encode(Sample("text", 600, 5));
  std::vector<std::string> streams;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    std::string s = base;
    // Overwrites one to four bytes after the 16-byte header, so the declared size stays intact
    // here.
    for (int n = 1 + int(rng() % 4); n > 0; --n) s[16 + rng() % (s.size() - 16)] = char(rng());
    // Cuts every fifth stream somewhere between the bare header and one byte short of its full
    // length.
    if (i % 5 == 0) s.resize(16 + rng() % (s.size() - 16));
    // Raises the declared size from 600 to 640: the low byte goes from 0x58 to 0x80 without a
    // carry, and the stream then holds too little data for it.
    if (i % 7 == 0) s[7] = char(s[7] + 40);
    streams.push_back(s);
    names.push_back((g_tmp / ("m" + std::to_string(i))).string());
    WriteFile(names.back(), s);
  }
  // One python3 process judges all the streams and prints one line per file in argument order,
  // which the loop below relies on.
  std::vector<std::string> argv = {"python3", Script(), "outcomes"};
  argv.insert(argv.end(), names.begin(), names.end());
  auto r = RunProcess(argv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  // Indexed by the numeric value of the decoder's outcome, so the order must match that enum, and
  // the words must match the script's output.
  static const char* kNames[] = {"decoded", "back-reference", "overran", "truncated"};
  int seen[4] = {};
  for (const std::string& s : streams) {
    std::string expected;
    std::getline(lines, expected);
    const uint32_t size = Yaz0::DeclaredSize(reinterpret_cast<const uint8_t*>(s.data()));
    std::vector<uint8_t> out(size + 1, 0xEE);
    uint32_t declared = 0;
    const auto outcome = Yaz0::DecodeBuffer(reinterpret_cast<const uint8_t*>(s.data()), s.size(), out.data(), declared);
    EXPECT_EQ(kNames[int(outcome)], expected);
    EXPECT_EQ(out[size], 0xEE);  // nothing past the size
    ++seen[int(outcome)];
  }
  // Guards against a mutation mix that no longer reaches one of the outcomes, which would let the
  // comparison pass without testing it.
  for (int i = 0; i < 4; ++i) EXPECT_GT(seen[i], 0) << kNames[i];
}

TEST(SystemConfig, ProductSerials) {
  const struct {
    const char* serial;
    int32_t result;
    // 0xEEEEEEEE is the value written beforehand, so it means that a rejected serial left the
    // output alone. Ten digits are refused even though 1234567890 would fit in 32 bits.
    uint32_t stored;
  } cases[] = {{"000", 1, 0},         {"123456789", 1, 123456789}, {"007", 1, 7},  {"1234567890", 0, 0xEEEEEEEE},
               {"12a", 0, 0xEEEEEEEE}, {"", 0, 0xEEEEEEEE},         {"-1", 0, 0xEEEEEEEE}};
  for (const auto& c : cases) {
    Memory::Write32(kOutput, 0xEEEEEEEE);
    EXPECT_EQ(RuntimeHle::StoreProductSerial(c.serial, kOutput), c.result) << c.serial;
    EXPECT_EQ(Memory::Read32(kOutput), c.stored) << c.serial;
  }
  EXPECT_EQ(RuntimeHle::StoreProductSerial("1", 0), 0);
  EXPECT_EQ(RuntimeHle::StoreProductSerial("1", 0x70000000), 0);
  // Only two bytes remain before the end of MEM1 at 0x81800000, too few for the 32-bit result.
  EXPECT_EQ(RuntimeHle::StoreProductSerial("1", 0x817FFFFE), 0);

  const auto& identity = RuntimeConsoleIdentity::Current();
  EXPECT_EQ(SCGetProductSN_HLE(kOutput), 1);
  // Compared as numbers, since the stored value has lost any leading zeros of the serial text.
  EXPECT_EQ(std::to_string(Memory::Read32(kOutput)), std::to_string(std::stoul(identity.serial)));
}

TEST(SystemConfig, AreaAndRegionTables) {
  // Writes five-byte rows: a value, then a code padded with zeros to four bytes. A four-letter
  // code leaves no room for a terminator, which is why EURO is not found below.
  const auto area = [](std::initializer_list<std::pair<uint8_t, const char*>> rows) {
    uint32_t at = kScAreaTable;
    for (const auto& [value, code] : rows) {
      Memory::Write8(at, value);
      std::memset(Memory::GetPointer(at + 1, 4), 0, 4);
      std::memcpy(Memory::GetPointer(at + 1, 4), code, std::min<size_t>(4, std::strlen(code)));
      at += 5;
    }
  };
  area({{0, "JPN"}, {1, "USA"}, {2, "EUR"}, {3, "EURO"}, {0xFF, ""}, {9, "KOR"}});
  EXPECT_EQ(RuntimeHle::LookupScTable(kScAreaTable, 13, 5, "EUR"), 2);
  EXPECT_EQ(RuntimeHle::LookupScTable(kScAreaTable, 13, 5, "JPN"), 0);
  EXPECT_EQ(RuntimeHle::LookupScTable(kScAreaTable, 13, 5, "EURO"), -1);
  EXPECT_EQ(RuntimeHle::LookupScTable(kScAreaTable, 13, 5, "KOR"), -1);  // after the end row
  EXPECT_EQ(RuntimeHle::LookupScTable(kScAreaTable, 13, 5, "EU"), -1);
  // With a row count of 2, the search ends before EUR in the third row.
  EXPECT_EQ(RuntimeHle::LookupScTable(kScAreaTable, 2, 5, "EUR"), -1);
  // Four bytes before the end of MEM1, so not even the first five-byte row fits.
  EXPECT_EQ(RuntimeHle::LookupScTable(0x817FFFFC, 13, 5, "EUR"), -1);

  // The identity the NAND root's settings file gave.
  const auto& identity = RuntimeConsoleIdentity::Current();
  // Replaces just the first row. If the area is USA, the old row with value 1 is still there, and
  // 7 is expected because the first match wins.
  area({{7, identity.area.c_str()}});
  EXPECT_EQ(SCGetProductArea_HLE(), identity.area.size() <= 3 ? 7 : -1);
  // An end marker in the first row makes the table empty.
  Memory::Write8(kScGameRegionTable, 0xFF);
  EXPECT_EQ(SCGetProductGameRegion_HLE(), -1);
  Memory::Write8(kScGameRegionTable, 5);
  std::memset(Memory::GetPointer(kScGameRegionTable + 1, 3), 0, 3);
  std::memcpy(Memory::GetPointer(kScGameRegionTable + 1, 3), identity.gameRegion.c_str(),
              std::min<size_t>(3, identity.gameRegion.size()));
  // Rows here have three code bytes, so a region of at most two characters fits with its
  // terminator.
  EXPECT_EQ(SCGetProductGameRegion_HLE(), identity.gameRegion.size() <= 2 ? 5 : -1);
  EXPECT_EQ(SCCheckStatus_HLE(), 0);
  EXPECT_EQ(SCGetEuRgb60Mode_HLE(), 1);
}

TEST(SystemConfig, EsTitleQueries) {
  EXPECT_EQ(ESP_InitLib_stub(), 0);
  EXPECT_EQ(ESP_CloseLib_stub(), 0);
  EXPECT_EQ(ESP_GetTitleId_stub(kOutput), 0);
  // The upper word is 00010000 and the lower one holds the ASCII codes of GZ9E.
  EXPECT_EQ(Memory::Read64(kOutput), 0x00010000475A3945ull);
  // With a hyphen in the game code, the expected title is a fixed one and not the bytes in RAM.
  PutBytes(0x80000000, "GZ-E");
  EXPECT_EQ(ESP_GetTitleId_stub(kOutput), 0);
  EXPECT_EQ(Memory::Read64(kOutput), 0x000100004A365445ull);  // J6TE
  PutBytes(0x80000000, "GZ9E");

  EXPECT_EQ(ESP_GetDataDir_stub(0x00010000, 0x475A3945, kOutput), 0);
  // The path has 29 characters, with the title in lowercase hex; the 30th byte checks the
  // terminator.
  EXPECT_EQ(GetBytes(kOutput, 30), std::string("/title/00010000/475a3945/data\0", 30));

  auto r = corvath::testing::RunInChild([] {
    // Both rounds must return the error, yet the exact stderr text below holds each message once,
    // so a repeat is not logged again. The exit codes 1 to 3 tell which call went wrong.
    for (int i = 0; i < 2; ++i) {
      if (ESP_GetTitleId_stub(0) != -1017) return 1;
      if (ESP_GetDataDir_stub(1, 2, 0) != -1017) return 2;
      if (ESP_GetDataDir_stub(1, 2, kOutput + 16) != -1017) return 3;
    }
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err,
            "[hle] ESP_GetTitleId: null output pointer, returning error\n"
            "[hle] ESP_GetDataDir: null output pointer, returning error\n"
            "[hle] ESP_GetDataDir: output pointer is not 32-byte aligned, returning error\n");
}
