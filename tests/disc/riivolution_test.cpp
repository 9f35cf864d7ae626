#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "runtime/disc/riivolution_contract.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

using namespace RiivolutionContract;
namespace fs = std::filesystem;
using corvath::testing::ReadFile;
using corvath::testing::TempDir;
using corvath::testing::WriteFile;

namespace {

const fs::path kFixtures = fs::path(CORVATH_TEST_SOURCE_ROOT) / "disc" / "riivolution_fixtures";


}  // namespace

TEST(RiivolutionAttributes, TypedReads) {
  const struct { const char* text; uint32_t uintValue; int32_t intValue; } cases[] = {
      {"0x10", 16, 16},
      {"0X1f", 31, 31},
      {"0x", 7, -9},               // too short for hex, not decimal
      {"4294967296", 7, -9},       // above 32 bits
      {"4294967295", 4294967295u, -1},
      {"-1", 7, -1},
      {"-5", 7, -5},
      {"-", 7, int32_t(0x80000000)},
      {"-x", 7, int32_t(0x80000000)},
      {"+3", 7, -9},
      {" 3", 7, -9},
      {"", 7, -9},
      {"12", 12, 12},
  };
  for (const auto& c : cases) {
    XmlNode n{"n", {{"v", c.text}}, {}};
    EXPECT_EQ(n.AttributeUint("v", 7), c.uintValue) << c.text;
    EXPECT_EQ(n.AttributeInt("v", -9), c.intValue) << c.text;
  }
  XmlNode b{"n", {{"t", "true"}, {"y", "yes"}, {"o", "0"}, {"Y", "Yes"}, {"T", "TRUE"}}, {}};
  EXPECT_TRUE(b.AttributeBool("t", false));
  EXPECT_TRUE(b.AttributeBool("y", false));
  EXPECT_FALSE(b.AttributeBool("o", true));
  EXPECT_TRUE(b.AttributeBool("Y", true));
  EXPECT_FALSE(b.AttributeBool("T", false));
  EXPECT_TRUE(b.AttributeBool("missing", true));
}

TEST(RiivolutionDocument, RejectsWrongRootsAndVersions) {
  EXPECT_FALSE(ParseString("<wiidisc version=\"2\"/>"));
  EXPECT_FALSE(ParseString("<wiidisc/>"));
  EXPECT_FALSE(ParseString("<riivolution version=\"2\"/>"));
  EXPECT_FALSE(ParseConfigString("<riivolution version=\"1\"/>"));
  EXPECT_FALSE(ParseConfigString("<wiidisc version=\"1\"/>"));
  EXPECT_FALSE(ParseString("<wiidisc version=\"1\">"));
  EXPECT_TRUE(ParseString("<wiidisc version=\"0x1\"/>"));
}

TEST(RiivolutionDocument, FullDocumentThroughSelectionToPatches) {
  auto disc = ParseString(ReadFile(kFixtures / "full.xml"));
  ASSERT_TRUE(disc);
  ASSERT_EQ(disc->sections.size(), 1u);
  ASSERT_EQ(disc->sections[0].options.size(), 2u);
  EXPECT_TRUE(disc->IsValidForGame("GZ9E4W", 0, 0));
  EXPECT_FALSE(disc->IsValidForGame("GZ9P4W", 0, 0));  // PAL is not a one-character region
  EXPECT_FALSE(disc->IsValidForGame("GZ9E01", 0, 0));
  EXPECT_FALSE(disc->IsValidForGame("GZ9E4", 0, 0));

  // Default 1: choice Fast with the option's parameter.
  auto patches = disc->GeneratePatches("GZ9E4W");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].root, "/velquor");
  ASSERT_EQ(patches[0].files.size(), 1u);
  EXPECT_EQ(patches[0].files[0].disc, "/files/GZ9E/speed.bin");
  EXPECT_EQ(patches[0].files[0].external, "speed_fast.bin");
  EXPECT_FALSE(patches[0].files[0].resize);
  EXPECT_EQ(patches[0].files[0].offset, 16u);
  EXPECT_EQ(patches[0].memory[0].valuefile, "4W.bin");
  EXPECT_EQ(patches[0].memory[0].value, "60000000");  // only valuefile is substituted

  // The config names the id-less option by section + name; its 9 on "music" is stored unchecked.
  auto config = ParseConfigString(ReadFile(kFixtures / "config.xml"));
  ASSERT_TRUE(config);
  ApplyConfigDefaults(*disc, *config);
  EXPECT_EQ(disc->sections[0].options[0].selected, 2u);
  EXPECT_EQ(disc->sections[0].options[1].selected, 9u);
  patches = disc->GeneratePatches("GZ9E4W");
  ASSERT_EQ(patches.size(), 1u);  // the reference to "missing" is skipped; music is out of range
  EXPECT_EQ(patches[0].files[0].external, "speed_slow.bin");

  // Selections ignore out-of-range choices and match options by id first.
  ApplySelections(*disc, {{"", "music", 1}, {"Main", "Speed", 7}});
  EXPECT_EQ(disc->sections[0].options[0].selected, 2u);
  patches = disc->GeneratePatches("GZ9E4W");
  ASSERT_EQ(patches.size(), 2u);
  const Patch& music = patches[1];
  EXPECT_EQ(music.root, "/music");
  EXPECT_EQ(music.folders[0].external, "{$y}/4W");  // a value is not scanned again
  EXPECT_FALSE(music.folders[0].recursive);
  EXPECT_EQ(music.savegames[0].external, "/saves/GZ9");
  EXPECT_FALSE(music.savegames[0].clone);
  ApplySelections(*disc, {{"Other", "Speed", 0}, {"Main", "Speed", 0}});
  EXPECT_EQ(disc->GeneratePatches("GZ9E4W").size(), 1u);
  // The built-in macros need a three-character game code; a shorter one is refused.
  EXPECT_THROW(disc->GeneratePatches("GZ"), std::out_of_range);
  EXPECT_EQ(disc->GeneratePatches("GZ9").size(), 1u);
  // An option with an id can also be named by its name.
  ApplySelections(*disc, {{"Main", "Music", 0}});
  EXPECT_EQ(disc->sections[0].options[1].selected, 0u);
}

TEST(RiivolutionDocument, IdTests) {
  auto disc = ParseString(R"(<wiidisc version="1"><id disc="-x" version="0"/></wiidisc>)");
  ASSERT_TRUE(disc);
  EXPECT_EQ(disc->disc, int32_t(0x80000000));
  EXPECT_FALSE(disc->IsValidForGame("GZ9E4W", std::nullopt, std::nullopt));
  disc = ParseString(R"(<wiidisc version="1"><id disc="" version="0"/></wiidisc>)");
  ASSERT_TRUE(disc);
  EXPECT_EQ(disc->disc, -1);
  EXPECT_FALSE(disc->IsValidForGame("GZ9E4W", std::nullopt, std::nullopt));  // version 0 needs revision 0
  EXPECT_TRUE(disc->IsValidForGame("GZ9E4W", 0, std::nullopt));
  disc = ParseString(R"(<wiidisc version="1"><id game="GZ9E4WX"/></wiidisc>)");
  EXPECT_FALSE(disc->IsValidForGame("GZ9E4W", 0, 0));
}

TEST(RiivolutionPaths, MakeAbsoluteFromRelative) {
  const struct { const char* path; std::optional<std::string> expected; } cases[] = {
      {"a/./b//c/../d", "R/riivolution/a/b/d"},
      {"/x", "R/x"},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a\\b", std::nullopt},
      {"", "R/riivolution"},
      {"///", "R"},
      {"/a/b/", "R/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeAbsoluteFromRelative("R/", "R/riivolution/", c.path), c.expected) << c.path;
}

// xmllint is the independent judge of well-formedness. pugixml's default
// parse is lenient in two known ways (repeated attributes, a bare '&'); those
// fixtures pin the difference so that a change in either shows up.
TEST(RiivolutionXml, AgreesWithXmllintOnFixtures) {
  const std::set<std::string> lenient = {"duplicate_attribute.xml", "bare_ampersand.xml"};
  for (const auto& entry : fs::directory_iterator(kFixtures)) {
    auto r = corvath::testing::RunProcess({"xmllint", "--noout", entry.path().string()});
    const bool wellFormed = r.exitCode == 0;
    const bool parsed = ParseXml(ReadFile(entry.path())).has_value();
    if (lenient.count(entry.path().filename().string())) {
      EXPECT_FALSE(wellFormed) << entry.path();
      EXPECT_TRUE(parsed) << entry.path();
    } else {
      EXPECT_EQ(parsed, wellFormed) << entry.path();
    }
  }
}
