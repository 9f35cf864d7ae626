// The fixed functions every GX shader calls: byte-order and unaligned readers
// over storage buffers of 32-bit words, the vertex attribute fetchers, and the
// TEV arithmetic of the console's 8-bit combiner.
#include "halden/gfx/wgsl_preamble.h"

#include <string>

#include <fmt/format.h>

namespace halden::gx {
namespace {

// The le flag describes the stored data, so little-endian values pass through and only big-endian
// ones are swapped: 0x11223344 becomes 0x44332211. bswap16 needs its input within 16 bits, because
// higher bits would survive the right shift by 8; the extraction in load_u16 guarantees that.
constexpr const char* kByteOrder = R"(fn bswap32(v: u32, le: bool) -> u32 {
    if (le) { return v; }
    return ((v & 0x000000FFu) << 24u) | ((v & 0x0000FF00u) << 8u) | ((v & 0x00FF0000u) >> 8u) | ((v & 0xFF000000u) >> 24u);
}
fn bswap16(v: u32, le: bool) -> u32 {
    if (le) { return v; }
    return ((v & 0xFFu) << 8u) | (v >> 8u);
}
)";

// Readers and fetchers over one buffer. "$" follows every function name that
// reads a buffer, "%P" stands for the buffer parameter and "%A" for the
// argument passing it on.
constexpr const char* kReaders = R"(fn load_u8$(%Pbyte_off: u32) -> u32 {
    return (load_word$(%A(byte_off >> 2u)) >> ((byte_off & 3u) * 8u)) & 0xFFu;
}
fn load_u32_raw$(%Pbyte_off: u32) -> u32 {
    let idx = byte_off >> 2u;
    let shift = (byte_off & 3u) * 8u;
    let w0 = load_word$(%Aidx);
    if (shift == 0u) { return w0; }
    return (w0 >> shift) | (load_word$(%Aidx + 1u) << (32u - shift));
}
fn load_u16$(%Pbyte_off: u32, le: bool) -> u32 {
    let idx = byte_off >> 2u;
    let sub = byte_off & 3u;
    let w0 = load_word$(%Aidx);
    var v: u32;
    if (sub <= 2u) {
        v = extractBits(w0, sub * 8u, 16u);
    } else {
        v = (w0 >> 24u) | ((load_word$(%Aidx + 1u) & 0xFFu) << 8u);
    }
    return bswap16(v, le);
}
fn load_u24_raw$(%Pbyte_off: u32) -> u32 {
    let idx = byte_off >> 2u;
    let sub = byte_off & 3u;
    let w0 = load_word$(%Aidx);
    if (sub <= 1u) { return extractBits(w0, sub * 8u, 24u); }
    let shift = sub * 8u;
    return ((w0 >> shift) | (load_word$(%Aidx + 1u) << (32u - shift))) & 0x00FFFFFFu;
}
fn load_u24$(%Pbyte_off: u32, le: bool) -> u32 {
    let r = load_u24_raw$(%Abyte_off);
    if (le) { return r; }
    return ((r & 0xFFu) << 16u) | (r & 0xFF00u) | ((r >> 16u) & 0xFFu);
}
fn load_u32$(%Pbyte_off: u32, le: bool) -> u32 {
    return bswap32(load_u32_raw$(%Abyte_off), le);
}
fn load_f32$(%Pbyte_off: u32, le: bool) -> f32 {
    return bitcast<f32>(load_u32$(%Abyte_off, le));
}
fn raw_fetch_u8_1$(%Pbyte_off: u32) -> u32 {
    return load_u8$(%Abyte_off);
}
fn raw_fetch_u8_2$(%Pbyte_off: u32) -> vec2u {
    if ((byte_off & 3u) <= 2u) {
        let v = extractBits(load_word$(%A(byte_off >> 2u)), (byte_off & 3u) * 8u, 16u);
        return vec2u(v & 0xFFu, v >> 8u);
    }
    return vec2u(load_u8$(%Abyte_off), load_u8$(%Abyte_off + 1u));
}
fn raw_fetch_u8_3$(%Pbyte_off: u32) -> vec3u {
    let v = load_u24_raw$(%Abyte_off);
    return vec3u(v & 0xFFu, (v >> 8u) & 0xFFu, v >> 16u);
}
fn raw_fetch_u8_4$(%Pbyte_off: u32) -> vec4u {
    let v = load_u32_raw$(%Abyte_off);
    return vec4u(v & 0xFFu, (v >> 8u) & 0xFFu, (v >> 16u) & 0xFFu, v >> 24u);
}
)";

// "f32" or "vec3f" and so on, for 1 to 4 components of scalar type f, i or u.
std::string vec(int n, const char* scalar) {
  // WGSL has no one-component vector, so a single component has to be the plain scalar type.
  if (n == 1) return fmt::format("{}32", scalar);
  return fmt::format("vec{}{}", n, scalar);
}

// raw_fetch_u16/f32 and the scaled fetchers, generated for 1 to 4 components.
std::string component_fetchers() {
  // The text made here still holds the "$", "%P" and "%A" marks, which buffer_functions replaces
  // later. They pass through fmt untouched because it reacts to braces alone, which is why the
  // braces of the WGSL bodies are doubled.
  std::string out;
  for (int n = 1; n <= 4; ++n) {
    std::string u16, f32;
    for (int i = 0; i < n; ++i) {
      // Builds the argument list one component at a time, two bytes apart here and four for
      // floats. For n = 3 the offsets are 0, 2 and 4, and each load swaps its own component, so
      // byte order never disturbs component order.
      u16 += fmt::format("{}load_u16$(%Abyte_off + {}u, le)", i ? ", " : "", 2 * i);
      f32 += fmt::format("{}load_f32$(%Abyte_off + {}u, le)", i ? ", " : "", 4 * i);
    }
    const std::string vu = vec(n, "u"), vf = vec(n, "f"), vi = vec(n, "i");
    out += fmt::format("fn raw_fetch_u16_{0}$(%Pbyte_off: u32, le: bool) -> {1} {{\n    return {1}({2});\n}}\n", n,
                       vu, u16);
    out += fmt::format("fn raw_fetch_f32_{0}$(%Pbyte_off: u32, le: bool) -> {1} {{\n    return {1}({2});\n}}\n", n,
                       vf, f32);
    // WGSL wants the shift amount to have as many components as the shifted value, so it is "24u"
    // for a scalar but "vec3u(24u)" for three components.
    auto sh = [&](int bits) { return n == 1 ? fmt::format("{}u", bits) : fmt::format("{}({}u)", vu, bits); };
    // Fixed-point values are divided by 2^frac: a raw 64 with frac 6 gives 1.0. Single bytes have
    // no byte order, so le goes unused here and just keeps the parameter list equal to that of the
    // 16-bit fetchers.
    out += fmt::format(
        "fn fetch_u8_{0}$(%Pbyte_off: u32, frac: u32, le: bool) -> {1} {{\n"
        "    return {1}(raw_fetch_u8_{0}$(%Abyte_off)) / f32(1u << frac);\n}}\n",
        n, vf);
    // Sign extension: the byte moves to the top of the word, is reinterpreted as signed, and the
    // arithmetic right shift copies its sign bit down. 0xC0 becomes -64, which is -1.0 with frac
    // 6. Without the bitcast the right shift would fill with zeros and yield 192.
    out += fmt::format(
        "fn fetch_s8_{0}$(%Pbyte_off: u32, frac: u32, le: bool) -> {1} {{\n"
        "    return {1}(bitcast<{2}>(raw_fetch_u8_{0}$(%Abyte_off) << {3}) >> {3}) / f32(1u << frac);\n}}\n",
        n, vf, vi, sh(24));
    out += fmt::format(
        "fn fetch_u16_{0}$(%Pbyte_off: u32, frac: u32, le: bool) -> {1} {{\n"
        "    return {1}(raw_fetch_u16_{0}$(%Abyte_off, le)) / f32(1u << frac);\n}}\n",
        n, vf);
    // Same sign extension with a shift of 16, applied after the byte swap so that the true sign
    // bit ends up on top.
    out += fmt::format(
        "fn fetch_s16_{0}$(%Pbyte_off: u32, frac: u32, le: bool) -> {1} {{\n"
        "    return {1}(bitcast<{2}>(raw_fetch_u16_{0}$(%Abyte_off, le) << {3}) >> {3}) / f32(1u << frac);\n}}\n",
        n, vf, vi, sh(16));
    // Floats carry their own exponent, so this fetcher takes no frac.
    out += fmt::format(
        "fn fetch_f32_{0}$(%Pbyte_off: u32, le: bool) -> {1} {{\n"
        "    return raw_fetch_f32_{0}$(%Abyte_off, le);\n}}\n",
        n, vf);
  }
  return out;
}

// Each channel is divided by its own largest value, so full intensity is 1.0 whatever the bit
// width: a 5-bit 31 and a 6-bit 63 both give 1.0. Formats without alpha return 1.0 for it, and
// rgbx8 reads four bytes but drops the last. The formats made of whole bytes ignore le. rgba6
// relies on load_u24 placing the first byte of big-endian data in bits 16 to 23, so that red is in
// the top six bits.
constexpr const char* kColorFetchers = R"(fn fetch_rgb565$(%Pbyte_off: u32, le: bool) -> vec4f {
    let v = load_u16$(%Abyte_off, le);
    return vec4f(f32((v >> 11u) & 31u) / 31.0, f32((v >> 5u) & 63u) / 63.0, f32(v & 31u) / 31.0, 1.0);
}
fn fetch_rgb8$(%Pbyte_off: u32, le: bool) -> vec4f {
    return vec4f(vec3f(raw_fetch_u8_3$(%Abyte_off)) / 255.0, 1.0);
}
fn fetch_rgbx8$(%Pbyte_off: u32, le: bool) -> vec4f {
    return vec4f(vec3f(raw_fetch_u8_4$(%Abyte_off).xyz) / 255.0, 1.0);
}
fn fetch_rgba4$(%Pbyte_off: u32, le: bool) -> vec4f {
    let v = load_u16$(%Abyte_off, le);
    return vec4f(f32((v >> 12u) & 15u), f32((v >> 8u) & 15u), f32((v >> 4u) & 15u), f32(v & 15u)) / 15.0;
}
fn fetch_rgba6$(%Pbyte_off: u32, le: bool) -> vec4f {
    let v = load_u24$(%Abyte_off, le);
    return vec4f(f32((v >> 18u) & 63u), f32((v >> 12u) & 63u), f32((v >> 6u) & 63u), f32(v & 63u)) / 63.0;
}
fn fetch_rgba8$(%Pbyte_off: u32, le: bool) -> vec4f {
    return vec4f(raw_fetch_u8_4$(%Abyte_off)) / 255.0;
}
)";

// Values are in units of 1/255. The wrap rounds to whole units first so that
// a value a float division left a hair below an integer wraps like it.
constexpr const char* kTev = R"(fn tev_overflow_f32(x: f32) -> f32 {
    let byte_space = round(x * 255.0);
    return (byte_space - floor(byte_space / 256.0) * 256.0) / 255.0;
}
fn tev_overflow_vec3f(x: vec3f) -> vec3f {
    let byte_space = round(x * 255.0);
    return (byte_space - floor(byte_space / 256.0) * 256.0) / 255.0;
}
fn tev_overflow_vec4f(x: vec4f) -> vec4f {
    let byte_space = round(x * 255.0);
    return (byte_space - floor(byte_space / 256.0) * 256.0) / 255.0;
}
fn tev_s24_fixed_vec2i(v: vec2i) -> vec2i {
    return (v << vec2u(8u)) >> vec2u(8u);
}
fn tev_byte_f32(v: f32) -> i32 {
    return i32(round(v * 255.0));
}
fn tev_byte_vec3f(v: vec3f) -> vec3i {
    return vec3i(round(v * 255.0));
}
fn tev_regular_i32(a: i32, b: i32, c: i32, d: i32, bias: i32, scale: u32, is_sub: bool) -> i32 {
    var d_part = d + bias;
    var lerp_part = (a << 8u) + (b - a) * (c + (c >> 7u));
    if (scale == 1u) {
        d_part = d_part << 1u;
        lerp_part = lerp_part << 1u;
    } else if (scale == 2u) {
        d_part = d_part << 2u;
        lerp_part = lerp_part << 2u;
    }
    if (scale != 3u) {
        lerp_part = lerp_part + select(128, 127, is_sub);
    }
    let lerp = lerp_part >> 8u;
    var result = select(d_part + lerp, d_part - lerp, is_sub);
    if (scale == 3u) {
        result = result >> 1u;
    }
    return result;
}
fn tev_regular_f32(a: f32, b: f32, c: f32, d: f32, bias: i32, scale: u32, is_sub: bool) -> f32 {
    return f32(tev_regular_i32(tev_byte_f32(a), tev_byte_f32(b), tev_byte_f32(c), tev_byte_f32(d), bias, scale, is_sub)) / 255.0;
}
fn tev_regular_vec3f(a: vec3f, b: vec3f, c: vec3f, d: vec3f, bias: i32, scale: u32, is_sub: bool) -> vec3f {
    let ai = tev_byte_vec3f(a);
    let bi = tev_byte_vec3f(b);
    let ci = tev_byte_vec3f(c);
    let di = tev_byte_vec3f(d);
    return vec3f(f32(tev_regular_i32(ai.x, bi.x, ci.x, di.x, bias, scale, is_sub)),
                 f32(tev_regular_i32(ai.y, bi.y, ci.y, di.y, bias, scale, is_sub)),
                 f32(tev_regular_i32(ai.z, bi.z, ci.z, di.z, bias, scale, is_sub))) / 255.0;
}
)";

// Continues after the inserted text, so a replacement is never searched again. The pattern must
// not be empty: find would then match at every position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

// Makes one complete set of readers and fetchers for one buffer. A nonempty param or arg has to
// end in ", " because the marks sit directly before the next parameter or argument:
// "load_u8$(%Pbyte_off: u32)" turns into "load_u8_vbuf(byte_off: u32)" or "load_u8(p: ptr<storage,
// array<u32>>, byte_off: u32)".
std::string buffer_functions(std::string_view suffix, std::string_view param, std::string_view arg) {
  std::string s = std::string(kReaders) + component_fetchers() + kColorFetchers;
  // The suffix also lands on the load_word calls inside the readers, so it must match the names
  // wgsl_load_word produces.
  replace_all(s, "$", suffix);
  replace_all(s, "%P", param);
  replace_all(s, "%A", arg);
  return s;
}

// The byte-order and TEV functions read no buffer and are added once; WGSL rejects a second
// declaration of the same name, which is also why the two per-buffer sets need different suffixes.
std::string make_preamble(bool pointerParameters) {
  std::string s = kByteOrder;
  if (pointerParameters) {
    s += buffer_functions("", "p: ptr<storage, array<u32>>, ", "p, ");
  } else {
    s += buffer_functions("_vbuf", "", "");
    s += buffer_functions("_abuf", "", "");
  }
  s += kTev;
  return s;
}

}  // namespace

// The first call builds both variants, whichever one is asked for. Being function statics, they
// are initialised once even with several threads, and the returned reference stays valid.
const std::string& wgsl_preamble_functions(bool pointerParameters) {
  static const std::string withPointers = make_preamble(true);
  static const std::string perBuffer = make_preamble(false);
  return pointerParameters ? withPointers : perBuffer;
}

// In the lambda, head ends inside the open parameter list, array is the expression that is
// indexed, and length is the pointer arrayLength expects.
std::string wgsl_load_word(bool pointerParameters, bool safe) {
  auto one = [&](std::string_view head, std::string_view array, std::string_view length) {
    // The bound matters for unaligned reads, which also fetch word idx + 1: in a buffer of 4
    // words, a 32-bit read at byte 13 asks for word 4 and gets 0 for it.
    if (safe)
      return fmt::format(
          "fn {}word_idx: u32) -> u32 {{\n    if (word_idx < arrayLength({})) {{ return {}[word_idx]; }}\n"
          "    return 0u;\n}}\n",
          head, length, array);
    return fmt::format("fn {}word_idx: u32) -> u32 {{\n    return {}[word_idx];\n}}\n", head, array);
  };
  // Indexing binds tighter than dereferencing in WGSL, hence the parentheses in "(*p)".
  if (pointerParameters) return one("load_word(p: ptr<storage, array<u32>>, ", "(*p)", "p");
  return one("load_word_vbuf(", "vbuf", "&vbuf") + one("load_word_abuf(", "abuf", "&abuf");
}

}  // namespace halden::gx
