// Disc fonts: the Wii's RFNT format and the console's older FONT (.bfn)
// format, read into glyph sheets uploaded to Dear ImGui.
#include <cstdio>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

#include "runtime/netplay/game_layout.h"

namespace GameLayout {

namespace {

// Guards g_fonts. LoadFont holds it for the lookup and again for the store, but not while it reads
// and parses, so a slow load does not hold up lookups of other fonts. Two threads that miss the
// same name each parse it, and the later store stays in the map.
std::mutex g_cacheMutex;
// A font that failed to load is kept here too, with ready unset, so later calls for that name do
// not go back to the disc.
std::unordered_map<std::string, std::shared_ptr<Font>> g_fonts;

// Big-endian fields of a whole file; anything past its end reads as 0.
struct Bytes {
  const uint8_t* data;
  size_t size;
  // Compares by subtraction because at + n could wrap. The at <= size test has to come first,
  // since size - at is unsigned. In a 12-byte file, offset 10 leaves 2 bytes, so n = 2 passes and
  // n = 3 fails.
  bool Has(uint64_t at, uint64_t n) const { return at <= size && n <= size - at; }
  uint8_t U8(uint64_t at) const { return Has(at, 1) ? data[at] : 0; }
  uint16_t U16(uint64_t at) const { return Has(at, 2) ? uint16_t(data[at] << 8 | data[at + 1]) : 0; }
  uint32_t U32(uint64_t at) const {
    return Has(at, 4) ? uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 |
                            data[at + 3]
                      : 0;
  }
};

// A sheet size of 0 gives the texture coordinate 0 instead of an infinity or NaN.
float Ratio(float a, float b) { return b != 0 ? a / b : 0.0f; }

// Reads `count` sheets from `first`, one every `sheetSize` bytes, until one
// fails, lies past the file's end, or the renderer gives no texture.
void ReadSheets(const Bytes& file, uint64_t first, uint64_t sheetSize, uint64_t count, uint32_t format,
                uint32_t width, uint32_t height, Font& font) {
  std::vector<uint8_t> pixels;
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t at = first + k * sheetSize;
    // Stopping, rather than skipping a bad sheet, keeps the list free of gaps. Glyphs name their
    // sheet by position, so a skipped one would shift all the later sheets.
    if (!file.Has(at, sheetSize)) return;
    if (!DecodeTexture(file.data + at, size_t(sheetSize), format, width, height, pixels, nullptr, 0, 0)) return;
    const uint64_t id = UploadTexture(width, height, pixels.data());
    if (id == 0) return;
    font.sheets.push_back(id);
  }
}

// Grows but does not shrink, so a later block with a smaller last index keeps the glyphs already
// read. Resizing can move the glyphs, so take references after this call.
void Grow(Font& font, size_t last) {
  if (font.glyphs.size() < last + 1) font.glyphs.resize(last + 1);
}

}  // namespace

void ParseRfnt(const uint8_t* data, size_t size, Font& font) {
  const Bytes file{data, size};
  if (size <= 48 || file.U32(0) != 0x52464E54) return;  // "RFNT"
  const uint64_t finf = file.U16(12);
  if (file.U32(finf) != 0x46494E46) return;  // "FINF"
  font.lineFeed = int8_t(file.U8(finf + 9));
  font.alterCharIndex = file.U16(finf + 10);
  // These offsets count from the start of the file and lead straight to the fields, so the cell
  // width sits at glyphData + 0.
  const uint64_t glyphData = file.U32(finf + 16), widthData = file.U32(finf + 20), mapData = file.U32(finf + 24);
  font.height = file.U8(finf + 28);
  font.width = file.U8(finf + 29);
  font.ascent = file.U8(finf + 30);

  if (file.Has(glyphData, 24)) {
    font.cellWidth = file.U8(glyphData);
    font.cellHeight = file.U8(glyphData + 1);
    const uint64_t sheetSize = file.U32(glyphData + 4);
    const uint32_t sheetCount = file.U16(glyphData + 8), format = file.U16(glyphData + 10);
    const uint32_t perRow = file.U16(glyphData + 12), rows = file.U16(glyphData + 14);
    const uint32_t sheetW = file.U16(glyphData + 16), sheetH = file.U16(glyphData + 18);
    ReadSheets(file, file.U32(glyphData + 20), sheetSize, sheetCount, format, sheetW, sheetH, font);

    // Chains end at offset 0; an offset seen before ends them as well.
    std::set<uint64_t> seen;
    for (uint64_t block = widthData; file.Has(block, 8) && seen.insert(block).second;) {
      const uint32_t first = file.U16(block), last = file.U16(block + 2);
      if (first <= last) Grow(font, last);
      // The 32-bit counter matters: last can be 65535, and a 16-bit one would wrap and never end
      // the loop.
      for (uint32_t i = first; i <= last; ++i) {
        // Records are three bytes each: in a block starting at glyph 32, glyph 34 is at block + 8
        // + 6.
        const uint64_t at = block + 8 + 3 * uint64_t(i - first);
        if (!file.Has(at, 3)) break;
        Font::Glyph& g = font.glyphs[i];
        // Left and advance are signed, so a byte of 0xFE means -2. The width stays unsigned.
        g.left = int8_t(data[at]);
        g.glyphWidth = data[at + 1];
        g.advance = int8_t(data[at + 2]);
      }
      block = file.U32(block + 4);
      if (block == 0) break;
    }

    // Two 16-bit factors cannot overflow 32 bits. A nonzero product also proves perRow nonzero,
    // which the divisions below rely on.
    const uint32_t perSheet = perRow * rows;
    if (!font.glyphs.empty() && perSheet != 0) {
      for (size_t i = 0; i < font.glyphs.size(); ++i) {
        Font::Glyph& g = font.glyphs[i];
        // Glyphs run along rows, then down, then on to the next sheet, with one pixel between
        // cells. With 5 per row, 4 rows and 24x30 cells, glyph 27 is on sheet 1 as cell 7: column
        // 2, row 1, so x = 50 and y = 31.
        g.sheet = uint16_t(i / perSheet);
        const uint32_t n = uint32_t(i % perSheet);
        const float x = float((n % perRow) * (font.cellWidth + 1u));
        const float y = float((n / perRow) * (font.cellHeight + 1u));
        g.uvLeft = Ratio(x, float(sheetW));
        g.uvTop = Ratio(y, float(sheetH));
        // The right edge uses the glyph's own width, so the width blocks must be read before this
        // loop. The bottom edge takes the full cell height.
        g.uvRight = Ratio(x + g.glyphWidth, float(sheetW));
        g.uvBottom = Ratio(y + font.cellHeight, float(sheetH));
      }
    }
  }

  std::set<uint64_t> seen;
  for (uint64_t block = mapData; file.Has(block, 12) && seen.insert(block).second;) {
    const uint32_t first = file.U16(block), last = file.U16(block + 2), method = file.U16(block + 4);
    if (method == 0) {
      if (file.Has(block + 12, 2)) {
        const uint32_t base = file.U16(block + 12);
        // Consecutive codes get consecutive glyphs: with first 0x41 and base 10, code 0x43 gets
        // glyph 12.
        for (uint32_t c = first; c <= last; ++c) font.charMap[char16_t(c)] = uint16_t(base + (c - first));
      }
    } else if (method == 1) {
      for (uint32_t c = first; c <= last; ++c) {
        const uint64_t at = block + 12 + 2 * uint64_t(c - first);
        if (!file.Has(at, 2)) break;
        const uint16_t index = file.U16(at);
        // 0xFFFF marks a code with no glyph. Leaving it out of the map makes Find fall back to
        // alterCharIndex.
        if (index != 0xFFFF) font.charMap[char16_t(c)] = index;
      }
    } else if (method == 2) {
      const uint32_t pairs = file.U16(block + 12);
      for (uint32_t k = 0; k < pairs; ++k) {
        const uint64_t at = block + 14 + 4 * uint64_t(k);
        if (!file.Has(at, 4)) break;
        font.charMap[char16_t(file.U16(at))] = file.U16(at + 2);
      }
    }
    block = file.U32(block + 8);
    if (block == 0) break;
  }

  font.ready = !font.sheets.empty() && !font.glyphs.empty();
  // Must follow the last change to charMap and alterCharIndex, because it copies from both.
  font.IndexLowCharacters();
}

// Blocks lie end to end from byte 32, each giving its own size, instead of being chained by
// offsets as in ParseRfnt. Unknown blocks are stepped over.
void ParseFontBfn(const uint8_t* data, size_t size, Font& font) {
  const Bytes file{data, size};
  if (size <= 64 || file.U32(0) != 0x464F4E54) return;  // "FONT"
  font.alterCharIndex = 0;
  // Held back until all blocks are read, because a WID1 block may come before the GLY1 block that
  // creates its glyphs and their coordinates.
  std::vector<std::tuple<uint32_t, uint8_t, uint8_t>> widths;  // glyph, offset, width
  for (uint64_t block = 32; file.Has(block, 16);) {
    const uint32_t magic = file.U32(block);
    const uint64_t blockSize = file.U32(block + 4);
    // A size of 0 would keep the walk on the same block forever.
    if (blockSize < 8 || !file.Has(block, blockSize)) break;
    const uint64_t end = block + blockSize;
    if (magic == 0x494E4631) {  // INF1
      font.ascent = file.U8(block + 11);
      font.lineFeed = int8_t(file.U8(block + 17));
    } else if (magic == 0x474C5931) {  // GLY1
      const uint32_t first = file.U16(block + 8), last = file.U16(block + 10);
      font.cellWidth = file.U8(block + 13);
      font.cellHeight = file.U8(block + 15);
      const uint64_t sheetSize = file.U32(block + 16);
      const uint32_t format = file.U16(block + 20), perRow = file.U16(block + 22), rows = file.U16(block + 24);
      const uint32_t sheetW = file.U16(block + 26), sheetH = file.U16(block + 28);
      const uint32_t perSheet = perRow * rows;
      const size_t before = font.sheets.size();
      // Rounds up over an inclusive range: glyphs 0 to 40 at 20 per sheet give 40 / 20 + 1 = 3
      // sheets.
      if (perSheet != 0 && first <= last)
        ReadSheets(file, block + 32, sheetSize, (last - first) / perSheet + 1, format, sheetW, sheetH, font);
      Grow(font, last);
      if (perSheet != 0 && first <= last) {
        for (uint32_t i = 0; first + i <= last; ++i) {
          Font::Glyph& g = font.glyphs[first + i];
          // Sheets of a second GLY1 block come after those already loaded, hence the added count.
          g.sheet = uint16_t(before + i / perSheet);
          const uint32_t n = i % perSheet;
          // Cells touch here, without the one-pixel gap of RFNT sheets.
          const float x = float((n % perRow) * font.cellWidth), y = float((n / perRow) * font.cellHeight);
          g.uvLeft = Ratio(x, float(sheetW));
          g.uvTop = Ratio(y, float(sheetH));
          g.uvRight = Ratio(x + font.cellWidth, float(sheetW));
          g.uvBottom = Ratio(y + font.cellHeight, float(sheetH));
          // Full-cell metrics, which stand for glyphs that no WID1 block covers.
          g.left = 0;
          g.glyphWidth = font.cellWidth;
          g.advance = int8_t(font.cellWidth);
        }
      }
    } else if (magic == 0x4D415031) {  // MAP1
      const uint32_t method = file.U16(block + 8), first = file.U16(block + 10), last = file.U16(block + 12);
      // The first glyph for method 0, the number of code and glyph pairs for method 3.
      const uint32_t value = file.U16(block + 14);
      if (method == 0) {
        for (uint32_t c = first; c <= last; ++c) font.charMap[char16_t(c)] = uint16_t(value + (c - first));
      } else if (method == 2) {
        // Bounded by the block's end, not the file's, so a short table does not run on into the
        // next block.
        for (uint32_t c = first; c <= last && block + 16 + 2 * uint64_t(c - first) + 2 <= end; ++c)
          font.charMap[char16_t(c)] = file.U16(block + 16 + 2 * uint64_t(c - first));
      } else if (method == 3) {
        for (uint32_t k = 0; k < value && block + 16 + 4 * uint64_t(k) + 4 <= end; ++k)
          font.charMap[char16_t(file.U16(block + 16 + 4 * k))] = file.U16(block + 18 + 4 * k);
      }
    } else if (magic == 0x57494431) {  // WID1
      const uint32_t first = file.U16(block + 8), last = file.U16(block + 10);
      for (uint32_t i = first; i <= last && block + 12 + 2 * uint64_t(i - first) + 2 <= end; ++i) {
        const uint64_t at = block + 12 + 2 * uint64_t(i - first);
        widths.emplace_back(i, data[at], data[at + 1]);
      }
    }
    block = end;
  }

  for (const auto& [index, o, w] : widths) {
    if (index >= font.glyphs.size() || font.cellWidth == 0) continue;
    Font::Glyph& g = font.glyphs[index];
    const float du = (g.uvRight - g.uvLeft) / font.cellWidth;
    // Without a cell height the vertical extent stays as it is.
    const float dv = font.cellHeight != 0 ? (g.uvBottom - g.uvTop) * 0.5f / font.cellHeight : 0.0f;
    // Must run before uvLeft moves, as both edges are measured from the cell's left side. With a
    // 24-pixel cell, offset 3 and width 10, the glyph spans pixels 3 to 13. The sum is capped at
    // the cell width.
    g.uvRight = g.uvLeft + du * float(std::min<int>(o + w, font.cellWidth));
    g.uvLeft += du * o;
    // Trims half a pixel from the top and the bottom.
    g.uvTop += dv;
    g.uvBottom -= dv;
    g.left = 1;
    g.glyphWidth = w;
    // Width 10 advances 12, and the cap of 127 is the most an int8_t holds. Widths under 3 advance
    // by the offset, but at least 8.
    g.advance = int8_t(w >= 3 ? std::min(w + 2, 127) : std::max<int>(o, 8));
  }

  font.height = font.cellHeight;
  font.width = font.cellWidth;
  if (font.lineFeed == 0) font.lineFeed = int8_t(font.cellHeight);
  font.ready = !font.sheets.empty() && !font.glyphs.empty() && !font.charMap.empty();
  font.IndexLowCharacters();
}

// Returns null when the index, fallback included, lies outside the glyph list. The pointer is
// valid only until glyphs is resized.
const Font::Glyph* Font::Find(char16_t c) const {
  uint32_t index;
  if (c < 256 && lowIndexed_) {
    index = lowIndex_[c];
  } else {
    const auto it = charMap.find(c);
    index = it != charMap.end() ? it->second : alterCharIndex;
  }
  return index < glyphs.size() ? &glyphs[index] : nullptr;
}

void Font::IndexLowCharacters() {
  for (uint32_t c = 0; c < 256; ++c) {
    const auto it = charMap.find(char16_t(c));
    // The fallback is stored in the table itself, so Find needs no second check for low codes.
    lowIndex_[c] = it != charMap.end() ? it->second : alterCharIndex;
  }
  lowIndexed_ = true;
}

bool FontReady(const Font* font) { return font && font->ready; }

// The result is not null even when loading fails, so callers must test it with FontReady before
// drawing.
std::shared_ptr<Font> LoadFont(const std::string& name) {
  {
    std::lock_guard lock(g_cacheMutex);
    if (auto it = g_fonts.find(name); it != g_fonts.end()) return it->second;
  }
  auto font = std::make_shared<Font>();
  const bool bfn = name.size() > 4 && name.compare(name.size() - 4, 4, ".bfn") == 0;
  std::vector<uint8_t> file;
  if (ReadDiscFile((bfn ? "/font/" : "/US/EngUS/Font/") + name, file)) {
    if (bfn)
      ParseFontBfn(file.data(), file.size(), *font);
    else
      ParseRfnt(file.data(), file.size(), *font);
  }
  if (!font->ready)
    std::fprintf(stderr, "[runtime] %s: could not load the game font %s\n", bfn ? "startup" : "netplay ui",
                 name.c_str());
  std::lock_guard lock(g_cacheMutex);
  g_fonts[name] = font;
  return font;
}

}  // namespace GameLayout
