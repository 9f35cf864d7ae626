/*
 * Turns the text of a Riivolution document into sections, options, choices and patches, and the
 * selected choices into ready patches. ParseString copies the pugixml tree into plain XmlNode
 * values and builds a Disc from them. ApplyConfigDefaults and ApplySelections write the options'
 * selected numbers, where the later call wins, and Disc::GeneratePatches reads those numbers, so
 * it has to come last. MakeAbsoluteFromRelative stands apart and joins paths as text without
 * touching the disk.
 */
#include "runtime/disc/riivolution_contract.h"

#include <pugixml.hpp>

#include <stdexcept>

namespace RiivolutionContract {

// The first attribute of that name wins. One that is present but empty returns the empty text, not
// the fallback.
std::string XmlNode::Attribute(std::string_view attr, std::string_view fallback) const {
  for (const auto& [n, v] : attributes)
    if (n == attr) return v;
  return std::string(fallback);
}

// Takes decimal or 0x text whole: 0x1F gives 31, while a sign, a space or a bare 0x gives the
// fallback.
uint32_t XmlNode::AttributeUintFromText(std::string_view text, uint32_t fallback) {
  if (text.empty()) return fallback;
  uint64_t value = 0;
  if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    for (char c : text.substr(2)) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return fallback;
      value = value * 16 + uint64_t(d);
      // Tested after each digit, so the 64-bit sum cannot overflow however long the text is.
      if (value > 0xFFFFFFFFull) return fallback;
    }
    return uint32_t(value);
  }
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + uint64_t(c - '0');
    if (value > 0xFFFFFFFFull) return fallback;
  }
  return uint32_t(value);
}

uint32_t XmlNode::AttributeUint(std::string_view attr, uint32_t fallback) const {
  for (const auto& [n, v] : attributes)
    if (n == attr) return AttributeUintFromText(v, fallback);
  return fallback;
}

int32_t XmlNode::AttributeInt(std::string_view attr, int32_t fallback) const {
  for (const auto& [n, v] : attributes) {
    if (n != attr) continue;
    if (v.empty()) return fallback;
    if (v[0] == '-') {
      const uint32_t magnitude = AttributeUintFromText(std::string_view(v).substr(1), 0x80000000u);
      return int32_t(uint32_t(0) - magnitude);
    }
    // 0x80000000 stands for text that did not parse, so that very number yields the fallback too.
    const uint32_t u = AttributeUintFromText(v, 0x80000000u);
    return u == 0x80000000u ? fallback : int32_t(u);
  }
  return fallback;
}

bool XmlNode::AttributeBool(std::string_view attr, bool fallback) const {
  for (const auto& [n, v] : attributes) {
    if (n != attr) continue;
    if (v == "1" || v == "yes" || v == "true") return true;
    if (v == "0" || v == "false" || v == "no") return false;
    return fallback;
  }
  return fallback;
}

// Copies names and values into owned strings, so the result outlives the pugixml document. Text
// and comments are dropped, as only element children are followed.
XmlNode CopyXmlNode(const pugi::xml_node& node) {
  XmlNode out;
  out.name = node.name();
  for (const pugi::xml_attribute& a : node.attributes()) out.attributes.emplace_back(a.name(), a.value());
  for (const pugi::xml_node& c : node.children())
    if (c.type() == pugi::node_element) out.children.push_back(CopyXmlNode(c));
  return out;
}

std::optional<XmlNode> ParseXml(std::string_view text) {
  pugi::xml_document doc;
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8)) return std::nullopt;
  const pugi::xml_node root = doc.document_element();
  if (!root) return std::nullopt;
  return CopyXmlNode(root);
}

namespace Detail {
// Starts from a copy of the inherited set and overwrites by name. Called for option, choice and
// patch in turn, it lets the inner level win: x=1 on the option and x=2 on the choice gives the
// patch x=2.
Params ReadParams(const XmlNode& node, Params params) {
  for (const XmlNode& c : node.children)
    if (c.name == "param") params[c.Attribute("name")] = c.Attribute("value");
  return params;
}
}  // namespace Detail

namespace {

void ReadOptions(const XmlNode& options, Disc& disc) {
  for (const XmlNode& s : options.children) {
    if (s.name != "section") continue;
    Section section{s.Attribute("name"), {}};
    for (const XmlNode& o : s.children) {
      if (o.name != "option") continue;
      // The default attribute is a selected number counted from 1, and 0 means no choice.
      Option option{o.Attribute("name"), o.Attribute("id"), {}, o.AttributeUint("default", 0)};
      const Params optionParams = Detail::ReadParams(o, {});
      for (const XmlNode& c : o.children) {
        if (c.name != "choice") continue;
        Choice choice{c.Attribute("name"), {}};
        const Params choiceParams = Detail::ReadParams(c, optionParams);
        for (const XmlNode& p : c.children)
          if (p.name == "patch") choice.patches.push_back({p.Attribute("id"), Detail::ReadParams(p, choiceParams)});
        option.choices.push_back(std::move(choice));
      }
      section.options.push_back(std::move(option));
    }
    disc.sections.push_back(std::move(section));
  }
}

Patch ReadPatch(const XmlNode& p, const std::string& documentRoot) {
  Patch patch;
  patch.id = p.Attribute("id");
  patch.root = p.Attribute("root");
  if (patch.root.empty()) patch.root = documentRoot;
  for (const XmlNode& c : p.children) {
    if (c.name == "file") {
      // Filled by position, so the order must follow the fields of the struct.
      patch.files.push_back({c.Attribute("disc"), c.Attribute("external"), c.AttributeBool("resize", true),
                             c.AttributeBool("create", false), c.AttributeUint("offset", 0),
                             c.AttributeUint("fileoffset", 0), c.AttributeUint("length", 0)});
    } else if (c.name == "folder") {
      patch.folders.push_back({c.Attribute("disc"), c.Attribute("external"), c.AttributeBool("resize", true),
                               c.AttributeBool("create", false), c.AttributeBool("recursive", true),
                               c.AttributeUint("length", 0)});
    } else if (c.name == "savegame") {
      patch.savegames.push_back({c.Attribute("external"), c.AttributeBool("clone", true)});
    } else if (c.name == "memory") {
      patch.memory.push_back({c.AttributeUint("offset", 0), c.Attribute("value"), c.Attribute("valuefile"),
                              c.Attribute("original"), c.AttributeBool("ocarina", false),
                              c.AttributeBool("search", false), c.AttributeUint("align", 1)});
    }
  }
  return patch;
}

void ReadId(const XmlNode& id, Disc& disc) {
  // Walks the attributes present, so a condition the document leaves out stays unset and
  // IsValidForGame skips it.
  for (const auto& [n, v] : id.attributes) {
    if (n == "game") disc.game = v;
    else if (n == "developer") disc.developer = v;
    else if (n == "disc") disc.disc = id.AttributeInt("disc", -1);
    else if (n == "version") disc.gameVersion = id.AttributeInt("version", -1);
  }
  if (id.children.empty()) return;
  std::vector<std::string> regions;
  for (const XmlNode& c : id.children)
    if (c.name == "region") regions.push_back(c.Attribute("type"));
  // Left unset when there are no region elements, as an empty list would match no game.
  if (!regions.empty()) disc.regions = std::move(regions);
}

// One left-to-right pass; replaced text is not scanned again.
std::string Substitute(std::string_view text, const std::vector<std::pair<std::string, std::string>>& list) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    // The first key that fits at this position wins, so list order is precedence. GeneratePatches
    // builds keys of at least three characters, so a match moves i forward.
    for (const auto& [key, value] : list) {
      if (text.compare(i, key.size(), key) == 0) {
        out += value;
        i += key.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace

std::optional<Disc> ParseString(std::string_view text) {
  std::optional<XmlNode> root = ParseXml(text);
  // A missing version reads as -1 and is refused like a wrong one.
  if (!root || root->name != "wiidisc" || root->AttributeInt("version", -1) != 1) return std::nullopt;
  Disc disc;
  const std::string documentRoot = root->Attribute("root");
  for (const XmlNode& c : root->children) {
    if (c.name == "options") ReadOptions(c, disc);
    else if (c.name == "patch") disc.patches.push_back(ReadPatch(c, documentRoot));
    else if (c.name == "id") ReadId(c, disc);
  }
  disc.version = 1;
  return disc;
}

std::optional<Config> ParseConfigString(std::string_view text) {
  std::optional<XmlNode> root = ParseXml(text);
  if (!root || root->name != "riivolution" || root->AttributeInt("version", -1) != 2) return std::nullopt;
  Config config;
  for (const XmlNode& c : root->children)
    if (c.name == "option") config.options.push_back({c.Attribute("id"), c.AttributeUint("default", 0)});
  return config;
}

bool Disc::IsValidForGame(std::string_view gameId, std::optional<uint16_t> revision,
                          std::optional<uint8_t> discNumber) const {
  // The length test keeps the fixed positions below in range. For ABCP01 the game is a prefix such
  // as ABC, the region is P at index 3 and the developer is 01 at index 4.
  if (gameId.size() != 6) return false;
  if (game && (game->size() > 6 || gameId.substr(0, game->size()) != *game)) return false;
  if (developer && (developer->size() != 2 || gameId.substr(4, 2) != *developer)) return false;
  // An unknown disc number counts as -1, so a document asking for disc 0 is refused when the
  // number is not known.
  if (disc && *disc != (discNumber ? int32_t(*discNumber) : -1)) return false;
  if (gameVersion && *gameVersion != (revision ? int32_t(*revision) : -1)) return false;
  if (regions) {
    bool any = false;
    for (const std::string& r : *regions) any = any || (r.size() == 1 && r[0] == gameId[3]);
    if (!any) return false;
  }
  return true;
}

void ApplyConfigDefaults(Disc& disc, const Config& config) {
  for (const ConfigOption& c : config.options)
    for (Section& s : disc.sections)
      for (Option& o : s.options) {
        // An option without an id is known by section and option name run together: Audio and
        // Music give AudioMusic.
        const bool match = o.id.empty() ? s.name + o.name == c.id : o.id == c.id;
        // Stored without a range test; GeneratePatches skips numbers beyond the choices. A later
        // entry with the same id overrides.
        if (match) o.selected = c.defaultChoice;
      }
}

void ApplySelections(Disc& disc, const std::vector<OptionSelection>& selections) {
  for (const OptionSelection& sel : selections)
    for (Section& s : disc.sections) {
      if (!sel.section.empty() && s.name != sel.section) continue;
      for (Option& o : s.options) {
        // A selection names an option by its id or by its name.
        const bool match = (!o.id.empty() && o.id == sel.option) || o.name == sel.option;
        // With two choices 0, 1 and 2 are accepted, 0 switching the option off, and 3 is ignored
        // so the earlier value stays.
        if (match && sel.choice <= o.choices.size()) o.selected = sel.choice;
      }
    }
}

std::vector<Patch> Disc::GeneratePatches(std::string_view gameId) const {
  std::vector<Patch> result;
  const std::string id(gameId);
  for (const Section& s : sections)
    for (const Option& o : s.options) {
      // Numbers count from 1, so selected 2 reads choices[1], and this test keeps 0 from
      // underflowing the index.
      if (o.selected < 1 || o.selected > o.choices.size()) continue;
      for (const PatchReference& ref : o.choices[o.selected - 1].patches) {
        const Patch* found = nullptr;
        for (const Patch& p : patches)
          if (p.id == ref.id) { found = &p; break; }
        if (!found) continue;
        // The built-in macros need the three-character game code at least.
        if (id.size() < 3) throw std::out_of_range("Riivolution game ID is shorter than three characters");
        // ABCP01 gives ABC, P and 01; a shorter ID leaves the missing parts empty. These stand
        // before the parameters, so a parameter of the same name cannot replace them.
        std::vector<std::pair<std::string, std::string>> list = {
            {"{$__gameid}", id.substr(0, 3)},
            {"{$__region}", id.size() > 3 ? id.substr(3, 1) : std::string()},
            {"{$__maker}", id.size() >= 6 ? id.substr(4, 2) : std::string()},
        };
        for (const auto& [name, value] : ref.params) list.emplace_back("{$" + name + "}", value);
        // Works on a copy, so the parsed patch keeps its placeholders for another reference with
        // other parameters.
        Patch copy = *found;
        copy.root = Substitute(copy.root, list);
        for (File& f : copy.files) { f.disc = Substitute(f.disc, list); f.external = Substitute(f.external, list); }
        for (Folder& f : copy.folders) { f.disc = Substitute(f.disc, list); f.external = Substitute(f.external, list); }
        for (Savegame& g : copy.savegames) g.external = Substitute(g.external, list);
        // Only the file name is filled in; value and original stay as written.
        for (MemoryPatch& m : copy.memory) m.valuefile = Substitute(m.valuefile, list);
        result.push_back(std::move(copy));
      }
    }
  return result;
}

// A leading slash starts from root, otherwise from base, and the rest is joined as text. From base
// /m/a the path x/../y gives /m/a/y, while ../b is refused although it names /m/b. An empty path
// returns base without trailing slashes.
std::optional<std::string> MakeAbsoluteFromRelative(std::string_view root, std::string_view base,
                                                    std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return std::nullopt;
  std::string result(!path.empty() && path[0] == '/' ? root : base);
  while (!result.empty() && result.back() == '/') result.pop_back();
  // Counts only parts added from path, so .. cannot climb out of the starting folder, and the
  // slash that rfind finds is one added here.
  size_t appended = 0;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    i = end;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (appended == 0) return std::nullopt;
      result.erase(result.rfind('/'));
      --appended;
      continue;
    }
    result += '/';
    result += part;
    ++appended;
  }
  return result;
}

}  // namespace RiivolutionContract
