/*
 * Builds the WGSL text for one ShaderConfig and hands it to WebGPU as a shader module. A Generator
 * walks the config and appends to separate text pieces, because uniforms, varyings and the
 * statements of both stages are found together; run then joins the pieces in the order WGSL needs.
 * The order of the calls in run also fixes the order of the uniform members and varying locations,
 * so code that fills the uniform buffer must follow it. Debug rewriting is applied to the finished
 * text. Most unsupported state ends in Log.fatal.
 */
#include "halden/gfx/shader_gen.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <xxhash.h>

#include "halden/gfx/shader_info.h"
#include "halden/gfx/wgsl_preamble.h"
#include "halden/halden.h"
#include "halden/log.h"
#include "halden/webgpu/device_globals.h"

namespace halden::gx {
namespace {

const Module Log{"halden::gfx::gx"};

// Chooses how generated code passes a buffer to its readers: as a pointer, or by calling a
// function made for that buffer. It starts false, so shaders generated before the probe use the
// second form.
std::atomic<bool> g_pointerParameters{false};

// The variable's presence counts, not its value, so FOG_FLIP=0 also turns this on. It is read
// once, and later changes to the environment have no effect.
bool fog_flip() {
  static const bool on = std::getenv("FOG_FLIP") != nullptr;
  return on;
}
bool no_fog() {
  static const bool on = std::getenv("NO_FOG") != nullptr;
  return on;
}

// Indexed by a TEV operation's outReg: 0 is prev, the register that also carries the final color,
// and 1 to 3 are tevreg0 to tevreg2.
constexpr const char* kRegName[4] = {"prev", "tevreg0", "tevreg1", "tevreg2"};
// WGSL's mat3x4f is three columns of four. Multiplying as vector * matrix dots the vector with
// each column, so each vec4f here acts as one row of a 3x4 transform and the result is a vec3f.
constexpr const char* kIdentityMtx =
    "mat3x4f(vec4f(1.0, 0.0, 0.0, 0.0), vec4f(0.0, 1.0, 0.0, 0.0), vec4f(0.0, 0.0, 1.0, 0.0))";

// A selector above 3 yields '?', which is no WGSL swizzle, so the shader fails to compile instead
// of reading a wrong channel.
char swap_char(u32 sel) { return sel < 4 ? "rgba"[sel] : '?'; }

class Generator {
 public:
  Generator(const ShaderConfig& c, const ShaderTarget& t) : c_(c), t_(t), info_(build_shader_info(c)) {}

  std::string run();

 private:
  // The order here is not the output order, which run decides. kPieces must stay last because it
  // sizes p_.
  enum Piece { kUniform, kTextures, kVaryings, kVsParams, kVsBody2, kFsCompute, kFsDecl, kVsBody1, kModule,
               kFsReturnType, kFsTail, kPieces };

  // Config and target are held by reference, so both have to outlive the Generator; generate_wgsl
  // keeps it on the stack for that one call.
  const ShaderConfig& c_;
  const ShaderTarget& t_;
  ShaderInfo info_;
  std::string p_[kPieces];
  // One counter serves color channels and texture coordinates. run visits the colors first, so
  // with one color and two coordinates they get locations 0, 1 and 2.
  u32 nextLocation_ = 0;
  // Set once tex{n}_fixed_uv has been declared, since WGSL rejects a second let of the same name
  // in one scope.
  bool fixedDeclared_[8]{};
  // The TEV stage whose texture supplies depth, or -1. run sets it before indirect_and_samples,
  // which must sample for that stage even when no TEV argument reads the texture.
  std::int32_t ztexStage_ = -1;

  // Starts a new indented line in the piece and formats into it. The text is an fmt format string,
  // so a literal WGSL brace has to be doubled; text appended straight to p_ is not formatted and
  // uses single braces.
  template <typename... A>
  void add(Piece piece, fmt::format_string<A...> f, A&&... a) {
    p_[piece] += "\n    ";
    fmt::format_to(std::back_inserter(p_[piece]), f, std::forward<A>(a)...);
  }

  // 0 is ordinary triangles, 1 separate lines, 2 a line strip and 3 points. Lines and points are
  // drawn as one four-corner quad per instance.
  u32 prim() const { return c_.flags & 3; }
  bool has(u32 attr) const { return c_.attrs[attr].attrType != GX_NONE; }
  u32 stages() const { return std::min<u32>(c_.numTevStages, 16); }

  // Opening of a reader call up to its first argument after the buffer.
  std::string rd(std::string_view name, std::string_view buf) const {
    // For "fetch_u8_2" on vbuf this is "fetch_u8_2(&vbuf, " or "fetch_u8_2_vbuf(". The caller adds
    // the remaining arguments and the closing parenthesis.
    return t_.pointerParameters ? fmt::format("{}(&{}, ", name, buf) : fmt::format("{}_{}(", name, buf);
  }
  // Array 5 becomes array_start[1][1], the second lane of the second vec4u.
  static std::string array_start(u32 array) {
    return fmt::format("ubuf.array_start[{}][{}]", array >> 2, array & 3);
  }

  // Vertex side.
  std::string vtx_attr(u32 attr) const;
  std::string attr_load(u32 attr, std::string_view v) const;
  std::string fetch_attr(const AttrConfig& a, std::string_view buf, std::string_view off, bool le, u32 count) const;
  std::string fetch_scalar_components(std::string_view name, u32 size, u32 n, std::string_view buf,
                                      std::string_view off, std::string_view tail) const;
  std::string fetch_color_attr(const AttrConfig& a, std::string_view buf, std::string_view off, bool le) const;
  std::string normal_group_load(u32 which, std::string_view v) const;
  std::string vertex_offset(u32 attr, std::string_view v) const;
  std::string vertex_index() const { return prim() ? "in_vidx" : "vidx"; }
  void vertex_position();
  void texcoord(u32 n);
  std::string lighting_func(const ColorChannelConfig& cc, u32 channel, bool alpha) const;
  std::string vertex_color(u32 channel) const;
  void color_channel(u32 channel);

  // Fragment side.
  bool texture_usable(u32 s) const;
  std::string color_arg_reg(u32 arg, u32 s) const;
  std::string alpha_arg_reg(u32 arg, u32 s) const;
  std::string alpha_bump_sel(u32 s) const;
  static std::string tev_op(u32 op, u32 bias, u32 scale, const std::string& a, const std::string& b,
                            const std::string& cc, const std::string& d, std::string_view zero,
                            std::string_view type);
  void tev_stages();
  void tev_registers();
  std::string fixed_tex_coord(u32 n);
  void apply_ind_mtx_shift(u32 s, u32 k);
  void indirect_and_samples();
  void ztex_and_fog();
  void alpha_test();
  void fragment_output();
};

// Names the local that vertex_position declares for the attribute, or a constant to use when the
// vertex lacks it. Position and the texture matrix indices have no substitute, so asking for them
// when absent is fatal.
std::string Generator::vtx_attr(u32 attr) const {
  if (attr > GX_VA_TEX7) {
    if (has(attr)) Log.fatal("unhandled vtx attr {}", GXAttr(attr));
    Log.fatal("unmapped vtx attr {}", GXAttr(attr));
  }
  const bool present = has(attr);
  if (attr == GX_VA_PNMTXIDX) return present ? "in_pnmtxidx" : "ubuf.current_pnmtx";
  if (attr <= GX_VA_TEX7MTXIDX) {
    if (!present) Log.fatal("unmapped vtx attr {}", GXAttr(attr));
    return fmt::format("in_texmtxidx{}", attr - GX_VA_TEX0MTXIDX);
  }
  if (attr == GX_VA_POS) {
    if (!present) Log.fatal("unmapped vtx attr {}", GXAttr(attr));
    return "in_pos";
  }
  if (attr == GX_VA_NRM) return present ? "in_nrm" : "vec3f(1.0, 0.0, 0.0)";
  if (attr <= GX_VA_CLR1) return present ? fmt::format("in_clr{}", attr - GX_VA_CLR0) : "vec4f(1.0)";
  return present ? fmt::format("in_tex{}_uv", attr - GX_VA_TEX0) : "vec2f(0.0, 0.0)";
}

// Builds a byte offset such as "ubuf.vtx_start + vidx * 20u + 12u". It has no outer parentheses,
// so a caller may add to it but must wrap it before multiplying.
std::string Generator::vertex_offset(u32 attr, std::string_view v) const {
  return fmt::format("ubuf.vtx_start + {} * {}u + {}u", v, c_.vertexSize, c_.attrs[attr].offset);
}

// Spells a vector as separate one-component reads: three 2-byte values become vec3f of reads at
// off + 0u, off + 2u and off + 4u. The tail carries the arguments that follow the offset, the same
// for each component.
std::string Generator::fetch_scalar_components(std::string_view name, u32 size, u32 n, std::string_view buf,
                                               std::string_view off, std::string_view tail) const {
  std::string parts;
  for (u32 i = 0; i < n; ++i)
    parts += fmt::format("{}{}({}) + {}u{})", i ? ", " : "", rd(fmt::format("{}_1", name), buf), off, i * size, tail);
  return fmt::format("vec{}f({})", n, parts);
}

// A nonzero count replaces the attribute's own, which lets a nine-component normal be read three
// components at a time.
std::string Generator::fetch_attr(const AttrConfig& a, std::string_view buf, std::string_view off, bool le,
                                  u32 count) const {
  const u32 n = count ? count : a.count;
  const char* e = le ? "true" : "false";
  static constexpr const char* kNames[4] = {"fetch_u8", "fetch_s8", "fetch_u16", "fetch_s16"};
  static constexpr u32 kSizes[4] = {1, 1, 2, 2};
  // With safeVertexFetch, vectors of two to four components are read one at a time; a single
  // component goes through the ordinary reader either way.
  const bool split = t_.safeVertexFetch && n >= 2 && n <= 4;
  if (a.compType <= 3) {
    if (split)
      return fetch_scalar_components(kNames[a.compType], kSizes[a.compType], n, buf, off,
                                     fmt::format(", {}, {}", a.frac, e));
    return fmt::format("{}{}, {}, {})", rd(fmt::format("{}_{}", kNames[a.compType], n), buf), off, a.frac, e);
  }
  if (a.compType == 4) {
    if (split) return fetch_scalar_components("fetch_f32", 4, n, buf, off, fmt::format(", {}", e));
    return fmt::format("{}{}, {})", rd(fmt::format("fetch_f32_{}", n), buf), off, e);
  }
  // Type 5 is one 32-bit word of four bytes, each mapped from 0..255 to 0..1. The component count,
  // fraction and byte order are not used.
  if (a.compType == 5) return fmt::format("unpack4x8unorm({}{}))", rd("load_u32_raw", buf), off);
  Log.fatal("fetch_attr: Unimplemented {}", GXCompType(a.compType));
}

// compType is numbered differently for colors: 0 here is a 565 word, while in fetch_attr it is an
// unsigned byte. Color attributes therefore must not go through fetch_attr.
std::string Generator::fetch_color_attr(const AttrConfig& a, std::string_view buf, std::string_view off,
                                        bool le) const {
  static constexpr const char* kNames[6] = {"fetch_rgb565", "fetch_rgb8", "fetch_rgbx8",
                                            "fetch_rgba4",  "fetch_rgba6", "fetch_rgba8"};
  if (a.compType > 5) Log.fatal("fetch_color_attr: Unimplemented {}", GXCompType(a.compType));
  return fmt::format("{}{}, {})", rd(kNames[a.compType], buf), off, le ? "true" : "false");
}

// Returns an expression that loads the attribute for vertex v. Direct data is read from vbuf in
// place; indexed data takes an index from vbuf and then reads abuf at array start + index *
// stride. An absent attribute falls back to vtx_attr's constant, or is fatal there.
std::string Generator::attr_load(u32 attr, std::string_view v) const {
  if (!has(attr)) return vtx_attr(attr);
  if (attr > GX_VA_TEX7) Log.fatal("attr_load: Unimplemented {}", GXAttr(attr));
  const AttrConfig& a = c_.attrs[attr];
  const std::string off = vertex_offset(attr, v);
  std::string buf = "vbuf", addr = off;
  bool le = false;
  // Arrays are numbered from the position: 0 position, 1 normal, 2 and 3 the colors, then the
  // texture coordinates, twelve in all. The littleEndian setting describes the array's contents; a
  // 16-bit index in the vertex is read with false regardless, and so is direct data.
  if (a.attrType == GX_INDEX8 || a.attrType == GX_INDEX16) {
    const u32 array = attr >= GX_VA_POS ? attr - GX_VA_POS : 0;
    if (a.attrType == GX_INDEX8)
      addr = fmt::format("{} + {}{}) * {}u", array_start(array), rd("raw_fetch_u8_1", "vbuf"), off, a.stride);
    else
      addr = fmt::format("{} + {}{}, false) * {}u", array_start(array), rd("raw_fetch_u16_1", "vbuf"), off,
                         a.stride);
    buf = "abuf";
    le = a.littleEndian != 0;
  }
  // The byte counts matrix rows, three to a matrix, so 6 selects matrix 2. Texture matrix indices
  // on the next line stay in rows, and texcoord divides them by 3 where they are used.
  if (attr == GX_VA_PNMTXIDX) return fmt::format("({}{}) / 3u)", rd("raw_fetch_u8_1", buf), addr);
  if (attr <= GX_VA_TEX7MTXIDX) return fmt::format("{}{})", rd("raw_fetch_u8_1", buf), addr);
  if (attr == GX_VA_POS) {
    std::string f = fetch_attr(a, buf, addr, le, 0);
    return a.count == 2 ? fmt::format("vec3f({}, 0.0)", f) : f;
  }
  // A nine-component normal holds three vectors, and this loads the first; texcoord gets the other
  // two through normal_group_load.
  if (attr == GX_VA_NRM) return fetch_attr(a, buf, addr, le, a.count == 9 ? 3 : 0);
  if (attr <= GX_VA_CLR1) return fetch_color_attr(a, buf, addr, le);
  std::string f = fetch_attr(a, buf, addr, le, 0);
  return a.count == 1 ? fmt::format("vec2f({}, 0.0)", f) : f;
}

// Loads vector 1 or 2 of a nine-component normal, or the plain normal when fewer components exist.
// With three groups each vector has its own index, found 1 or 2 bytes further on per vector. With
// one shared index the vector lies at a byte step instead: vector 2 of 16-bit components is at 2 *
// 3 * 2 = 12.
std::string Generator::normal_group_load(u32 which, std::string_view v) const {
  const AttrConfig& a = c_.attrs[GX_VA_NRM];
  if (a.attrType == GX_NONE || a.count < 9) return attr_load(GX_VA_NRM, v);
  const std::string o = vertex_offset(GX_VA_NRM, v);
  const bool separate = a.groups == 3;
  const bool indexed = a.attrType == GX_INDEX8 || a.attrType == GX_INDEX16;
  static constexpr u32 kSizes[5] = {1, 1, 2, 2, 4};
  if (a.compType > 4) Log.fatal("attr_comp_type_size: Unimplemented {}", GXCompType(a.compType));
  const u32 d = separate && indexed ? 0 : which * 3 * kSizes[a.compType];
  std::string addr;
  if (a.attrType == GX_INDEX16) {
    const std::string pos = separate ? fmt::format("({} + {}u)", o, 2 * which) : o;
    addr = fmt::format("{} + {}{}, false) * {}u + {}u", array_start(1), rd("raw_fetch_u16_1", "vbuf"), pos, a.stride, d);
  } else if (a.attrType == GX_INDEX8) {
    const std::string pos = separate ? fmt::format("({} + {}u)", o, which) : o;
    addr = fmt::format("{} + {}{}) * {}u + {}u", array_start(1), rd("raw_fetch_u8_1", "vbuf"), pos, a.stride, d);
  } else {
    addr = d ? fmt::format("({} + {}u)", o, d) : o;
  }
  return fetch_attr(a, indexed ? "abuf" : "vbuf", addr, indexed && a.littleEndian, 3);
}

// Emits the attribute loads, the view-space position and normal, and the clip position. The
// results in kVsBody1 come ahead of kVsBody2, where lighting and texture coordinates refer to
// in_*, mv_pos and mv_nrm by name.
void Generator::vertex_position() {
  const u32 kind = prim();
  // A point is one vertex per instance, so all four corners load vertex iidx. Bit 0 of vidx then
  // picks left or right, and vidx >= 2 picks the vertical side.
  if (kind == 3) {
    add(kVsBody1, "let in_vidx = iidx;");
    add(kVsBody1, "let in_pos = {};", attr_load(GX_VA_POS, "in_vidx"));
    add(kVsBody1, "let in_pnmtxidx = {};", attr_load(GX_VA_PNMTXIDX, "in_vidx"));
    add(kVsBody1, "let mv_pos = vec4f(in_pos, 1.0) * gx_postex(in_pnmtxidx);");
  } else if (kind != 0) {
    // Corners 0 and 1 belong to end a, 2 and 3 to end b. Instance 3 joins vertices 6 and 7 for
    // separate lines, but 3 and 4 for a strip, where neighbors share a vertex. Each corner
    // transforms both ends because the width is laid out across the line's direction on screen.
    add(kVsBody1, "let use_b = vidx >= 2u;");
    add(kVsBody1, "let vidx_a = iidx * {}u;", kind == 1 ? 2 : 1);
    add(kVsBody1, "let vidx_b = vidx_a + 1u;");
    add(kVsBody1, "let in_vidx = select(vidx_a, vidx_b, use_b);");
    add(kVsBody1, "let pos_a = {};", attr_load(GX_VA_POS, "vidx_a"));
    add(kVsBody1, "let pos_b = {};", attr_load(GX_VA_POS, "vidx_b"));
    add(kVsBody1, "let in_pos = select(pos_a, pos_b, use_b);");
    add(kVsBody1, "let pnmtxidx_a = {};", attr_load(GX_VA_PNMTXIDX, "vidx_a"));
    add(kVsBody1, "let pnmtxidx_b = {};", attr_load(GX_VA_PNMTXIDX, "vidx_b"));
    add(kVsBody1, "let in_pnmtxidx = select(pnmtxidx_a, pnmtxidx_b, use_b);");
    add(kVsBody1, "let mv_pos_a = vec4f(pos_a, 1.0) * gx_postex(pnmtxidx_a);");
    add(kVsBody1, "let mv_pos_b = vec4f(pos_b, 1.0) * gx_postex(pnmtxidx_b);");
    add(kVsBody1, "let mv_pos = select(mv_pos_a, mv_pos_b, use_b);");
  } else if (!has(GX_VA_PNMTXIDX)) {
    add(kVsBody1, "let in_pnmtxidx = ubuf.current_pnmtx;");
  }
  for (u32 a = GX_VA_PNMTXIDX; a <= GX_VA_TEX7; ++a) {
    // Position and matrix index were already declared for lines and points, and a second let with
    // the same name would not compile.
    if (!has(a) || (kind != 0 && (a == GX_VA_POS || a == GX_VA_PNMTXIDX))) continue;
    add(kVsBody1, "let {} = {};", vtx_attr(a), attr_load(a, vertex_index()));
  }
  if (kind == 3) {
    add(kVsBody1, "let clip = vec4f(mv_pos, 1.0) * ubuf.proj;");
    add(kVsBody1, "let viewport_scale = ubuf.render_viewport_size / max(ubuf.logical_viewport_size, vec2f(1.0));");
    add(kVsBody1, "let point_size = ubuf.line_width * min(viewport_scale.x, viewport_scale.y);");
    add(kVsBody1, "let x_sign = select(-1.0, 1.0, (vidx & 1u) != 0u);");
    add(kVsBody1, "let y_sign = select(-1.0, 1.0, vidx >= 2u);");
    add(kVsBody1, "let offset_px = vec2f(x_sign, y_sign) * (point_size / 2.0);");
    // The viewport is 2 NDC units across, so 8 pixels in a width of 640 are 16 / 640 = 0.025.
    // Multiplying by clip.w on the next line cancels the later perspective divide and keeps the
    // size fixed in pixels.
    add(kVsBody1, "let offset_ndc = (offset_px * 2.0) / ubuf.render_viewport_size;");
    add(kVsBody1, "out.pos = vec4f(clip.xy + offset_ndc * clip.w, clip.zw);");
  } else if (kind != 0) {
    add(kVsBody1, "var clip_a = vec4f(mv_pos_a, 1.0) * ubuf.proj;");
    add(kVsBody1, "var clip_b = vec4f(mv_pos_b, 1.0) * ubuf.proj;");
    add(kVsBody1, "let near_w = 1e-5;");
    // An end behind the eye would flip sides in the divide by w, so it is slid along the line to w
    // = 1e-5. With w of -1 at a and 3 at b the mix factor is about 0.25.
    add(kVsBody1, "if (clip_a.w < near_w && clip_b.w >= near_w) {{");
    add(kVsBody1, "    clip_a = mix(clip_a, clip_b, (near_w - clip_a.w) / (clip_b.w - clip_a.w));");
    add(kVsBody1, "}} else if (clip_b.w < near_w && clip_a.w >= near_w) {{");
    add(kVsBody1, "    clip_b = mix(clip_b, clip_a, (near_w - clip_b.w) / (clip_a.w - clip_b.w));");
    // With both ends behind, w = -1 puts all corners outside the clip volume and the line
    // vanishes, while the divides below still have a nonzero w.
    add(kVsBody1, "}} else if (clip_a.w < near_w && clip_b.w < near_w) {{");
    add(kVsBody1, "    clip_a = vec4f(0.0, 0.0, 0.0, -1.0);");
    add(kVsBody1, "    clip_b = vec4f(0.0, 0.0, 0.0, -1.0);");
    add(kVsBody1, "}}");
    add(kVsBody1, "let ndc_a = clip_a.xy / clip_a.w;");
    add(kVsBody1, "let ndc_b = clip_b.xy / clip_b.w;");
    add(kVsBody1, "let viewport_scale = ubuf.render_viewport_size / max(ubuf.logical_viewport_size, vec2f(1.0));");
    add(kVsBody1, "let delta_px = (ndc_b - ndc_a) / 2.0 * ubuf.render_viewport_size;");
    // Ends that fall on the same pixel position have no direction to normalize, so a horizontal
    // one is used and the line still shows as a small quad.
    add(kVsBody1, "let dir_px = select(vec2f(1.0, 0.0), normalize(delta_px), dot(delta_px, delta_px) > 1e-10);");
    add(kVsBody1, "let perp_px = vec2f(-dir_px.y, dir_px.x);");
    add(kVsBody1, "let line_width = ubuf.line_width * min(viewport_scale.x, viewport_scale.y);");
    // Bit 0 of vidx chooses the side, and each side moves by half the width, so a 6-pixel line
    // reaches 3 pixels either way.
    add(kVsBody1, "let offset_px = perp_px * (line_width / 2.0) * select(-1.0, 1.0, (vidx & 1u) != 0u);");
    add(kVsBody1, "let offset_ndc = (offset_px * 2.0) / ubuf.render_viewport_size;");
    add(kVsBody1, "let clip_base = select(clip_a, clip_b, use_b);");
    add(kVsBody1, "out.pos = vec4f(clip_base.xy + offset_ndc * clip_base.w, clip_base.zw);");
  } else {
    if (!has(GX_VA_POS)) Log.fatal("unmapped vtx attr {}", GX_VA_POS);
    add(kVsBody1, "let mv_pos = vec4f({}, 1.0) * gx_postex(in_pnmtxidx);", "in_pos");
    add(kVsBody1, "out.pos = vec4f(mv_pos, 1.0) * ubuf.proj;");
  }
  // Replaces depth by a plane evaluated at the vertex's NDC position, x * px + y * py + pz. The
  // product with w is undone by the perspective divide. This precedes the pixel-center shift, so
  // the plane is evaluated at the unshifted position.
  if (c_.flags & 16) {
    add(kVsBody1, "let zf_ndc = out.pos.xy / out.pos.w;");
    add(kVsBody1,
        "out.pos.z = (ubuf.zfreeze_plane.x * zf_ndc.x + ubuf.zfreeze_plane.y * zf_ndc.y + ubuf.zfreeze_plane.z) * "
        "out.pos.w;");
  }
  // A pixel is 2 / size NDC units, so 1 / (6 * size) moves the vertex a twelfth of a pixel left
  // and up. The max keeps an empty viewport from dividing by zero.
  add(kVsBody1,
      "let gx_pixel_center_correction = vec2f(-1.0, 1.0) / (6.0 * max(abs(ubuf.render_viewport_size), vec2f(1.0)));");
  add(kVsBody1, "out.pos = vec4f(out.pos.xy + out.pos.w * gx_pixel_center_correction, out.pos.zw);");
  // The fourth component 0 leaves out the matrix's translation. A near-zero normal is passed on as
  // it is, since normalizing it would not give a usable vector.
  add(kVsBody1, "let nrm_tmp = vec4f({}, 0.0) * gx_nrm(in_pnmtxidx);", vtx_attr(GX_VA_NRM));
  add(kVsBody1, "let mv_nrm = select(nrm_tmp, normalize(nrm_tmp), dot(nrm_tmp, nrm_tmp) > 1e-10);");
}

// Emits the whole path of coordinate n: source, texture matrix, optional post matrix, varying, and
// the tex{n}_uv that the fragment stage reads. Type 0 carries three components and is divided per
// pixel; the other types carry two.
void Generator::texcoord(u32 n) {
  const TexGen& g = c_.texGens[n];
  const u32 loc = nextLocation_++;
  if (g.type == 0) add(kVaryings, "@location({}) tex{}_uvw: vec3f,", loc, n);
  else add(kVaryings, "@location({}) tex{}_uv: vec2f,", loc, n);

  // Sources 4 to 11 name a vertex coordinate directly, so 5 is TEX1, while 21 takes the one with
  // the generator's own number. Sources 2 and 3 are the second and third vectors of a
  // nine-component normal.
  const u32 src = g.src;
  if (src == 0) {
    add(kVsBody2, "var tc{} = vec4f({}, 1.0);", n, vtx_attr(GX_VA_POS));
  } else if (src == 1) {
    add(kVsBody2, "var tc{} = vec4f({}, 1.0);", n, vtx_attr(GX_VA_NRM));
  } else if (src == 2 || src == 3) {
    add(kVsBody2, "var tc{} = vec4f({}, 1.0);", n, normal_group_load(src - 1, vertex_index()));
  } else if (src >= 4 && src <= 11) {
    add(kVsBody2, "var tc{} = vec4f({}, 1.0, 1.0);", n, vtx_attr(GX_VA_TEX0 + src - 4));
  } else if (src == 19 || src == 20) {
    const u32 clr = GX_VA_CLR0 + src - 19;
    // The color used here is the one loaded from the vertex, before lighting, with white standing
    // in for an absent one.
    add(kVsBody2, "var tc{} = vec4f({}.rgb, 1.0);", n, has(clr) ? vtx_attr(clr) : "vec4f(1.0)");
  } else if (src == 21) {
    add(kVsBody2, "var tc{} = vec4f({}, 1.0, 1.0);", n, vtx_attr(GX_VA_TEX0 + n));
  } else {
    Log.fatal("unhandled tcg src {}", src);
  }
  if (g.inputFormAB11) add(kVsBody2, "tc{}.z = 1.0;", n);

  if (g.type == 0 || g.type == 1) {
    // Attribute n + 1 is the per-vertex matrix index of coordinate n. When present it overrides
    // the matrix named in the config.
    if (info_.indexedAttributes.test(n + 1)) {
      add(kVsBody2, "var tc{0}_tmp = tc{0} * gx_postex(in_texmtxidx{0} / 3u);", n);
    } else if (g.mtx == 60) {
      add(kVsBody2, "var tc{0}_tmp = tc{0}.xyz;", n);
    } else {
      // g.mtx counts rows, so 33 is matrix 11. mtxSlotOf then maps that to its place in
      // postex_mtx, because the uniform array is sized by mtxSlotCount.
      const u32 q = g.mtx / 3;
      const u32 slot = q < 20 ? info_.mtxSlotOf[q] : q;
      // Matrix rows past the uploaded ones are the identity, as row 60 is.
      if (slot < info_.mtxSlotCount) add(kVsBody2, "var tc{0}_tmp = tc{0} * ubuf.postex_mtx[{1}];", n, slot);
      else add(kVsBody2, "var tc{0}_tmp = tc{0} * gx_postex({1}u);", n, slot);
    }
    if (g.type == 1) add(kVsBody2, "tc{}_tmp.z = 1.0f;", n);
  } else if (g.type == 10) {
    add(kVsBody2, "var tc{0}_tmp = vec3f(tc{0}.xy, 1.0f);", n);
  } else {
    // Bump types have no working form; keep the source coordinate.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
      Log.report(HALDEN_LOG_WARNING, "bump texgen type {} is drawn with its source coordinate", g.type);
    add(kVsBody2, "var tc{0}_tmp = tc{0}.xyz;", n);
  }

  // Bit 4 of the flags enables normalizing and post matrices. Post matrices are numbered in rows
  // from 64, so 70 is postmtx[2]; 125 means none and passes the coordinate through.
  if (c_.flags & 4) {
    if (g.normalize) add(kVsBody2, "tc{0}_tmp = normalize(tc{0}_tmp);", n);
    if (g.postMtx != 125)
      add(kVsBody2, "var tc{0}_proj = vec4f(tc{0}_tmp.xyz, 1.0) * ubuf.postmtx[{1}];", n, (g.postMtx - 64) / 3);
    else
      add(kVsBody2, "var tc{0}_proj = tc{0}_tmp;", n);
  } else {
    add(kVsBody2, "var tc{0}_proj = tc{0}_tmp;", n);
  }
  // When z is 0 the fragment stage skips its division, so the halved and clamped value is what
  // reaches the texture: x = 3 becomes 1.5 and then 1.
  if (g.type == 0 || g.type == 1) {
    add(kVsBody2, "if (tc{0}_proj.z == 0.0) {{", n);
    add(kVsBody2, "    tc{0}_proj.x = clamp(tc{0}_proj.x / 2.0, -1.0, 1.0);", n);
    add(kVsBody2, "    tc{0}_proj.y = clamp(tc{0}_proj.y / 2.0, -1.0, 1.0);", n);
    add(kVsBody2, "}}");
  }
  // The mask has one bit per coordinate, 1 << n, so coordinate 3 tests bit value 8. Points shift x
  // on the corners with bit 0 set and y on corners 2 and 3; lines shift y on the corners with bit
  // 0 set.
  if (prim() == 3) {
    add(kVsBody2, "if ((ubuf.line_texcoord_mask & {}u) != 0u) {{", 1u << n);
    add(kVsBody2, "    if ((vidx & 1u) != 0u) {{ tc{0}_proj.x = tc{0}_proj.x + ubuf.line_tex_offset; }}", n);
    add(kVsBody2, "    if (vidx >= 2u) {{ tc{0}_proj.y = tc{0}_proj.y + ubuf.line_tex_offset; }}", n);
    add(kVsBody2, "}}");
  } else if (prim() != 0) {
    add(kVsBody2, "if ((ubuf.line_texcoord_mask & {}u) != 0u && (vidx & 1u) != 0u) {{", 1u << n);
    add(kVsBody2, "    tc{0}_proj.y = tc{0}_proj.y + ubuf.line_tex_offset;", n);
    add(kVsBody2, "}}");
  }
  if (g.type == 0) {
    add(kVsBody2, "out.tex{0}_uvw = tc{0}_proj.xyz;", n);
    // The divide by z happens per pixel, after interpolation, because dividing at the vertices
    // would bend a projected texture across a triangle. Zero z keeps xy as set above.
    add(kFsDecl, "var tex{0}_uv = in.tex{0}_uvw.xy;", n);
    add(kFsDecl, "if (in.tex{0}_uvw.z != 0.0) {{", n);
    add(kFsDecl, "    tex{0}_uv = in.tex{0}_uvw.xy / in.tex{0}_uvw.z;", n);
    add(kFsDecl, "}}");
  } else {
    add(kVsBody2, "out.tex{0}_uv = tc{0}_proj.xy;", n);
    add(kFsDecl, "var tex{0}_uv = in.tex{0}_uv.xy;", n);
  }
}

// If the vertex has one color, channel 0 gets it whichever slot it came in, and channel 1 is
// white. Channel 1 reads in_clr1 only when both colors are present.
std::string Generator::vertex_color(u32 channel) const {
  const bool c0 = has(GX_VA_CLR0), c1 = has(GX_VA_CLR1);
  if (channel == 0) return c0 ? "in_clr0" : c1 ? "in_clr1" : "vec4f(1.0)";
  return c0 && c1 ? "in_clr1" : "vec4f(1.0)";
}

// Returns the statements that light the rgb or the alpha of one channel. The sums are done on
// integers from 0 to 255, and the result is scaled back to 0..1 for the varying.
std::string Generator::lighting_func(const ColorChannelConfig& cc, u32 channel, bool alpha) const {
  const char* swz = alpha ? ".a" : ".rgb";
  const char* ity = alpha ? "i32" : "vec3i";
  const char* lo = alpha ? "0" : "vec3i(0)";
  const char* hi = alpha ? "255" : "vec3i(255)";
  const char* sfx = alpha ? "a" : "";
  const std::string outv = alpha ? fmt::format("out.cc{}.a", channel) : fmt::format("out.cc{}", channel);
  const std::string mat =
      cc.matSrc == 0 ? fmt::format("ubuf.cc{}{}_mat", channel, sfx) : vertex_color(channel);
  std::string s;
  auto line = [&s](int indent, std::string_view text) {
    s += '\n';
    s.append(std::size_t(indent), ' ');
    s += text;
  };
  // Without lighting the material itself is the result, rounded to the nearest 1/255.
  if (!cc.lightingEnabled) {
    if (alpha) line(4, fmt::format("{} = f32(i32(round({}.a * 255.0))) / 255.0;", outv, mat));
    else line(4, fmt::format("{} = vec4f(vec3f(vec3i(round({}.rgb * 255.0))) / 255.0, 1.0);", outv, mat));
    return s;
  }
  const std::string amb =
      cc.ambSrc == 0 ? fmt::format("ubuf.cc{}{}_amb", channel, sfx) : vertex_color(channel);
  // The braces give each block its own scope, so the color and alpha blocks of both channels can
  // reuse names such as lighting and material.
  line(4, "{");
  line(8, fmt::format("var lighting = {}(round({}{} * 255.0));", ity, amb, swz));
  line(8, "for (var i = 0u; i < 8u; i = i + 1u) {");
  // Each light is one bit, and color and alpha have separate masks, so a light can affect one and
  // not the other.
  line(12, fmt::format("if ((ubuf.lightState{}{} & (1u << i)) == 0u) {{ continue; }}", channel, sfx));
  line(12, "var light = ubuf.lights[i];");
  line(12, "var ldir = light.pos - mv_pos;");
  line(12, "var dist2 = dot(ldir, ldir);");
  line(12, "var dist = sqrt(dist2);");
  // With attnFn 2 a light placed exactly on the vertex has no direction, and the normal is used in
  // its place.
  if (cc.attnFn == 2) line(12, "ldir = select(mv_nrm, ldir / max(dist, 1e-20), dist > 0.0);");
  else line(12, "ldir = ldir / dist;");
  line(12, "var attn: f32;");
  // attnFn 0 ignores distance: the cosine between normal and light.dir feeds both polynomials, and
  // it counts as 0 when the surface faces away from the light. A zero divisor gives 1 for a
  // positive numerator and 0 otherwise.
  if (cc.attnFn == 0) {
    line(12, "attn = select(0.0, max(0.0, dot(mv_nrm, light.dir)), dot(mv_nrm, ldir) >= 0.0);");
    line(12, "var cos_attn = dot(light.cos_att, vec3f(1.0, attn, attn * attn));");
    line(12, cc.diffFn == 0 ? "var dist_attn = dot(light.dist_att, vec3f(1.0, attn, attn * attn));"
                            : "var dist_attn = dot(normalize(light.dist_att), vec3f(1.0, attn, attn * attn));");
    line(12, "attn = select(select(0.0, 1.0, cos_attn > 0.0), max(0.0, cos_attn / dist_attn), dist_attn != 0.0);");
  } else if (cc.attnFn == 1) {
    // attnFn 1 is a spotlight: a quadratic in the cosine to the light's axis, divided by a
    // quadratic in the distance. Negative results are cut to 0.
    line(12, "var cosine = max(0.0, dot(ldir, light.dir));");
    line(12, "var cos_attn = dot(light.cos_att, vec3f(1.0, cosine, cosine * cosine));");
    line(12, "var dist_attn = dot(light.dist_att, vec3f(1.0, dist, dist2));");
    line(12, "attn = max(0.0, cos_attn / dist_attn);");
  } else {
    line(12, "attn = 1.0;");
  }
  const char* diff = cc.diffFn == 1 ? "dot(ldir, mv_nrm)" : cc.diffFn == 2 ? "max(0.0, dot(ldir, mv_nrm))" : "1.0";
  line(12, fmt::format("var diff = {};", diff));
  // The sum stays unclamped inside the loop. diffFn 1 allows a negative cosine, so one light may
  // take away what another added; the clamp to 0..255 comes after the last light.
  line(12, fmt::format("lighting = lighting + {}(round(attn * diff * light.color{} * 255.0));", ity, swz));
  line(8, "}");
  line(8, fmt::format("let lacc = clamp(lighting, {}, {});", lo, hi));
  line(8, fmt::format("let material = {}(round({}{} * 255.0));", ity, mat, swz));
  // Adding lacc >> 7 turns full light into 256, so the shift by 8 returns the material unchanged:
  // 200 * (255 + 1) >> 8 = 200. Half light of 128 gives 200 * 129 >> 8 = 100.
  if (alpha)
    line(8, fmt::format("{} = f32((material * (lacc + (lacc >> 7u))) >> 8u) / 255.0;", outv));
  else
    line(8, fmt::format("{} = vec4f(vec3f((material * (lacc + (lacc >> vec3u(7u)))) >> vec3u(8u)) / 255.0, 1.0);",
                        outv));
  line(4, "}");
  return s;
}

// Channel ch keeps its alpha settings at index ch + 2. An ambient or material uniform is declared
// only when the register, not the vertex, supplies it, so the buffer layout depends on these
// settings.
void Generator::color_channel(u32 ch) {
  const ColorChannelConfig& color = c_.colorChannels[ch];
  const ColorChannelConfig& alpha = c_.colorChannels[ch + 2];
  if (color.lightingEnabled && color.ambSrc == 0) add(kUniform, "cc{}_amb: vec4f,", ch);
  if (color.matSrc == 0) add(kUniform, "cc{}_mat: vec4f,", ch);
  if (alpha.lightingEnabled && alpha.ambSrc == 0) add(kUniform, "cc{}a_amb: vec4f,", ch);
  if (alpha.matSrc == 0) add(kUniform, "cc{}a_mat: vec4f,", ch);
  add(kVaryings, "@location({}) cc{}: vec4f,", nextLocation_++, ch);
  // Color has to come first: it assigns the whole vec4f with alpha 1, and the alpha statements
  // then overwrite .a.
  p_[kVsBody2] += lighting_func(color, ch, false);
  p_[kVsBody2] += lighting_func(alpha, ch, true);
  add(kFsDecl, "var rast{0} = in.cc{0};", ch);
}

// False means that TEV arguments naming the texture turn into a constant, because no sampled{s}
// variable can be relied on for the stage.
bool Generator::texture_usable(u32 s) const {
  return s < stages() && c_.numTexGens > 0 && c_.tevStages[s].texMapId < 8;
}

// Takes one component of the indirect sample and keeps its upper bits, as a value in 0..1.
// Selector 1 is x; in format 0, 0xAD & 0xF8 = 0xA8, which gives 168 / 255. A stage without a
// usable indirect stage or selector reads 0.
std::string Generator::alpha_bump_sel(u32 s) const {
  const TevStage& t = c_.tevStages[s];
  if (t.indTexStage >= c_.numIndStages) return "0.0";
  if (t.indAlphaSel == 0) return "0.0";
  if (t.indAlphaSel > 3) Log.fatal("invalid indTexAlphaSel {} for stage {}", t.indAlphaSel, s);
  const std::string comp = fmt::format("t_IndTexCoord{}.{}", t.indTexStage, "xyz"[t.indAlphaSel - 1]);
  static constexpr u32 kMask[4] = {0xF8, 0xE0, 0xF0, 0xF8};
  if (t.indFormat > 3) Log.fatal("invalid indirect format {} for stage {}", t.indFormat, s);
  return fmt::format("(f32(u32({}) & 0x{:X}u) / 255.0)", comp, kMask[t.indFormat]);
}

// Returns a vec3f expression for one color input of stage s; alpha sources are spread over three
// lanes. Registers are read by name, so the value is whatever earlier stages left there.
std::string Generator::color_arg_reg(u32 arg, u32 s) const {
  const TevStage& t = c_.tevStages[s];
  const TevSwap& tex = c_.tevSwapTable[t.tevSwapTex & 3];
  const TevSwap& ras = c_.tevSwapTable[t.tevSwapRas & 3];
  // An unusable texture reads as 1 if the config has texture generators and as 0 if it has none.
  const char* none = c_.numTexGens > 0 ? "1.0" : "0.0";
  switch (arg) {
    case 0: return "prev.rgb";
    case 1: return "vec3f(prev.a)";
    case 2: return "tevreg0.rgb";
    case 3: return "vec3f(tevreg0.a)";
    case 4: return "tevreg1.rgb";
    case 5: return "vec3f(tevreg1.a)";
    case 6: return "tevreg2.rgb";
    case 7: return "vec3f(tevreg2.a)";
    case 8:
      if (!texture_usable(s)) return fmt::format("vec3f({})", none);
      // The swap table reorders channels: red 2, green 1, blue 0 on stage 3 gives sampled3.bgr.
      return fmt::format("sampled{}.{}{}{}", s, swap_char(tex.red), swap_char(tex.green), swap_char(tex.blue));
    case 9:
      if (!texture_usable(s)) return fmt::format("vec3f({})", none);
      return fmt::format("vec3f(sampled{}.{})", s, swap_char(tex.alpha));
    case 10: case 11: {
      // Channels 0xFF and 6 read as zero, and 7 and 8 read the indirect alpha. The factor in 8
      // stretches the top masked value, 248, to a full 255. For 0 to 5 the low bit names the
      // rasterized channel, so 4 is rast0.
      const u32 ch = t.channelId;
      if (ch == 0xFF || ch == 6) return "vec3f(0.0)";
      if (ch == 7) return fmt::format("vec3f({})", alpha_bump_sel(s));
      if (ch == 8) return fmt::format("vec3f(({} * (255.0 / 248.0)))", alpha_bump_sel(s));
      if (ch > 5) Log.fatal("unimplemented color channel {}", GXChannelID(ch));
      if (arg == 10)
        return fmt::format("rast{}.{}{}{}", ch & 1, swap_char(ras.red), swap_char(ras.green), swap_char(ras.blue));
      return fmt::format("vec3f(rast{}.{})", ch & 1, swap_char(ras.alpha));
    }
    case 12: return "vec3f(1.0)";
    case 13: return "vec3f(0.5)";
    case 14: {
      // Selectors 1 to 7 are eighths counting down, so 3 is 5/8. 12 to 15 take a constant's rgb.
      // From 16 on, the low two bits name the constant and (k - 16) / 4 the channel: 22 is
      // kcolor2.g.
      const u32 k = t.kcSel;
      if (k == 0) return "vec3f(1.0)";
      if (k <= 7) return fmt::format("vec3f({}.0/8.0)", 8 - k);
      if (k >= 12 && k <= 15) return fmt::format("ubuf.kcolor{}.rgb", k - 12);
      if (k >= 16 && k <= 31) return fmt::format("vec3f(ubuf.kcolor{}.{})", k & 3, "rgba"[(k - 16) / 4]);
      Log.fatal("invalid kcSel {}", k);
    }
    case 15: return "vec3f(0.0)";
    default: Log.fatal("invalid color arg {}", arg);
  }
}

// The scalar counterpart of color_arg_reg. Its numbering differs: the texture is 4 here, not 8 or
// 9, and the constant is 6, not 14.
std::string Generator::alpha_arg_reg(u32 arg, u32 s) const {
  const TevStage& t = c_.tevStages[s];
  const TevSwap& tex = c_.tevSwapTable[t.tevSwapTex & 3];
  const TevSwap& ras = c_.tevSwapTable[t.tevSwapRas & 3];
  switch (arg) {
    case 0: return "prev.a";
    case 1: return "tevreg0.a";
    case 2: return "tevreg1.a";
    case 3: return "tevreg2.a";
    case 4:
      if (!texture_usable(s)) return c_.numTexGens > 0 ? "1.0" : "0.0";
      return fmt::format("sampled{}.{}", s, swap_char(tex.alpha));
    case 5: {
      const u32 ch = t.channelId;
      if (ch == 0xFF || ch == 6) return "0.0";
      if (ch == 7) return alpha_bump_sel(s);
      if (ch == 8) return fmt::format("({} * (255.0 / 248.0))", alpha_bump_sel(s));
      if (ch > 5) Log.fatal("unimplemented color channel {}", GXChannelID(ch));
      return fmt::format("rast{}.{}", ch & 1, swap_char(ras.alpha));
    }
    // Same scheme as kcSel, but 12 to 15 are fatal, because a single value cannot take a
    // constant's whole rgb.
    case 6: {
      const u32 k = t.kaSel;
      if (k == 0) return "1.0";
      if (k <= 7) return fmt::format("({}.0/8.0)", 8 - k);
      if (k >= 16 && k <= 31) return fmt::format("ubuf.kcolor{}.{}", k & 3, "rgba"[(k - 16) / 4]);
      Log.fatal("invalid kaSel {}", k);
    }
    case 7: return "0.0";
    default: Log.fatal("invalid alpha arg {}", arg);
  }
}

std::string Generator::tev_op(u32 op, u32 bias, u32 scale, const std::string& a, const std::string& b,
                              const std::string& cc, const std::string& d, std::string_view zero,
                              std::string_view type) {
  // Ops 0 and 1 are the add and subtract forms and go to a WGSL helper picked by type. Op 1 with
  // bias 2 and scale 1 ends in "-128, 1u, true)".
  if (op <= 1) {
    if (bias > 2) Log.fatal("invalid tev bias {}", bias);
    if (scale > 3) Log.fatal("invalid tev scale {}", scale);
    static constexpr const char* kBias[3] = {"0", "128", "-128"};
    return fmt::format("tev_regular_{4}({0}, {1}, {2}, {3}, {5}, {6}u, {7})", a, b, cc, d, type, kBias[bias], scale,
                       op == 1 ? "true" : "false");
  }
  // The remaining ops compare a with b, odd ones for equality and even ones for greater. When the
  // test holds the result is c + d, otherwise just d. Both sides are rounded to whole 0..255 steps
  // so that equality is meaningful.
  const char* cmp = (op & 1) ? "==" : ">";
  switch (op) {
    case 8: case 9:
      return fmt::format("select({3}, {2}, round({0}.r * 255.0) {5} round({1}.r * 255.0)) + {4}", a, b, cc, zero, d,
                         cmp);
    // These two treat red and green as one 16-bit number with green on top: red 1 and green 2 give
    // 1 + 2 * 256 = 513. Ops 12 and 13 add blue above that for 24 bits, which an f32 still holds
    // exactly.
    case 10: case 11:
      return fmt::format(
          "select({3}, {2}, round(dot({0}.rg * 255.0, vec2(1.0, 256.0))) {5} round(dot({1}.rg * 255.0, vec2(1.0, "
          "256.0)))) + {4}",
          a, b, cc, zero, d, cmp);
    case 12: case 13:
      return fmt::format(
          "select({3}, {2}, round(dot({0}.rgb * 255.0, vec3(1.0, 256.0, 65536.0))) {5} round(dot({1}.rgb * 255.0, "
          "vec3(1.0, 256.0, 65536.0)))) + {4}",
          a, b, cc, zero, d, cmp);
    case 14: case 15:
      return fmt::format("select({3}, {2}, round({0} * 255.0) {5} round({1} * 255.0)) + {4}", a, b, cc, zero, d, cmp);
    default: Log.fatal("unimplemented tev op {}", op);
  }
}

void Generator::tev_stages() {
  const u32 n = stages();
  for (u32 s = 0; s < n; ++s) {
    const TevStage& t = c_.tevStages[s];
    add(kFsCompute, "// TEV stage {}", s);
    std::string ca = color_arg_reg(t.colorPass.a, s), cb = color_arg_reg(t.colorPass.b, s);
    // Alpha ops 8 to 13 compare the stage's color inputs. The color statement runs first and may
    // overwrite a register they name, so both inputs are saved in lets beforehand. Ops 14 and 15
    // compare alpha values and need no copy.
    const bool hoist = t.alphaOp.op >= 8 && t.alphaOp.op <= 13;
    if (hoist) {
      add(kFsCompute, "let tev_stage{}_color_a = {};", s, ca);
      add(kFsCompute, "let tev_stage{}_color_b = {};", s, cb);
      ca = fmt::format("tev_stage{}_color_a", s);
      cb = fmt::format("tev_stage{}_color_b", s);
    }
    const std::string cc = color_arg_reg(t.colorPass.c, s), cd = color_arg_reg(t.colorPass.d, s);
    std::string color = tev_op(t.colorOp.op, t.colorOp.bias, t.colorOp.scale, fmt::format("tev_overflow_vec3f({})", ca),
                               fmt::format("tev_overflow_vec3f({})", cb), fmt::format("tev_overflow_vec3f({})", cc),
                               cd, "vec3(0)", "vec3f");
    // Without the clamp flag the result may leave 0..1 and keeps a range of -1024 to 1023 in 1/255
    // steps, which later stages can use.
    color = t.colorOp.clamp ? fmt::format("clamp({}, vec3f(0.0), vec3f(1.0))", color)
                            : fmt::format("clamp({}, vec3f(-1024.0 / 255.0), vec3f(1023.0 / 255.0))", color);
    // The color write keeps the register's old alpha. The alpha inputs below therefore still see
    // the values from before this stage, although their statement comes second.
    add(kFsCompute, "{0} = vec4f({1}, {0}.a);", kRegName[t.colorOp.outReg & 3], color);
    const std::string aa = alpha_arg_reg(t.alphaPass.a, s), ab = alpha_arg_reg(t.alphaPass.b, s);
    const std::string ac = alpha_arg_reg(t.alphaPass.c, s), ad = alpha_arg_reg(t.alphaPass.d, s);
    std::string alpha;
    if (hoist)
      alpha = tev_op(t.alphaOp.op, t.alphaOp.bias, t.alphaOp.scale, fmt::format("tev_overflow_vec3f({})", ca),
                     fmt::format("tev_overflow_vec3f({})", cb), fmt::format("tev_overflow_f32({})", ac), ad, "0.0",
                     "f32");
    else
      alpha = tev_op(t.alphaOp.op, t.alphaOp.bias, t.alphaOp.scale, fmt::format("tev_overflow_f32({})", aa),
                     fmt::format("tev_overflow_f32({})", ab), fmt::format("tev_overflow_f32({})", ac), ad, "0.0",
                     "f32");
    alpha = t.alphaOp.clamp ? fmt::format("clamp({}, 0.0, 1.0)", alpha)
                            : fmt::format("clamp({}, -1024.0 / 255.0, 1023.0 / 255.0)", alpha);
    add(kFsCompute, "{}.a = {};", kRegName[t.alphaOp.outReg & 3], alpha);
  }
  // The last stage may write to a register other than prev, with color and alpha in different
  // ones. Both are copied over because fog, alpha test and output read prev.
  if (n > 0) {
    const TevStage& last = c_.tevStages[n - 1];
    if (last.colorOp.outReg != 0) add(kFsCompute, "prev = vec4f({}.rgb, prev.a);", kRegName[last.colorOp.outReg & 3]);
    if (last.alphaOp.outReg != 0) add(kFsCompute, "prev.a = {}.a;", kRegName[last.alphaOp.outReg & 3]);
  }
}

// A register read before being written starts from its uniform; one that is only written starts at
// zero, as WGSL initializes it. prev is declared in both cases because the output needs it. These
// lines land in kFsDecl, so calling this after tev_stages is fine.
void Generator::tev_registers() {
  if (info_.loadsTevRegColor.test(0) || info_.loadsTevRegAlpha.test(0)) {
    add(kUniform, "tevprev: vec4f,");
    add(kFsDecl, "var prev = ubuf.tevprev;");
  } else {
    add(kFsDecl, "var prev: vec4f;");
  }
  for (u32 r = 1; r < 4; ++r) {
    if (info_.loadsTevRegColor.test(r) || info_.loadsTevRegAlpha.test(r)) {
      add(kUniform, "tevreg{}: vec4f,", r - 1);
      add(kFsDecl, "var tevreg{0} = ubuf.tevreg{0};", r - 1);
    } else if (info_.writesTevRegColor.test(r) || info_.writesTevRegAlpha.test(r)) {
      add(kFsDecl, "var tevreg{}: vec4f;", r - 1);
    }
  }
}

// Converts coordinate n to integer texels with 7 fraction bits: 0.5 on a scale of 64 is 0.5 * 64 *
// 128 = 4096. The line reads tex{n}_uv, so texcoord must already have run for n.
std::string Generator::fixed_tex_coord(u32 n) {
  if (!fixedDeclared_[n]) {
    fixedDeclared_[n] = true;
    add(kFsDecl, "let tex{0}_fixed_uv = vec2i(tex{0}_uv * ubuf.texcoord{0}_scale.xy * 128.0);", n);
  }
  return fmt::format("tex{}_fixed_uv", n);
}

// The shift is stored in z of the matrix's second entry, so matrix 1 uses ind_mtx[3]. Positive
// shifts right and negative left: 40 becomes 5 with a shift of 3 and 160 with -2.
void Generator::apply_ind_mtx_shift(u32 s, u32 k) {
  add(kFsDecl, "let ind{}_shift = ubuf.ind_mtx[{}].z;", s, 2 * k + 1);
  add(kFsDecl, "if (ind{0}_shift >= 0) {{", s);
  add(kFsDecl, "    ind{0}_offset_fixed = ind{0}_offset_fixed >> vec2u(u32(ind{0}_shift));", s);
  add(kFsDecl, "}} else {{");
  add(kFsDecl, "    ind{0}_offset_fixed = ind{0}_offset_fixed << vec2u(u32(-ind{0}_shift));", s);
  add(kFsDecl, "}}");
}

void Generator::indirect_and_samples() {
  for (u32 i = 0; i < 4; ++i) {
    if (!info_.sampledIndStages.test(i)) continue;
    const IndStage& st = c_.indStages[i];
    const std::int32_t coord = resolve_tex_coord(c_, st.texCoordId);
    // A coordinate that does not resolve samples at the origin, so the stage still has a value to
    // offer.
    const std::string base = coord < 0 ? "vec2i(0)" : fixed_tex_coord(u32(coord));
    if (st.scaleS > 8) Log.fatal("unhandled indirect scale {}", st.scaleS);
    if (st.scaleT > 8) Log.fatal("unhandled indirect scale {}", st.scaleT);
    add(kFsDecl, "// Indirect stage {}", i);
    // The scale is a power of two taken off by shifting: 4096 with scale 1 becomes 2048, half the
    // distance in texels.
    add(kFsDecl, "let ind{0}_sample_fixed = {3} >> vec2u({1}u, {2}u);", i, st.scaleS, st.scaleT, base);
    // Dividing by size * 128 turns fixed-point texels back into 0..1 coordinates. The swizzle
    // makes alpha, blue and green the x, y and z of the indirect sample.
    add(kFsDecl,
        "let t_IndTexCoord{0} = tev_byte_vec3f(textureSampleBias(tex{1}, tex{1}_samp, vec2f(ind{0}_sample_fixed) / "
        "(ubuf.tex{1}_size_bias.xy * 128.0), ubuf.tex{1}_size_bias.z).abg);",
        i, st.texMapId);
  }
  const u32 n = stages();
  bool anyActive = false;
  for (u32 s = 0; s < n; ++s) anyActive |= stage_indirect(c_, s);
  // One variable serves all stages, because a stage with indAddPrev adds to what the previous
  // indirect stage left in it.
  if (anyActive) add(kFsDecl, "var t_TexCoord = vec2i(0);");

  for (u32 s = 0; s < n; ++s) {
    const TevStage& t = c_.tevStages[s];
    const std::int32_t c = resolve_tex_coord(c_, t.texCoordId);
    const bool active = stage_indirect(c_, s);
    // Color arguments 8 and 9 and alpha argument 4 are the ones that read the stage's texture.
    const bool usesTex = t.colorPass.a == 8 || t.colorPass.a == 9 || t.colorPass.b == 8 || t.colorPass.b == 9 ||
                         t.colorPass.c == 8 || t.colorPass.c == 9 || t.colorPass.d == 8 || t.colorPass.d == 9 ||
                         t.alphaPass.a == 4 || t.alphaPass.b == 4 || t.alphaPass.c == 4 || t.alphaPass.d == 4;
    const bool isZ = std::int32_t(s) == ztexStage_;
    // An indirect stage goes on even if it samples nothing, since its t_TexCoord may be the base
    // of a later stage.
    if (!active && !usesTex && !isZ) continue;
    const bool samples = t.texMapId < 8 && c >= 0 && (usesTex || isZ);
    std::string uv;
    if (active) {
      add(kFsDecl, "// TEV stage {} indirect", s);
      std::string offset;
      if (t.indMtxId != 0 && t.indTexStage < c_.numIndStages) {
        // Format 0 keeps 8 bits; formats 1 to 3 shift by 3, 4 and 5, leaving 5, 4 and 3 bits. 0xAD
        // in format 1 is 21.
        if (t.indFormat == 0) add(kFsDecl, "var ind{0}_coord = t_IndTexCoord{1};", s, t.indTexStage);
        else if (t.indFormat <= 3)
          add(kFsDecl, "var ind{0}_coord = t_IndTexCoord{1} >> vec3u({2}u);", s, t.indTexStage, t.indFormat + 2);
        else Log.fatal("unhandled indirect format {}", t.indFormat);
        // Each of the three bits biases one component, so 5 means x and z. The bias is -128 for
        // full 8-bit values, which centers them on zero, and 1 for the shorter formats.
        if (t.indBiasSel != 0)
          add(kFsDecl, "ind{0}_coord = ind{0}_coord + vec3i({1}, {2}, {3}) * {4};", s, t.indBiasSel & 1,
              t.indBiasSel >> 1 & 1, t.indBiasSel >> 2 & 1, t.indFormat == 0 ? "-128" : "1");
        const u32 m = t.indMtxId;
        if (m >= 1 && m <= 3) {
          const u32 k = m - 1;
          add(kFsDecl, "let ind{}_c0 = ubuf.ind_mtx[{}];", s, 2 * k);
          add(kFsDecl, "let ind{}_c1 = ubuf.ind_mtx[{}];", s, 2 * k + 1);
          // The 2x3 matrix is stored by column, with the third column in c1.xy. The shift by 3
          // brings the product to 7 fraction bits: an element of 1024 times an offset of 1 gives
          // 128, which is one texel.
          add(kFsDecl,
              "var ind{0}_offset_fixed = vec2i((ind{0}_c0.x * ind{0}_coord.x + ind{0}_c0.z * ind{0}_coord.y + "
              "ind{0}_c1.x * ind{0}_coord.z) >> 3u, (ind{0}_c0.y * ind{0}_coord.x + ind{0}_c0.w * ind{0}_coord.y + "
              "ind{0}_c1.y * ind{0}_coord.z) >> 3u);",
              s);
          apply_ind_mtx_shift(s, k);
          offset = fmt::format("ind{}_offset_fixed", s);
        } else if (c >= 0 && ((m >= 5 && m <= 7) || (m >= 9 && m <= 11))) {
          // These matrix ids scale the stage's own coordinate by an indirect component, x for 5 to
          // 7 and y for 9 to 11: 4096 * 64 >> 8 = 1024. Only the shift of ind_mtx entry k is used.
          const u32 k = m >= 9 ? m - 9 : m - 5;
          add(kFsDecl, "var ind{0}_offset_fixed = ({1} * vec2i(ind{0}_coord.{2})) >> vec2u(8u);", s,
              fixed_tex_coord(u32(c)), m >= 9 ? "y" : "x");
          apply_ind_mtx_shift(s, k);
          offset = fmt::format("ind{}_offset_fixed", s);
        }
      }
      const std::string base = c < 0 ? "vec2i(0)" : fixed_tex_coord(u32(c));
      // Wrapping masks a coordinate that has 7 fraction bits, so mode 1 with 32767 repeats after
      // 256 texels and mode 5 with 2047 after 16. Mode 0 leaves it alone, and modes above 5 drop
      // the coordinate and leave just the offset.
      auto wrap = [&](u32 w, char lane) -> std::string {
        static constexpr u32 kMask[6] = {0, 32767, 16383, 8191, 4095, 2047};
        if (w == 0) return fmt::format("{}.{}", base, lane);
        if (w <= 5) return fmt::format("({}.{} & {})", base, lane, kMask[w]);
        return "0";
      };
      std::string coordExpr = fmt::format("vec2i({}, {})", wrap(t.indWrapS, 'x'), wrap(t.indWrapT, 'y'));
      if (!offset.empty()) coordExpr = fmt::format("{} + ({})", coordExpr, offset);
      if (t.indAddPrev) add(kFsDecl, "t_TexCoord += {};", coordExpr);
      else add(kFsDecl, "t_TexCoord = {};", coordExpr);
      add(kFsDecl, "t_TexCoord = tev_s24_fixed_vec2i(t_TexCoord);");
      // The stage gets its own copy of the coordinate, as a later stage changes t_TexCoord.
      if (samples) {
        add(kFsDecl, "var ind{0}_uv = vec2f(t_TexCoord) / (ubuf.tex{1}_size_bias.xy * 128.0);", s, t.texMapId);
        uv = fmt::format("ind{}_uv", s);
      }
    }
    if (!samples) continue;
    // A direct stage uses the same fixed-point coordinate and texture size as an indirect one, so
    // both address texels alike.
    if (uv.empty())
      uv = fmt::format("vec2f(tev_s24_fixed_vec2i({})) / (ubuf.tex{}_size_bias.xy * 128.0)", fixed_tex_coord(u32(c)),
                       t.texMapId);
    // Samples go into kFsDecl, ahead of kFsCompute, so sampled{s} is declared before the TEV
    // statements that name it.
    add(kFsDecl, "var sampled{0} = textureSampleBias(tex{1}, tex{1}_samp, {2}, ubuf.tex{1}_size_bias.z);", s,
        t.texMapId, uv);
  }
}

// Scales 0..1 to 24-bit depth units, so 0.5 is 8388608. Ztexture and fog arithmetic is done on
// these integers.
std::string depth24(std::string_view z) {
  return fmt::format("u32(round(clamp({}, 0.0, 1.0) * 16777216.0))", z);
}

void Generator::ztex_and_fog() {
  const u32 op = ztex_op(c_);
  // Depth in the render target runs backwards, so 1 - z restores a value that grows with distance.
  // FOG_FLIP takes it as it is.
  std::string fogDepth = depth24(fog_flip() ? "in.pos.z" : "(1.0 - in.pos.z)");
  if (op != 0) {
    add(kFsCompute, "// Z texture");
    add(kFsCompute, "let ztexSample = clamp({}, vec4f(0.0), vec4f(1.0)) * 255.0;",
        ztexStage_ >= 0 ? fmt::format("sampled{}", ztexStage_) : "vec4f(0.0)");
    add(kFsCompute, "let ztexRaw = vec4u(round(ztexSample));");
    // The low 24 bits of zTexture are the bias and the two above them the texel format.
    const u32 bias = c_.zTexture & 0xFFFFFF;
    const u32 format = c_.zTexture >> 24 & 3;
    // The sample holds 8, 16 or 24 bits of depth. In format 1, alpha is the high byte: alpha 0x12,
    // red 0x34 and bias 0 give 0x1234. The mask makes sums wrap at 24 bits.
    if (format == 0) add(kFsCompute, "var ztexCoord = ({}u + ztexRaw.a) & 0x00ffffffu;", bias);
    else if (format == 1) add(kFsCompute, "var ztexCoord = ({}u + ((ztexRaw.a << 8u) | ztexRaw.r)) & 0x00ffffffu;", bias);
    else
      add(kFsCompute,
          "var ztexCoord = ({}u + ((ztexRaw.r << 16u) | (ztexRaw.g << 8u) | ztexRaw.b)) & 0x00ffffffu;", bias);
    // Op 1 adds the texture's depth to the pixel's own; other nonzero ops replace it. The fog
    // below then uses the new depth too.
    if (op == 1) {
      add(kFsCompute, "let oldZ = {};", depth24("(1.0 - in.pos.z)"));
      add(kFsCompute, "ztexCoord = (ztexCoord + oldZ) & 0x00ffffffu;");
    }
    add(kFsCompute, "let ztexDepth = f32(ztexCoord) / 16777216.0;");
    fogDepth = "ztexCoord";
  }
  if (info_.usesFog) {
    const u32 type = c_.fogType;
    if (type == 0 || type == 8 || type > 15) Log.fatal("invalid fog type {}", type);
    p_[kModule] +=
        "\nstruct Fog {\n    color: vec4f,\n    a: f32,\n    b: f32,\n    c: f32,\n    pad: f32,\n"
        "    range_base: vec4f,\n    range_k: array<vec4f, 3>,\n};\n";
    add(kFsCompute, "// Fog");
    add(kFsCompute, "let fogZCoord = {};", fogDepth);
    // Bit 8 of the type marks a projection in which depth is already linear, so it is only scaled.
    // Otherwise the hyperbolic depth is turned back into a distance by dividing by b - z, with z
    // shifted down by fog.pad first.
    if (type & 8) {
      add(kFsCompute, "var fogZe = ubuf.fog.a * f32(fogZCoord) / 16777216.0;");
    } else {
      add(kFsCompute, "let fogShiftedZ = fogZCoord >> u32(ubuf.fog.pad);");
      add(kFsCompute, "var fogZe = (ubuf.fog.a * 16777216.0) / (ubuf.fog.b - f32(fogShiftedZ));");
    }
    // Corrects distance toward the screen's sides with ten factors packed four to a vector. The
    // index is 9 at the center and 0 at the edge; an offset of 0.5 gives 4.5, halfway between
    // factors 4 and 5. At the center the upper index reaches 10, still inside the three vectors.
    if (c_.flags & 8) {
      add(kFsCompute, "let fogRangeOffset = (2.0 * (in.pos.x / ubuf.fog.range_base.y)) - 1.0 - ubuf.fog.range_base.x;");
      add(kFsCompute, "let fogRangeFloatIndex = clamp(9.0 - abs(fogRangeOffset) * 9.0, 0.0, 9.0);");
      add(kFsCompute, "let fogRangeIndexLower = u32(fogRangeFloatIndex);");
      add(kFsCompute, "let fogRangeIndexUpper = fogRangeIndexLower + 1u;");
      add(kFsCompute, "let fogRangeKLower = ubuf.fog.range_k[fogRangeIndexLower >> 2u][fogRangeIndexLower & 3u];");
      add(kFsCompute, "let fogRangeKUpper = ubuf.fog.range_k[fogRangeIndexUpper >> 2u][fogRangeIndexUpper & 3u];");
      add(kFsCompute, "let fogRangeK = mix(fogRangeKLower, fogRangeKUpper, fract(fogRangeFloatIndex));");
      add(kFsCompute, "fogZe *= sqrt(fogRangeOffset * fogRangeOffset + fogRangeK * fogRangeK) / fogRangeK;");
    }
    add(kFsCompute, "var fogF = clamp(fogZe - ubuf.fog.c, 0.0, 1.0);");
    // The low three bits choose the curve. For fogF = 0.5, type 4 gives 1 - 2^-4 = 0.9375, 5 gives
    // 0.75, 6 gives 0.0625 and 7 gives 0.25; the rest are linear.
    switch (type & 7) {
      case 4: add(kFsCompute, "var fogZ = 1.0 - exp2(-8.0 * fogF);"); break;
      case 5: add(kFsCompute, "var fogZ = 1.0 - exp2(-8.0 * fogF * fogF);"); break;
      case 6: add(kFsCompute, "var fogZ = exp2(-8.0 * (1.0 - fogF));"); break;
      case 7:
        add(kFsCompute, "fogF = 1.0 - fogF;");
        add(kFsCompute, "var fogZ = exp2(-8.0 * fogF * fogF);");
        break;
      default: add(kFsCompute, "var fogZ = fogF;"); break;
    }
    // NO_FOG drops just the blend, so the uniform layout and the other statements stay the same.
    // Fog changes color and leaves alpha for the test.
    if (!no_fog()) add(kFsCompute, "prev = vec4f(mix(prev.rgb, ubuf.fog.color.rgb, clamp(fogZ, 0.0, 1.0)), prev.a);");
  }
}

// An alpha condition and whether it is constant: -1 varies, 0 false, 1 true.
struct AlphaCompareExpr {
  std::string text;
  int constant = -1;
};

AlphaCompareExpr constant(bool v) { return {v ? "true" : "false", v ? 1 : 0}; }

// alphaCompare lies in 0..255, so comparisons at the ends have fixed answers: nothing is below 0
// or above 255. The rest keep their parentheses, as negate puts a bare "!" in front.
AlphaCompareExpr alpha_compare(u32 comp, u32 ref) {
  switch (comp) {
    case 0: return constant(false);
    case 1: return ref == 0 ? constant(false) : AlphaCompareExpr{fmt::format("(alphaCompare < {}u)", ref)};
    case 2: return {fmt::format("(alphaCompare == {}u)", ref)};
    case 3: return ref == 255 ? constant(true) : AlphaCompareExpr{fmt::format("(alphaCompare <= {}u)", ref)};
    case 4: return ref == 255 ? constant(false) : AlphaCompareExpr{fmt::format("(alphaCompare > {}u)", ref)};
    case 5: return {fmt::format("(alphaCompare != {}u)", ref)};
    case 6: return ref == 0 ? constant(true) : AlphaCompareExpr{fmt::format("(alphaCompare >= {}u)", ref)};
    default: return constant(true);
  }
}

AlphaCompareExpr negate(const AlphaCompareExpr& e) {
  if (e.constant >= 0) return constant(e.constant == 0);
  return {fmt::format("!{}", e.text)};
}

// Op 1 is or, 2 is exclusive or, 3 is equality, and the rest mean and. Constant sides are folded
// away: "always" and "> 128" under and leave "(alphaCompare > 128u)", while true under exclusive
// or negates the other side.
AlphaCompareExpr alpha_combine(const AlphaCompareExpr& a, const AlphaCompareExpr& b, u32 op) {
  switch (op) {
    case 1:
      if (a.constant == 1 || b.constant == 1) return constant(true);
      if (a.constant == 0) return b;
      if (b.constant == 0) return a;
      return {fmt::format("({} || {})", a.text, b.text)};
    case 2:
      if (a.constant >= 0 && b.constant >= 0) return constant(a.constant != b.constant);
      if (a.constant == 1) return negate(b);
      if (b.constant == 1) return negate(a);
      if (a.constant == 0) return b;
      if (b.constant == 0) return a;
      return {fmt::format("({} != {})", a.text, b.text)};
    case 3:
      if (a.constant >= 0 && b.constant >= 0) return constant(a.constant == b.constant);
      if (a.constant == 1) return b;
      if (b.constant == 1) return a;
      if (a.constant == 0) return negate(b);
      if (b.constant == 0) return negate(a);
      return {fmt::format("({} == {})", a.text, b.text)};
    default:
      if (a.constant == 0 || b.constant == 0) return constant(false);
      if (a.constant == 1) return b;
      if (b.constant == 1) return a;
      return {fmt::format("({} && {})", a.text, b.text)};
  }
}

void Generator::alpha_test() {
  const AlphaCompare& ac = c_.alphaCompare;
  if (ac.comp0 == 7 && ac.comp1 == 7) return;
  const AlphaCompareExpr e =
      alpha_combine(alpha_compare(ac.comp0, ac.ref0 & 0xFF), alpha_compare(ac.comp1, ac.ref1 & 0xFF), ac.op);
  // The expression is the condition to pass, so a constant true needs no code, a constant false
  // discards each pixel, and otherwise its negation guards the discard.
  if (e.constant == 1) return;
  add(kFsCompute, "// Alpha compare");
  if (e.constant == 0) {
    add(kFsCompute, "discard;");
    return;
  }
  // Alpha is rounded to the 0..255 steps of the reference values, since equality on the raw float
  // would rarely hold.
  add(kFsCompute, "let alphaCompare = u32(round(clamp(prev.a, 0.0, 1.0) * 255.0));");
  add(kFsCompute, "if ({}) {{ discard; }}", negate(e).text);
}

// A shader with a Z texture must write depth itself and so returns a struct; the others return a
// bare color and leave depth to the rasterizer. ztexDepth is flipped back with 1 - z to suit the
// target's reversed depth.
void Generator::fragment_output() {
  if (ztex_op(c_) != 0) {
    p_[kModule] += "\nstruct FragmentOutput {\n    @location(0) color: vec4f,\n    @builtin(frag_depth) depth: f32,\n};\n";
    add(kFsCompute, "let fragDepth = {}ztexDepth;", "1.0 - ");
    p_[kFsReturnType] = "FragmentOutput";
    p_[kFsTail] = "    var out: FragmentOutput;\n    out.color = prev;\n    out.depth = fragDepth;\n    return out;";
  } else {
    p_[kFsReturnType] = "@location(0) vec4f";
    p_[kFsTail] = "    return prev;";
  }
}

std::string Generator::run() {
  // This is an assignment, not an append, so it has to stay ahead of the helpers that add structs
  // to kModule.
  p_[kModule] = wgsl_load_word(t_.pointerParameters, t_.safeVertexFetch);
  // Matrix indices read from vertex bytes stay inside the uploaded matrices;
  // past them is the identity, as GX's row 60 is.
  p_[kModule] += fmt::format(
      "fn gx_postex(i: u32) -> mat3x4f {{\n    if (i < {0}u) {{ return ubuf.postex_mtx[i]; }}\n    return {2};\n}}\n"
      "fn gx_nrm(i: u32) -> mat3x4f {{\n    if (i < {1}u) {{ return ubuf.nrm_mtx[i]; }}\n    return {2};\n}}\n",
      info_.mtxSlotCount, info_.nrmMtxSlotCount, kIdentityMtx);

  if (prim() != 0) {
    p_[kVsParams] = ",\n    @builtin(instance_index) iidx: u32";
    add(kUniform, "line_width: f32,");
    add(kUniform, "line_aspect_y: f32,");
    add(kUniform, "line_tex_offset: f32,");
    add(kUniform, "line_texcoord_mask: u32,");
  }
  // The calls from here on append to kUniform in turn, so moving one moves its uniforms in the
  // buffer. fixed_tex_coord adds a further rule: the texcoord calls come before
  // indirect_and_samples.
  vertex_position();
  add(kUniform, "proj: mat4x4f,");
  add(kUniform, "postex_mtx: array<mat3x4f, {}>,", info_.mtxSlotCount);
  add(kUniform, "nrm_mtx: array<mat3x4f, {}>,", info_.nrmMtxSlotCount);

  ztexStage_ = ztex_stage(c_);
  tev_stages();
  tev_registers();
  if (info_.lightingEnabled) {
    add(kUniform, "lights: array<Light, 8>,");
    add(kUniform, "lightState0: u32,");
    add(kUniform, "lightState1: u32,");
    add(kUniform, "lightState0a: u32,");
    add(kUniform, "lightState1a: u32,");
    p_[kModule] +=
        "\nstruct Light {\n    pos: vec3f,\n    dir: vec3f,\n    color: vec4f,\n    cos_att: vec3f,\n"
        "    dist_att: vec3f,\n};\n";
  }
  for (u32 ch = 0; ch < 2; ++ch)
    if (info_.sampledColorChannels.test(ch)) color_channel(ch);
  for (u32 k = 0; k < 4; ++k)
    if (info_.sampledKColors.test(k)) add(kUniform, "kcolor{}: vec4f,", k);
  for (u32 n = 0; n < 8; ++n)
    if (info_.sampledTexCoords.test(n)) texcoord(n);
  indirect_and_samples();
  ztex_and_fog();
  if (info_.usesPTTexMtx.any()) add(kUniform, "postmtx: array<mat3x4f, 20>,");
  if (info_.usesFog) add(kUniform, "fog: Fog,");
  if (info_.usesIndTexMtx.any()) add(kUniform, "ind_mtx: array<vec4i, 6>,");
  for (u32 n = 0; n < 8; ++n)
    if (info_.sampledTexCoords.test(n)) add(kUniform, "texcoord{}_scale: vec4f,", n);
  for (u32 m = 0; m < 8; ++m) {
    if (!info_.sampledTextures.test(m)) continue;
    add(kUniform, "tex{}_size_bias: vec4f,", m);
    // Each texture map takes two bindings by its own number, so map 3 is at 6 and 7 even if maps 0
    // to 2 are unused.
    p_[kTextures] += fmt::format("@group(2) @binding({1})\nvar tex{0}: texture_2d<f32>;\n"
                                 "@group(2) @binding({2})\nvar tex{0}_samp: sampler;\n",
                                 m, 2 * m, 2 * m + 1);
  }
  if (c_.flags & 16) add(kUniform, "zfreeze_plane: vec4f,");
  // Wraps the finished color after fog and before the alpha test, so the test and the output see
  // the same value.
  add(kFsCompute, "prev = tev_overflow_vec4f(prev);");
  alpha_test();
  fragment_output();

  std::string out;
  out.reserve(24000);
  out += wgsl_preamble_functions(t_.pointerParameters);
  out += p_[kModule];
  // array_start is twelve u32 read as [i >> 2][i & 3]: uniform arrays need a 16-byte stride.
  out += "\nstruct Uniform {\n    vtx_start: u32,\n    current_pnmtx: u32,\n    render_viewport_size: vec2f,\n"
         "    logical_viewport_size: vec2f,\n    pad: vec2u,\n    array_start: array<vec4u, 3>,";
  // The members above are the same for every config and take 80 bytes: 32 up to array_start and 48
  // for it. What follows depends on the config.
  out += p_[kUniform];
  out += "\n};\n\n@group(0) @binding(0)\nvar<storage, read> vbuf: array<u32>;\n@group(0) @binding(1)\n"
         "var<storage, read> abuf: array<u32>;\n@group(1) @binding(0)\nvar<uniform> ubuf: Uniform;\n";
  out += p_[kTextures];
  out += "\nstruct VertexOutput {\n    @builtin(position) pos: vec4f,";
  out += p_[kVaryings];
  out += "\n};\n\n@vertex\nfn vs_main(\n    @builtin(vertex_index) vidx: u32";
  out += p_[kVsParams];
  out += "\n) -> VertexOutput {\n    var out: VertexOutput;";
  out += p_[kVsBody1];
  out += p_[kVsBody2];
  out += "\n    return out;\n}\n\n@fragment\nfn fs_main(in: VertexOutput) -> ";
  out += p_[kFsReturnType];
  out += " {";
  // Declarations precede computation because TEV, fog and alpha code use the registers, samples
  // and coordinates declared there.
  out += p_[kFsDecl];
  out += p_[kFsCompute];
  out += "\n";
  out += p_[kFsTail];
  out += "\n}\n";
  return out;
}

}  // namespace

// Takes the flags once per shader, so a change halfway cannot mix two reader styles in one text.
ShaderTarget current_shader_target() {
  return {webgpu::g_safeVertexFetch, g_pointerParameters.load(std::memory_order_relaxed), webgpu::g_shaderDebug};
}

void set_wgsl_pointer_parameters(bool supported) { g_pointerParameters.store(supported); }

// A null instance or a missing entry point counts as no support. The answer is stored for later
// shaders as well as returned.
bool probe_wgsl_pointer_parameters(const webgpu::Procs& wgpu, WGPUInstance instance) {
  const bool on = instance && wgpu.InstanceHasWGSLLanguageFeature &&
                  wgpu.InstanceHasWGSLLanguageFeature(instance, WGPUWGSLLanguageFeatureName_UnrestrictedPointerParameters);
  set_wgsl_pointer_parameters(on);
  return on;
}

// Hashes the raw bytes, padding included, so configs must be cleared before being filled or equal
// ones may hash apart. The target flags are not part of the hash.
std::uint64_t shader_config_hash(const ShaderConfig& config) {
  return XXH3_64bits_withSeed(&config, sizeof(config), 0);
}

// Replaces each four-argument texture sample by a debug color: bit 1 gives flat gray and wins over
// bit 2, which shows the coordinates. Without either bit the source is returned as it came.
std::string apply_shader_debug(std::string src, std::uint32_t debug) {
  if (!(debug & 3)) return src;
  static constexpr std::string_view kCall = "textureSampleBias(";
  std::size_t pos = 0;
  while ((pos = src.find(kCall, pos)) != std::string::npos) {
    std::size_t i = pos + kCall.size();
    int depth = 0;
    std::vector<std::size_t> commas;
    // Finds the closing parenthesis of the call while counting nested ones, and records just the
    // commas at the outer level. In "vec2f(a, b)" the comma is at depth 1 and is not taken for an
    // argument break.
    for (; i < src.size(); ++i) {
      const char ch = src[i];
      if (ch == '(') ++depth;
      else if (ch == ')') {
        if (depth == 0) break;
        --depth;
      } else if (ch == ',' && depth == 0) {
        commas.push_back(i);
      }
    }
    if (i >= src.size()) break;
    // Three commas mean texture, sampler, coordinates and bias. A call of another shape is left
    // alone and the search resumes after it.
    if (commas.size() != 3) {
      pos = i;
      continue;
    }
    std::string replacement;
    if (debug & 1) {
      replacement = "vec4f(0.6, 0.6, 0.6, 1.0)";
    } else {
      // The third argument lies between the second and third commas. The view points into src, so
      // the replacement is formatted before src is changed.
      std::string_view coords(src.data() + commas[1] + 1, commas[2] - commas[1] - 1);
      while (!coords.empty() && coords.front() == ' ') coords.remove_prefix(1);
      replacement = fmt::format("vec4f(fract({}), 0.0, 1.0)", coords);
    }
    src.replace(pos, i + 1 - pos, replacement);
    pos += replacement.size();
  }
  return src;
}

std::string generate_wgsl(const ShaderConfig& config, const ShaderTarget& target) {
  Generator g(config, target);
  return apply_shader_debug(g.run(), target.debug);
}

std::string wgsl_dump_path(std::string_view cacheDir, std::uint64_t hash) {
  return fmt::format("{}/wgsl/{:016x}.wgsl", cacheDir, hash);
}

// The caller owns the returned module. The hash names the dump file and the label, so a module
// seen in a debugger can be matched to its text.
WGPUShaderModule build_shader(const ShaderConfig& config) {
  const std::uint64_t hash = shader_config_hash(config);
  const ShaderTarget target = current_shader_target();
  const std::string source = generate_wgsl(config, target);
  // Bit 4 of the debug flags writes the source to disk. Failures to create the directory or open
  // the file are ignored, and the module is built regardless.
  if ((target.debug & 4) && halden::g_config.cachePath) {
    std::error_code ec;
    std::filesystem::create_directories(fmt::format("{}/wgsl", halden::g_config.cachePath), ec);
    if (std::FILE* f = std::fopen(wgsl_dump_path(halden::g_config.cachePath, hash).c_str(), "wb")) {
      std::fwrite(source.data(), 1, source.size(), f);
      std::fclose(f);
    }
  }
  const std::string label = fmt::format("GX Shader {:x}", hash);
  WGPUShaderSourceWGSL wgsl{};
  wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
  // The descriptor holds pointers with explicit lengths into source and label, so both strings
  // must stay alive until the create call returns.
  wgsl.code = {source.data(), source.size()};
  WGPUShaderModuleDescriptor desc{};
  desc.nextInChain = &wgsl.chain;
  desc.label = {label.data(), label.size()};
  return webgpu::LoadedProcs().DeviceCreateShaderModule(webgpu::g_device, &desc);
}

}  // namespace halden::gx

// fmt finds this through argument-dependent lookup, which lets the fatal messages print a channel
// by name. A value outside the table is printed as its number.
std::string format_as(GXChannelID v) {
  static constexpr const char* kNames[] = {"GX_COLOR0",   "GX_COLOR1",     "GX_ALPHA0",     "GX_ALPHA1",
                                           "GX_COLOR0A0", "GX_COLOR1A1",   "GX_COLOR_ZERO", "GX_ALPHA_BUMP",
                                           "GX_ALPHA_BUMPN"};
  if (v < std::size(kNames)) return kNames[v];
  if (v == GX_COLOR_NULL) return "GX_COLOR_NULL";
  return fmt::format("GXChannelID({})", std::uint32_t(v));
}
