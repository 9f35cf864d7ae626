// Screen layouts read from U8 archives: the BRLYT pane tree, its materials
// with their TPL textures uploaded, and its fonts.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>

#include "runtime/disc/u8_archive.h"
#include "runtime/netplay/game_layout.h"

namespace GameLayout {

namespace {

// Empty pixels mean the texture could not be read or decoded. Load caches that result as well and
// tests for it before uploading.
struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// A view of part of the archive; reads past its end give 0.
struct Span {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  bool Has(uint64_t at, uint64_t n) const { return at <= size && n <= size - at; }
  uint8_t U8(uint64_t at) const { return Has(at, 1) ? data[at] : 0; }
  uint16_t U16(uint64_t at) const { return Has(at, 2) ? uint16_t(data[at] << 8 | data[at + 1]) : 0; }
  int16_t S16(uint64_t at) const { return int16_t(U16(at)); }
  uint32_t U32(uint64_t at) const {
    return Has(at, 4) ? uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 |
                            data[at + 3]
                      : 0;
  }
  // Copies the bits, since reading the integer through a float pointer would break the aliasing
  // rules. Past the end this gives 0.0.
  float F32(uint64_t at) const {
    const uint32_t bits = U32(at);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  // Up to `max` characters from `at`, ending at a NUL or the span's end.
  std::string Text(uint64_t at, size_t max) const {
    std::string out;
    for (uint64_t i = at; i < size && out.size() < max && data[i] != 0; ++i) out.push_back(char(data[i]));
    return out;
  }
  // A range that does not fit gives an empty span, whose reads all return 0, so callers need no
  // separate error path.
  Span Sub(uint64_t at, uint64_t n) const { return Has(at, n) ? Span{data + at, n} : Span{}; }
};

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Picks the first file, in path order, whose path ends with the name, so the directory part need
// not be known. Each failure returns an Image without pixels.
Image ReadTexture(const Span& archive, const std::map<std::string, U8Archive::Entry>& files,
                  const std::string& name) {
  Image image;
  Span file;
  bool found = false;
  for (const auto& [path, entry] : files) {
    if (EndsWith(path, name) && entry.Inside(archive.size)) {
      file = archive.Sub(entry.offset, entry.size);
      found = true;
      break;
    }
  }
  if (!found || file.size < 12 || file.U32(0) != 0x0020AF30 || file.U32(4) == 0) return image;
  const uint64_t table = file.U32(8);
  if (!file.Has(table, 8)) return image;
  // Only the first entry of the image table is read, so further textures in the same file are
  // ignored.
  const uint64_t header = file.U32(table), paletteHeader = file.U32(table + 4);
  if (!file.Has(header, 36)) return image;
  // Height is stored before width.
  const uint32_t height = file.U16(header), width = file.U16(header + 2), format = file.U32(header + 4);
  const uint64_t dataAt = file.U32(header + 8);
  const uint8_t* palette = nullptr;
  uint32_t paletteFormat = 0;
  size_t paletteSize = 0;
  // Offset 0 means there is no palette, and the decoder then gets a null pointer with size 0.
  if (paletteHeader != 0 && file.Has(paletteHeader, 12)) {
    paletteFormat = file.U32(paletteHeader + 4);
    const uint64_t paletteAt = file.U32(paletteHeader + 8);
    if (paletteAt < file.size) {
      palette = file.data + paletteAt;
      paletteSize = size_t(file.size - paletteAt);
    }
  }
  if (dataAt >= file.size) return image;
  // The pixel data's length is not read from the header, so the decoder is given everything up to
  // the end of the file as its limit.
  if (DecodeTexture(file.data + dataAt, size_t(file.size - dataAt), format, width, height, image.pixels, palette,
                    paletteFormat, paletteSize)) {
    image.width = width;
    image.height = height;
  } else {
    // Drops whatever a failed decode left behind, because callers judge success by whether pixels
    // is empty.
    image.pixels.clear();
  }
  return image;
}

// One upload per distinct (texture, black, white): materials that share them
// draw the same pixels.
struct UploadKey {
  std::string texture;
  // Black r, g, b, a, then white r, g, b, a. They are compared bit by bit, which works because
  // equal 16-bit inputs divided by 255 give identical floats.
  float colours[8];
  bool operator==(const UploadKey& o) const {
    return texture == o.texture && std::memcmp(colours, o.colours, sizeof colours) == 0;
  }
};
struct UploadKeyHash {
  size_t operator()(const UploadKey& k) const {
    size_t h = std::hash<std::string>()(k.texture);
    for (float f : k.colours) h = h * 31 + std::hash<float>()(f);
    return h;
  }
};

struct Uploaded {
  uint64_t id;
  uint32_t width, height;
};

// Maps 0 to black and 255 to white, linearly in between: v = 51 with black 0.2 and white 1 gives
// 0.36, stored as 92. The clamp is needed because the colours come from signed 16-bit values and
// can lie outside 0 to 1.
uint8_t Mapped(uint8_t v, float black, float white) {
  float value = black + (float(v) / 255.0f) * (white - black);
  value = std::clamp(value, 0.0f, 1.0f);
  return uint8_t(255.0f * value + 0.5f);
}

}  // namespace

Layout::Layout() = default;
Layout::~Layout() = default;

// Walks the layout's sections once, in file order, so a material finds only textures listed before
// it. Panes, materials and fonts are appended without clearing, and the file's indexes count from
// 0, so they match only on a Layout that has not been loaded before.
bool Layout::Load(const std::string& archivePath, const std::string& layoutName) {
  std::vector<uint8_t> bytes;
  // A reader that has been set replaces the disc entirely; there is no fallback from one to the
  // other.
  const bool read = reader_ ? reader_(archivePath, bytes) : ReadDiscFile(archivePath, bytes);
  if (!read) return false;
  const Span archive{bytes.data(), bytes.size()};
  std::map<std::string, U8Archive::Entry> files;
  if (!U8Archive::List(bytes.data(), bytes.size(), files)) return false;

  Span layout;
  bool found = false;
  // With an empty layoutName the first .brlyt in path order is taken; otherwise the name may
  // appear anywhere in the path.
  for (const auto& [path, entry] : files) {
    if (path.size() > 6 && EndsWith(path, ".brlyt") &&
        (layoutName.empty() || path.find(layoutName) != std::string::npos) && entry.Inside(archive.size)) {
      layout = archive.Sub(entry.offset, entry.size);
      found = true;
      break;
    }
  }
  if (!found || layout.size < 16 || layout.U32(0) != 0x524C5954) return false;  // "RLYT"

  std::vector<std::string> textureNames;
  // The stack of open parents, whose top receives each new pane as a child. These raw pointers
  // survive growth of panes because the vector holds unique_ptrs, so the Pane objects do not move.
  std::vector<Pane*> parents;
  Pane* last = nullptr;
  // "pas1" levels past the limit are ignored together with their "pae1".
  int ignoredDepth = 0;
  // Two caches that live for this call: decoded images by name, and uploads by name plus colours.
  // A texture used with two colour pairs is decoded once and uploaded twice.
  std::unordered_map<std::string, Image> images;
  std::unordered_map<UploadKey, Uploaded, UploadKeyHash> uploads;

  const uint32_t count = layout.U16(14);
  uint64_t at = layout.U16(12);
  for (uint32_t n = 0; n < count && layout.Has(at, 8); ++n) {
    const uint32_t magic = layout.U32(at);
    const uint64_t sectionSize = layout.U32(at + 4);
    if (sectionSize < 8 || !layout.Has(at, sectionSize)) break;
    const Span s = layout.Sub(at, sectionSize);
    // Advances before the switch, so a section that is skipped or of unknown type still leads to
    // the next one. The span s keeps the 8-byte section header, which is why fields start at
    // offset 8.
    at += sectionSize;

    switch (magic) {
      case 0x74786C31:    // txl1
      case 0x666E6C31: {  // fnl1
        std::vector<std::string> names;
        const uint32_t entries = s.U16(8);
        // Name offsets count from byte 12, where the table begins. With two 8-byte entries the
        // first name can start at 12 + 16 = 28, stored as 16.
        for (uint32_t i = 0; i < entries && s.Has(12 + 8 * uint64_t(i), 4); ++i)
          names.push_back(s.Text(12 + uint64_t(s.U32(12 + 8 * uint64_t(i))), SIZE_MAX));
        if (magic == 0x74786C31) {
          textureNames.insert(textureNames.end(), names.begin(), names.end());
        } else {
          // Each font list loads only its own names, so indexes stay put.
          for (const std::string& name : names) fonts.push_back(LoadFont(name));
        }
        break;
      }
      case 0x6D617431: {  // mat1
        const uint32_t materialCount = s.U16(8);
        for (uint32_t i = 0; i < materialCount && s.Has(12 + 4 * uint64_t(i), 4); ++i) {
          // Unlike the names above, material offsets count from the start of the section.
          const uint64_t m = s.U32(12 + 4 * uint64_t(i));
          auto material = std::make_unique<Material>();
          material->name = s.Text(m, 20);
          material->black = {s.S16(m + 20) / 255.0f, s.S16(m + 22) / 255.0f, s.S16(m + 24) / 255.0f,
                             s.S16(m + 26) / 255.0f};
          material->white = {s.S16(m + 28) / 255.0f, s.S16(m + 30) / 255.0f, s.S16(m + 32) / 255.0f,
                             s.S16(m + 34) / 255.0f};
          const uint32_t flags = s.U32(m + 60);
          // Three 4-bit counts that size the variable part of the record. Flags 0x211 mean 1 map,
          // 1 transform and 2 generators, so the optional fields start at m + 64 + 4 + 20 + 8 = m
          // + 96.
          const uint32_t maps = flags & 15, transforms = (flags >> 4) & 15, generators = (flags >> 8) & 15;
          uint64_t p = m + 64;
          int32_t textureIndex = -1;
          if (maps > 0) {
            textureIndex = s.U16(p);
            material->wrapS = s.U8(p + 2);
            material->wrapT = s.U8(p + 3);
          }
          // Only the first map and the first transform are used, but p must step over all of them
          // to reach the later fields.
          p += 4 * uint64_t(maps);
          if (transforms > 0) {
            material->translateS = s.F32(p);
            material->translateT = s.F32(p + 4);
            material->scaleS = s.F32(p + 12);
            material->scaleT = s.F32(p + 16);
          }
          p += 20 * uint64_t(transforms) + 4 * uint64_t(generators);
          if (flags & (1u << 25)) {
            // The Has test matters because a read past the end returns 0, which would otherwise
            // count as the setting.
            if (s.Has(p, 1) && s.U8(p) == 0) material->colourFromMaterial = true;
            // Skipped only when the flag is set, since an absent field takes no space. The
            // material colour below is read from wherever p then stands.
            p += 4;
          }
          if ((flags & (1u << 27)) && s.Has(p, 4)) {
            material->hasMaterialColour = true;
            material->materialColour = {s.U8(p) / 255.0f, s.U8(p + 1) / 255.0f, s.U8(p + 2) / 255.0f,
                                        s.U8(p + 3) / 255.0f};
          }

          if (textureIndex >= 0 && size_t(textureIndex) < textureNames.size()) {
            const std::string& name = textureNames[textureIndex];
            auto image = images.find(name);
            if (image == images.end()) image = images.emplace(name, ReadTexture(archive, files, name)).first;
            const Image& img = image->second;
            if (!img.pixels.empty()) {
              const Rgba& b = material->black;
              const Rgba& w = material->white;
              UploadKey key{name, {b.r, b.g, b.b, b.a, w.r, w.g, w.b, w.a}};
              auto done = uploads.find(key);
              if (done == uploads.end()) {
                // Works on a copy, because the cached image must stay unmapped for materials with
                // other colours.
                std::vector<uint8_t> pixels = img.pixels;
                // Black 0 with white 1 maps each value to itself, so the loop is skipped.
                if (b.r != 0 || b.g != 0 || b.b != 0 || b.a != 0 || w.r < 1 || w.g < 1 || w.b < 1 || w.a < 1) {
                  for (size_t k = 0; k < pixels.size(); k += 4) {
                    pixels[k] = Mapped(pixels[k], b.r, w.r);
                    pixels[k + 1] = Mapped(pixels[k + 1], b.g, w.g);
                    pixels[k + 2] = Mapped(pixels[k + 2], b.b, w.b);
                    pixels[k + 3] = Mapped(pixels[k + 3], b.a, w.a);
                  }
                }
                const uint64_t id = UploadTexture(img.width, img.height, pixels.data());
                // A failed upload is stored too, with id 0, so later materials with the same key
                // do not try again and stay without a texture.
                done = uploads.emplace(key, Uploaded{id, img.width, img.height}).first;
              }
              if (done->second.id != 0) {
                material->hasTexture = true;
                material->texture = done->second.id;
                material->textureWidth = done->second.width;
                material->textureHeight = done->second.height;
              }
            }
          }
          // Added even when it has no texture, because panes refer to materials by position.
          materials.push_back(std::move(material));
        }
        break;
      }
      case 0x70616E31:    // pan1
      case 0x70696331:    // pic1
      case 0x74787431:    // txt1
      case 0x776E6431:    // wnd1
      case 0x626E6431: {  // bnd1
        auto pane = std::make_unique<Pane>();
        // Kind 4, bnd1, and kind 0, pan1, carry only the common fields that end at byte 76. The
        // other kinds read their own data from there on.
        pane->kind = magic == 0x70616E31 ? 0 : magic == 0x70696331 ? 1 : magic == 0x74787431 ? 2
                   : magic == 0x776E6431 ? 3 : 4;
        pane->flags = s.U8(8);
        pane->basePosition = s.U8(9);
        pane->alpha = s.U8(10);
        pane->name = s.Text(12, 16);
        pane->x = s.F32(36);
        pane->y = s.F32(40);
        pane->rotation = s.F32(56);
        pane->scaleX = s.F32(60);
        pane->scaleY = s.F32(64);
        pane->width = s.F32(68);
        pane->height = s.F32(72);
        // Shared by pictures and windows, which store the same block at different offsets. Only
        // the first set of texture coordinates is read, as four pairs: k = 5 fills
        // texCoords[2][1].
        auto content = [&](uint64_t c) {
          for (int k = 0; k < 4; ++k) pane->vertexColours[k] = s.U32(c + 4 * k);
          pane->materialIndex = s.S16(c + 16);
          if (s.U8(c + 18) != 0)
            for (int k = 0; k < 8; ++k) pane->texCoords[k / 2][k % 2] = s.F32(c + 20 + 4 * k);
        };
        if (pane->kind == 1) {
          content(76);
        } else if (pane->kind == 2) {
          const uint32_t length = s.U16(78);
          pane->materialIndex = s.S16(80);
          pane->fontIndex = s.S16(82);
          pane->textPosition = s.U8(84);
          pane->textAlignment = s.U8(85);
          const uint64_t textAt = s.U32(88);
          pane->textTopColour = s.U32(92);
          pane->textBottomColour = s.U32(96);
          pane->fontSizeX = s.F32(100);
          pane->fontSizeY = s.F32(104);
          pane->charSpace = s.F32(108);
          pane->lineSpace = s.F32(112);
          if (length > 1) {
            // The length is in bytes, and the condition asks for both bytes of a character: length
            // 5 gives two characters. A zero character ends the text early.
            for (uint64_t k = 0; 2 * k + 1 < length && s.Has(textAt + 2 * k, 2); ++k) {
              const uint16_t unit = s.U16(textAt + 2 * k);
              if (unit == 0) break;
              pane->text.push_back(char16_t(unit));
            }
          }
        } else if (pane->kind == 3) {
          for (int k = 0; k < 4; ++k) pane->inflation[k] = s.F32(76 + 4 * k);
          const uint32_t frameCount = s.U8(92);
          const uint64_t contentAt = s.U32(96), frameTable = s.U32(100);
          if (contentAt < s.size) content(contentAt);
          // One frame is added per table entry, even for a bad offset, so a frame's position in
          // the list matches its place in the table.
          for (uint32_t k = 0; k < frameCount && s.Has(frameTable + 4 * uint64_t(k), 4); ++k) {
            const uint64_t frame = s.U32(frameTable + 4 * uint64_t(k));
            // A frame that lies outside the section has no material.
            if (s.Has(frame, 3))
              pane->frames.emplace_back(s.S16(frame), s.U8(frame + 2));
            else
              pane->frames.emplace_back(-1, 0);
          }
        }
        Pane* raw = pane.get();
        if (!parents.empty()) parents.back()->children.push_back(raw);
        // try_emplace keeps the first pane when a name repeats, so lookups by name return the
        // earliest one in the file.
        if (!raw->name.empty()) byName.try_emplace(raw->name, raw);
        panes.push_back(std::move(pane));
        last = raw;
        break;
      }
      case 0x70617331:  // pas1
        if (last) {
          // Once the limit is reached, deeper panes become children of the last parent still open.
          // Counting the ignored levels makes each pae1 close the level it belongs to: two ignored
          // pas1 need two pae1 before a real parent is popped.
          if (ignoredDepth > 0 || parents.size() >= size_t(kMaxPaneDepth))
            ++ignoredDepth;
          else
            parents.push_back(last);
        }
        break;
      case 0x70616531:  // pae1
        if (ignoredDepth > 0)
          --ignoredDepth;
        else if (!parents.empty())
          parents.pop_back();
        break;
      default:
        break;
    }
  }

  loaded = !panes.empty();
  if (!loaded) std::fprintf(stderr, "[runtime] netplay ui: no panes in %s\n", archivePath.c_str());
  return loaded;
}

// Gives the position relative to the parent, and a size scaled by the pane's own scale only.
// PaneWorldRect includes the ancestors. The outputs are left untouched when the name is unknown.
bool Layout::PaneRect(const std::string& name, float& x, float& y, float& width, float& height) const {
  const auto it = byName.find(name);
  if (it == byName.end()) return false;
  const Pane& p = *it->second;
  x = p.x;
  y = p.y;
  width = p.scaleX * p.width;
  height = p.scaleY * p.height;
  return true;
}

namespace {

// Searches depth first, carrying position and scale down from the parent; rotation is not applied.
// A parent at x 10 with scale 2 and a child at x 5 with scale 0.5 give x = 10 + 2 * 5 = 20 and
// scale 1.
bool WorldOf(const Layout::Pane* pane, const Layout::Pane* target, float x, float y, float scaleX, float scaleY,
             float& outX, float& outY, float& outScaleX, float& outScaleY, int depth) {
  // Load keeps at most kMaxPaneDepth open parents, so this limit does not cut off any pane it
  // built.
  if (depth > kMaxPaneDepth + 1) return false;
  x += scaleX * pane->x;
  y += scaleY * pane->y;
  scaleX *= pane->scaleX;
  scaleY *= pane->scaleY;
  if (pane == target) {
    outX = x, outY = y, outScaleX = scaleX, outScaleY = scaleY;
    return true;
  }
  for (const Layout::Pane* child : pane->children)
    if (WorldOf(child, target, x, y, scaleX, scaleY, outX, outY, outScaleX, outScaleY, depth + 1)) return true;
  return false;
}

}  // namespace

bool Layout::PaneWorldRect(const std::string& name, float& x, float& y, float& width, float& height) const {
  if (!loaded) return false;
  const auto it = byName.find(name);
  if (it == byName.end() || panes.empty()) return false;
  float px, py, sx, sy;
  // The search starts at the first pane as the root, so a pane that is not below it gives false
  // even though its name is known.
  if (!WorldOf(panes.front().get(), it->second, 0, 0, 1, 1, px, py, sx, sy, 0)) return false;
  x = px;
  y = py;
  width = sx * it->second->width;
  height = sy * it->second->height;
  return true;
}

// Names come in file order, with empty and repeated ones kept, so there can be more of them than
// byName holds.
std::vector<std::string> Layout::PaneNames() const {
  std::vector<std::string> names;
  names.reserve(panes.size());
  for (const auto& pane : panes) names.push_back(pane->name);
  return names;
}

}  // namespace GameLayout
