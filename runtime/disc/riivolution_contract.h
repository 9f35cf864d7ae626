// Riivolution patch-set documents: the `wiidisc` patch set and the per-game
// `riivolution` option-selection file, read from text into plain records.
// Reads no files and touches no guest memory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pugi {
// A forward declaration is enough because CopyXmlNode takes the node by reference, so includers of
// this header do not need pugixml.
class xml_node;
}

namespace RiivolutionContract {

// An element copied into owned strings and child nodes, so the tree does not depend on the
// parser's document staying alive. Attributes are a vector of pairs, which keeps their order and
// can hold a repeated name.
struct XmlNode {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmlNode> children;

  std::string Attribute(std::string_view attr, std::string_view fallback = {}) const;
  uint32_t AttributeUint(std::string_view attr, uint32_t fallback) const;
  int32_t AttributeInt(std::string_view attr, int32_t fallback) const;
  bool AttributeBool(std::string_view attr, bool fallback) const;
  static uint32_t AttributeUintFromText(std::string_view text, uint32_t fallback);
};

using Params = std::map<std::string, std::string>;

struct PatchReference {
  std::string id;
  Params params;
};
// Refers to patches by id; the patch bodies live in Disc::patches.
struct Choice {
  std::string name;
  std::vector<PatchReference> patches;
};
struct Option {
  std::string name;
  std::string id;
  std::vector<Choice> choices;
  uint32_t selected = 0;
};
struct Section {
  std::string name;
  std::vector<Option> options;
};
struct File {
  std::string disc, external;
  bool resize = true, create = false;
  uint32_t offset = 0, fileoffset = 0, length = 0;
};
// LoadPatchSet accepts an empty disc path here and maps the folder by name, while a File with an
// empty disc path is skipped.
struct Folder {
  std::string disc, external;
  bool resize = true, create = false, recursive = true;
  uint32_t length = 0;
};
struct Savegame {
  std::string external;
  bool clone = true;
};
struct MemoryPatch {
  uint32_t offset = 0;
  std::string value, valuefile, original;
  bool ocarina = false, search = false;
  uint32_t align = 1;
};
struct Patch {
  std::string id, root;
  std::vector<File> files;
  std::vector<Folder> folders;
  std::vector<Savegame> savegames;
  std::vector<MemoryPatch> memory;
};

struct Disc {
  int32_t version = 1;
  // The optional fields keep an absent value apart from a real one, such as disc number 0 or an
  // empty region list.
  std::optional<std::string> game;
  std::optional<std::string> developer;
  std::optional<int32_t> disc;
  std::optional<int32_t> gameVersion;
  std::optional<std::vector<std::string>> regions;
  std::vector<Section> sections;
  std::vector<Patch> patches;

  bool IsValidForGame(std::string_view gameId, std::optional<uint16_t> revision,
                      std::optional<uint8_t> discNumber) const;
  // Returns copies, so the result stays usable after the Disc is gone. LoadPatchSet takes an empty
  // list to mean that no option is enabled.
  std::vector<Patch> GeneratePatches(std::string_view gameId) const;
};

struct ConfigOption {
  std::string id;
  uint32_t defaultChoice = 0;
};
struct Config {
  int32_t version = 2;
  std::vector<ConfigOption> options;
};

struct OptionSelection {
  std::string section;  // empty: every section
  std::string option;   // an option id or name
  uint32_t choice = 0;  // 0 off, n = n-th choice
};

std::optional<XmlNode> ParseXml(std::string_view text);
XmlNode CopyXmlNode(const pugi::xml_node& node);
std::optional<Disc> ParseString(std::string_view text);
std::optional<Config> ParseConfigString(std::string_view text);
// LoadPatchSet calls this before ApplySelections and calls both before GeneratePatches, so
// explicit selections are applied on top of the config file's defaults.
void ApplyConfigDefaults(Disc& disc, const Config& config);
void ApplySelections(Disc& disc, const std::vector<OptionSelection>& selections);
// Resolves a patch path below root (leading "/") or base; never climbs above the start.
std::optional<std::string> MakeAbsoluteFromRelative(std::string_view root, std::string_view base,
                                                    std::string_view path);

namespace Detail {
// Takes params by value, so whatever is merged in for one node leaves the caller's map unchanged.
Params ReadParams(const XmlNode& node, Params params);
}

}  // namespace RiivolutionContract
