// The GX API enumerations the decoder and its logs use, with the SDK's values.
#pragma once
#include <cstdint>
#include <string>

#include <fmt/format.h>

// Gives the GX enumerations fixed 32-bit values and lets five of them go straight into fmt format
// strings. An argument of such a type reaches the fmt::formatter specialisation made by the macro
// at the end, which calls the matching format_as overload and formats the returned string.
// GXPrimitive has neither an overload nor a formatter.
enum GXAttr : std::uint32_t {
  GX_VA_PNMTXIDX = 0,
  GX_VA_TEX0MTXIDX = 1,
  GX_VA_TEX1MTXIDX = 2,
  GX_VA_TEX2MTXIDX = 3,
  GX_VA_TEX3MTXIDX = 4,
  GX_VA_TEX4MTXIDX = 5,
  GX_VA_TEX5MTXIDX = 6,
  GX_VA_TEX6MTXIDX = 7,
  GX_VA_TEX7MTXIDX = 8,
  GX_VA_POS = 9,
  GX_VA_NRM = 10,
  GX_VA_CLR0 = 11,
  GX_VA_CLR1 = 12,
  GX_VA_TEX0 = 13,
  GX_VA_TEX1 = 14,
  GX_VA_TEX2 = 15,
  GX_VA_TEX3 = 16,
  GX_VA_TEX4 = 17,
  GX_VA_TEX5 = 18,
  GX_VA_TEX6 = 19,
  GX_VA_TEX7 = 20,
  GX_POS_MTX_ARRAY = 21,
  GX_NRM_MTX_ARRAY = 22,
  GX_TEX_MTX_ARRAY = 23,
  GX_LIGHT_ARRAY = 24,
  GX_VA_NBT = 25,
  GX_VA_MAX_ATTR = 26,
  GX_VA_NULL = 0xFF,
};

enum GXAttrType : std::uint32_t { GX_NONE = 0, GX_DIRECT = 1, GX_INDEX8 = 2, GX_INDEX16 = 3 };

// Values repeat because their meaning depends on the attribute: 1 is GX_POS_XYZ, GX_NRM_NBT,
// GX_CLR_RGBA or GX_TEX_ST. Code needs the attribute to tell them apart, and a switch cannot list
// two names of one value.
enum GXCompCnt : std::uint32_t {
  GX_POS_XY = 0,
  GX_POS_XYZ = 1,
  GX_NRM_XYZ = 0,
  GX_NRM_NBT = 1,
  GX_NRM_NBT3 = 2,
  GX_CLR_RGB = 0,
  GX_CLR_RGBA = 1,
  GX_TEX_S = 0,
  GX_TEX_ST = 1,
};

// Two overlapping sets, one for numbers and one for colours: 4 is GX_F32 for a position but
// GX_RGBA6 for a colour.
enum GXCompType : std::uint32_t {
  GX_U8 = 0,
  GX_S8 = 1,
  GX_U16 = 2,
  GX_S16 = 3,
  GX_F32 = 4,
  GX_RGB565 = 0,
  GX_RGB8 = 1,
  GX_RGBX8 = 2,
  GX_RGBA4 = 3,
  GX_RGBA6 = 4,
  GX_RGBA8 = 5,
};

enum GXPrimitive : std::uint32_t {
  GX_QUADS = 0x80,
  GX_TRIANGLES = 0x90,
  GX_TRIANGLESTRIP = 0x98,
  GX_TRIANGLEFAN = 0xA0,
  GX_LINES = 0xA8,
  GX_LINESTRIP = 0xB0,
  GX_POINTS = 0xB8,
};

enum GXChannelID : std::uint32_t {
  GX_COLOR0 = 0,
  GX_COLOR1 = 1,
  GX_ALPHA0 = 2,
  GX_ALPHA1 = 3,
  GX_COLOR0A0 = 4,
  GX_COLOR1A1 = 5,
  GX_COLOR_ZERO = 6,
  GX_ALPHA_BUMP = 7,
  GX_ALPHA_BUMPN = 8,
  GX_COLOR_NULL = 0xFF,
};

// Names for log text; values outside the tables print as "GXAttr(26)" and so on.
std::string format_as(GXAttr v);
std::string format_as(GXAttrType v);
std::string format_as(GXCompType v);
std::string format_as(GXCompCnt v);
std::string format_as(GXChannelID v);  // with the shader generator

// Inheriting the string formatter brings its parse(), so width and alignment such as {:>12} work
// on the names. Use it at global scope, because it specialises a template of namespace fmt.
#define HALDEN_GX_ENUM_FORMATTER(T)                                   \
  template <>                                                         \
  struct fmt::formatter<T> : fmt::formatter<std::string> {            \
    template <typename Ctx>                                           \
    auto format(T v, Ctx& ctx) const {                                \
      return fmt::formatter<std::string>::format(format_as(v), ctx);  \
    }                                                                 \
  };
HALDEN_GX_ENUM_FORMATTER(GXAttr)
HALDEN_GX_ENUM_FORMATTER(GXAttrType)
HALDEN_GX_ENUM_FORMATTER(GXCompType)
HALDEN_GX_ENUM_FORMATTER(GXCompCnt)
HALDEN_GX_ENUM_FORMATTER(GXChannelID)
#undef HALDEN_GX_ENUM_FORMATTER
