/*
 * Tests the path from ELF objects embedded in a byte container to a patched game executable.
 * Extraction collects modules in a map keyed by a hash, placement gives them addresses in key
 * order, linking applies relocations for the chosen base, and the results follow the veneers in
 * one overlay image that AttachOverlay adds to a DOL. Small helpers build the inputs and turn
 * exceptions into strings, so that broken input can be checked by its message. One test uses GNU
 * ld as an independent judge of the linked bytes.
 */
#include "runtime/core/logic_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "tests/core/elf_writer.h"
#include "tests/support/process.h"

using namespace LogicImage;
using corvath::testing::ElfObjectSpec;
using corvath::testing::Get32;
using corvath::testing::Put32;
using corvath::testing::RunProcess;
using corvath::testing::WriteElfObject;

namespace {

// A file that cannot be opened yields empty Bytes; the callers notice through their module count
// or size checks.
Bytes Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ModuleMap Extract(const Bytes& file) {
  ModuleMap modules;
  ExtractModules(file, modules);
  return modules;
}

// Only std::runtime_error becomes text; another exception type escapes and fails the test.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

// The object linked by GNU ld at `base`, with memcpy and memset on the veneers.
Bytes LinkWithLd(const std::string& object, uint32_t base) {
  // The process id keeps test processes running side by side out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("ld_oracle_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string elf = (dir / "out.elf").string(), raw = (dir / "out.bin").string();
  char text[32];
  std::snprintf(text, sizeof text, "-Ttext=0x%08X", base);
  auto ld = RunProcess({PPC_LD_PATH, text, "--defsym", "memcpy=0x81800010", "--defsym",
                        "memset=0x81800018", "-e", "0", "-o", elf, object});
  EXPECT_EQ(ld.exitCode, 0) << ld.err;
  auto oc = RunProcess({PPC_OBJCOPY_PATH, "-O", "binary", "-j", ".text", elf, raw});
  EXPECT_EQ(oc.exitCode, 0) << oc.err;
  Bytes bytes = Slurp(raw);
  std::filesystem::remove_all(dir);
  return bytes;
}

Module OneModule(const ElfObjectSpec& spec) {
  ModuleMap modules = Extract(WriteElfObject(spec));
  EXPECT_EQ(modules.size(), 1u);
  return modules.begin()->second;
}

Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words) Put32(b, b.size(), w);
  return b;
}

}  // namespace

// GNU ld links the same objects at the same places: our bytes equal its bytes
// except where a data reference to memcpy/memset became 0xDEADFEED (or its
// halves), which only data_refs.o has.
TEST(LogicImageLdOracle, LinkedTextEqualsGnuLd) {
  struct Case {
    const char* object;
    int deadFeedSites;
  };
  for (const Case& c : {Case{PPC_GUEST_SCALE_PATH, 0}, Case{PPC_GUEST_TABLE_PATH, 0},
                        Case{PPC_GUEST_DATA_REFS_PATH, 3}}) {
    // The first base is where PlaceModules starts. 0x82FFF000 has a low half of 0x8000 or more, so
    // its high-adjusted half is 0x8300, not 0x82FF: the case with a carry.
    for (uint32_t base : {0x81800040u, 0x81A345E0u, 0x82FFF000u}) {
      SCOPED_TRACE(std::string(c.object) + " at " + std::to_string(base));
      ModuleMap modules = Extract(Slurp(c.object));
      ASSERT_EQ(modules.size(), 1u);
      const Bytes ours = LinkModule(modules.begin()->second, base);
      const Bytes theirs = LinkWithLd(c.object, base);
      ASSERT_EQ(ours.size(), theirs.size());
      int sites = 0;
      // Steps by halfwords because the ADDR16 relocations change only 16 bits of an instruction.
      for (size_t at = 0; at < ours.size(); at += 2) {
        const uint16_t a = uint16_t(ours[at] << 8 | ours[at + 1]);
        const uint16_t b = uint16_t(theirs[at] << 8 | theirs[at + 1]);
        if (a == b) continue;
        // ADDR32/REL32: a whole word; ADDR16_HA/LO: 0xDEAE / 0xFEED halves.
        const bool deadFeed = (a == 0xDEAD || a == 0xFEED || a == 0xDEAE);
        // 0xDEAE is the high-adjusted half of 0xDEADFEED: the low half 0xFEED is added as a
        // negative number, so the high half is one larger.
        EXPECT_TRUE(deadFeed) << "at +" << at;
        ++sites;
      }
      // Three data references: one ADDR32 word (2 halves), one REL32 word, one HA/LO pair.
      EXPECT_EQ(sites, c.deadFeedSites * 2);
    }
  }
}

TEST(LogicImage, ModuleKeyIsFnv1a64OverTextThenRelocations) {
  auto bytes = [](const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); };
  EXPECT_EQ(ModuleKey({}, {}), 0xCBF29CE484222325ull);  // published FNV-1a 64 test vectors
  EXPECT_EQ(ModuleKey(bytes("a"), {}), 0xAF63DC4C8601EC8Cull);
  EXPECT_EQ(ModuleKey(bytes("foobar"), {}), 0x85944171F73967E8ull);
  // The relocations continue the same hash with no separator, so foo followed by bar gives the key
  // of foobar.
  EXPECT_EQ(ModuleKey(bytes("foo"), bytes("bar")), 0x85944171F73967E8ull);
}

TEST(LogicImage, PlacementIsByKeyWith32ByteSteps) {
  ModuleMap modules;
  modules[30].text.resize(0x41);
  modules[10].text.resize(0x20);
  modules[20].text.resize(0x41);
  uint32_t end = 0;
  auto placed = PlaceModules(modules, &end);
  ASSERT_EQ(placed.size(), 3u);
  EXPECT_EQ(placed[0].key, 10u);
  EXPECT_EQ(placed[0].base, 0x81800040u);
  EXPECT_EQ(placed[1].base, 0x81800060u);
  EXPECT_EQ(placed[2].base, 0x818000C0u);  // 0x41 bytes at 0x81800060 move the next base by 0x60
  // The end is rounded as well: 0x818000C0 + 0x41 is 0x81800101, which becomes 0x81800120.
  EXPECT_EQ(end, 0x81800120u);

  ModuleMap full;
  full[1].text.resize(0x1800000 - 0x40);  // exactly up to 0x83000000
  EXPECT_NO_THROW(PlaceModules(full, &end));
  EXPECT_EQ(end, 0x83000000u);
  // The limit itself is allowed as an end; one more byte behind it is not.
  full[2].text.resize(1);
  EXPECT_EQ(ErrorOf([&] { PlaceModules(full, &end); }), "logic overlay full");
}

TEST(LogicImage, OverlayStartsWithTheFourVeneers) {
  ModuleMap modules;
  modules[1].text = Words({0x11111111});
  Bytes image = BuildOverlay(modules);
  ASSERT_EQ(image.size(), 0x60u);
  // These two slots are where the calls patched in by AttachOverlay land; blr returns at once.
  EXPECT_EQ(Get32(image, 0x00), 0x4E800020u);
  EXPECT_EQ(Get32(image, 0x08), 0x4E800020u);
  // Decoded independently: b with a 24-bit word displacement, sign-extended.
  auto target = [&](size_t at) {
    // For the slot at 0x10 the field is 0x02811B68; bit 0x02000000 is set, so d becomes
    // -0x017EE498 and the target 0x81800010 - 0x017EE498 = 0x80011B78.
    int32_t d = int32_t(Get32(image, at) & 0x03FFFFFC);
    if (d & 0x02000000) d -= 0x04000000;
    return uint32_t(0x81800000 + at + d);
  };
  // The mask covers the opcode and the two lowest bits: a plain relative b without link, so the
  // target returns straight to the module that called the veneer.
  EXPECT_EQ(Get32(image, 0x10) & 0xFC000003, 0x48000000u);
  EXPECT_EQ(target(0x10), 0x80011B78u);
  EXPECT_EQ(target(0x18), 0x80011A8Cu);
  for (size_t at : {0x04, 0x0C, 0x14, 0x1C, 0x20, 0x3C, 0x44}) EXPECT_EQ(Get32(image, at), 0u) << at;
  EXPECT_EQ(Get32(image, 0x40), 0x11111111u);
}

TEST(LogicImage, RelocationRules) {
  Bytes text(0x110, 0);
  Put32(text, 0x100, 0x48000001);  // bl memset
  Put32(text, 0x104, 0x48000000);  // b into the module, other bits kept
  Put32(text, 0x108, 0xCAFEBABE);  // unknown type: untouched
  // Relocations are offset, symbol index, type, addend. Index 0 is ELF's null symbol, so memset is
  // 1 and local is 2.
  Module m = OneModule({text,
                        {{"memset", 0}, {"local", 0x40}},
                        {{0x100, 1, 10, 0}, {0x104, 2, 10, 8}, {0x108, 2, 109, 0}, {0x10C, 2, 26, -4}}});
  Bytes linked = LinkModule(m, 0x81800040);
  // 0x81800018 - 0x81800140 is -0x128, so the word becomes 0x4BFFFED9 with the link bit kept.
  EXPECT_EQ(Get32(linked, 0x100), 0x48000001u | ((0x81800018u - 0x81800140u) & 0x03FFFFFC));
  EXPECT_EQ(Get32(linked, 0x104), 0x48000000u | ((0x40u + 8 - 0x104) & 0x03FFFFFC));
  EXPECT_EQ(Get32(linked, 0x108), 0xCAFEBABEu);
  EXPECT_EQ(Get32(linked, 0x10C), 0x40u - 4 - 0x10C);

  struct Bad {
    const char* what;
    corvath::testing::ElfRelocation relocation;
    const char* error;
  };
  // Offset 0x10D leaves only 3 of the 4 bytes inside the 0x110-byte text, and this is checked even
  // for types that are otherwise ignored. The branches start at 0 with local at 0x40, so they
  // reach 0x2000000 and -0x2000004; a 24-bit word displacement spans -0x2000000 to 0x1FFFFFC.
  for (const Bad& b : {Bad{"symbol index", {0, 3, 1, 0}, "bad relocation"},
                       Bad{"past the text", {0x10D, 1, 1, 0}, "bad relocation"},
                       Bad{"unknown type past the text", {0x10D, 1, 200, 0}, "bad relocation"},
                       Bad{"branch too far ahead", {0, 2, 10, 0x2000000 - 0x40}, "branch out of range"},
                       Bad{"branch too far back", {0, 2, 10, -0x2000000 - 0x44}, "branch out of range"}}) {
    Module bad = OneModule({text, {{"memset", 0}, {"local", 0x40}}, {b.relocation}});
    EXPECT_EQ(ErrorOf([&] { LinkModule(bad, 0x81800040); }), b.error) << b.what;
  }
  Module edge = OneModule({text, {{"memset", 0}, {"local", 0}}, {{0, 2, 10, -0x2000000}}});
  EXPECT_NO_THROW(LinkModule(edge, 0x81800040));  // the smallest displacement fits
}

TEST(LogicImage, ExtractionFindsEveryObjectAndReportsBrokenOnes) {
  Bytes a = WriteElfObject({Words({1, 2}), {{"f", 0}}, {{0, 1, 1, 0}}});
  Bytes b = WriteElfObject({Words({3}), {}, {}});
  // Junk of 13 bytes puts the first object at an odd offset, so the search cannot rely on
  // alignment.
  Bytes file(13, 0xAA);
  file.insert(file.end(), a.begin(), a.end());
  file.insert(file.end(), 3, 0);
  file.insert(file.end(), b.begin(), b.end());
  file.insert(file.end(), a.begin(), a.end());  // the same module again is kept once
  ModuleMap modules = Extract(file);
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules.count(ModuleKey(Words({3}), {})), 1u);
  // The key covers the raw Elf32_Rela words: offset 0, symbol 1 << 8 | type 1 = 0x101, addend 0.
  const Module& first = modules.at(ModuleKey(Words({1, 2}), Words({0, 0x101, 0})));
  ASSERT_EQ(first.symbols.size(), 2u);
  // The null symbol stays in the list so that the symbol indexes in relocations can be used
  // directly.
  EXPECT_EQ(first.symbols[0].first, "");
  EXPECT_EQ(first.symbols[1].first, "f");

  // One byte short of the 52-byte ELF32 header, but with the signature intact, so it is an error
  // and not skipped.
  Bytes header(a.begin(), a.begin() + 51);
  Bytes badTable = a;
  Put32(badTable, 0x20, uint32_t(a.size()));  // section table past the end
  Bytes badIndex = a;
  badIndex[0x32] = 0;
  badIndex[0x33] = 6;  // e_shstrndx == e_shnum
  struct Case {
    const char* what;
    Bytes bytes;
    const char* error;
  };
  for (const Case& c :
       {Case{"header cut", header, "truncated ELF header"}, Case{"section table", badTable, "bad ELF section table"},
        Case{"name table index", badIndex, "bad ELF section table"},
        Case{"no symtab", WriteElfObject({Words({1}), {}, {}, ".symtab"}), "ELF section missing"},
        Case{"no rela", WriteElfObject({Words({1}), {}, {}, ".rela.text"}), "ELF section missing"},
        Case{"text out of range", WriteElfObject({Words({1}), {}, {}, "", 0x100000}), "ELF section out of range"}})
    EXPECT_EQ(ErrorOf([&] { Extract(c.bytes); }), c.error) << c.what;

  EXPECT_TRUE(Extract(Bytes(a.begin(), a.begin() + 6)).empty());  // too short for a signature
}

TEST(LogicImage, AttachOverlayChecksAndPatchesMainDol) {
  // A DOL with text 0 at 0x800E7900 (0x200 bytes) holding both call sites.
  Bytes dol(256 + 0x200, 0);
  // Header arrays hold file offsets at 0x00, addresses at 0x48 and sizes at 0x90, 4 bytes per
  // section.
  Put32(dol, 0x00, 256);
  Put32(dol, 0x48, 0x800E7900);
  Put32(dol, 0x90, 0x200);
  Put32(dol, 256 + 0x1E8, 0xAAAA0001);  // 0x800E7AE8
  Put32(dol, 256 + 0x6C, 0xBBBB0001);   // 0x800E796C
  const ExpectedCallWords words{0xAAAA0001, 0xBBBB0001};
  const Bytes overlay(0x44, 0x77);
  Bytes out = AttachOverlay(dol, overlay, words);
  EXPECT_EQ(out.size(), 256 + 0x200 + 0x44u);
  // 0x81800000 - 0x800E7AE8 = 0x01718518, within the reach of bl, so the word is 0x49718519.
  EXPECT_EQ(Get32(out, 256 + 0x1E8), 0x48000001u | ((0x81800000u - 0x800E7AE8u) & 0x03FFFFFC));
  EXPECT_EQ(Get32(out, 256 + 0x6C), 0x48000001u | ((0x81800008u - 0x800E796Cu) & 0x03FFFFFC));
  // The overlay becomes text section 2, whose entries are at 0x08, 0x50 and 0x98.
  EXPECT_EQ(Get32(out, 0x08), 256 + 0x200u);
  EXPECT_EQ(Get32(out, 0x50), 0x81800000u);
  EXPECT_EQ(Get32(out, 0x98), 0x44u);

  Bytes odd = dol;
  odd.push_back(1);  // padded to 32 before the overlay
  EXPECT_EQ(Get32(AttachOverlay(odd, overlay, words), 0x08), 256 + 0x220u);

  Bytes used = dol;
  Put32(used, 0x98, 4);
  Bytes shortDol(dol.begin(), dol.begin() + 255);
  Bytes siteOutside = dol;
  Put32(siteOutside, 0x90, 0x100);  // the section stops before 0x800E7AE8
  Bytes pastEnd(dol.begin(), dol.begin() + 256 + 0x100);  // header claims more than the file has
  struct Case {
    const char* what;
    Bytes dol;
    ExpectedCallWords words;
    const char* error;
  };
  const char* kNot = "main.dol is not the expected game executable";
  // An address that falls in no section has its own message; one whose bytes the file does not
  // hold is reported like a wrong call word.
  for (const Case& c : {Case{"text 2 in use", used, words, kNot}, Case{"short", shortDol, words, kNot},
                        Case{"alloc word", dol, {1, words.freeCall}, kNot},
                        Case{"free word", dol, {words.allocCall, 1}, kNot},
                        Case{"site outside", siteOutside, words, "address outside main.dol"},
                        Case{"site past the file", pastEnd, words, kNot}})
    EXPECT_EQ(ErrorOf([&] { AttachOverlay(c.dol, overlay, c.words); }), c.error) << c.what;
}

TEST(LogicImage, LoadSectionsSkipsEmptyOutsideAndUnmapped) {
  Bytes dol(256 + 8, 0);
  auto section = [&](int i, uint32_t offset, uint32_t address, uint32_t size) {
    Put32(dol, 4 * i, offset);
    Put32(dol, 0x48 + 4 * i, address);
    Put32(dol, 0x90 + 4 * i, size);
  };
  section(0, 256, 0x80001000, 4);     // loaded
  section(3, 256, 0x80002000, 0);     // empty
  section(7, 260, 0x80003000, 8);     // past the end of the file
  section(17, 260, 0x90000000, 4);    // not in guest memory
  Put32(dol, 256, 0x01020304);
  Put32(dol, 260, 0x05060708);
  uint8_t memory[16] = {};
  std::vector<uint32_t> asked;
  int n = LoadSections(
      dol, [&](uint32_t a, uint64_t) { asked.push_back(a); return a < 0x90000000; },
      [&](uint32_t a, uint64_t) { return memory + (a & 0xF); });
  EXPECT_EQ(n, 1);
  // The empty section and the one past the file end are dropped before the mapping question is
  // asked; section 17 gets that far and is refused.
  EXPECT_EQ(asked, (std::vector<uint32_t>{0x80001000, 0x90000000}));
  EXPECT_EQ(memory[0], 1);
  EXPECT_EQ(memory[3], 4);
}
