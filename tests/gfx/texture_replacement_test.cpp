// Texture replacement on the CPU and a Dawn Null device: the name grammar,
// the folder index, keys against xxhsum, the lookup order, side mips, the
// LRU cache, button-icon styles and dumps (read back by ImageMagick).
#include "halden/gfx/texture_replacement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "halden/gfx/dds.h"
#include "halden/gfx/texture.h"
#include "halden/gx_api.h"
#include "halden/host_memory.h"
#include "halden/halden.h"
#include "halden/webgpu/device.h"
#include "halden/webgpu/gpu_context.h"
#include "tests/gfx/log_capture.h"
#include "tests/support/files.h"
#include "tests/support/gpu_required.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
namespace tr = halden::gfx::texture_replacement;
using namespace halden::gfx;
using corvath::testing::LogCapture;
using corvath::testing::ReadFile;
using corvath::testing::RunProcess;
using corvath::testing::TempDir;
using corvath::testing::WriteFile;
using tr::RuntimeTextureKey;

namespace {

// The tests below also write these two numbers out as the last field of file names, so a changed
// value must be changed there too.
constexpr uint32_t kRGB5A3 = 5, kC8 = 9;

// Builds an expected key by hand, with no hashing, so a test can name a texture that has no bytes
// behind it.
RuntimeTextureKey Key(uint64_t tex, uint64_t tlut, uint32_t w, uint32_t h, bool paletted, uint32_t format) {
  RuntimeTextureKey k;
  k.textureHash = tex;
  k.tlutHash = tlut;
  k.width = w;
  k.height = h;
  k.isPaletted = paletted;
  k.format = format;
  return k;
}

// Gives an XXH64 reference computed outside the code under test: the bytes go through a file to
// the `xxhsum` tool. Each call overwrites the same file in `dir`. A failed run with no output
// fails the check and then throws from `stoull`.
uint64_t XxhSum(const fs::path& dir, const void* data, size_t size) {
  const fs::path file = dir / "xxh.bin";
  WriteFile(file, std::string(static_cast<const char*>(data), size));
  const auto r = RunProcess({"xxhsum", "-H1", file.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The tool prints the digest before the file name, and a 64-bit digest is 16 hex digits.
  return std::stoull(r.out.substr(0, 16), nullptr, 16);
}

// Writes a PNG (or DDS, by extension) through ImageMagick.
void MagickImage(const fs::path& out, const std::string& size, const std::string& colour,
                 const std::vector<std::string>& extra = {}) {
  fs::create_directories(out.parent_path());
  // `extra` goes between the source and the output name, because ImageMagick applies settings to
  // what follows them.
  std::vector<std::string> argv{"convert", "-size", size, "xc:" + colour};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The PNG32 prefix forces 8-bit RGBA; ImageMagick would otherwise be free to store a single
  // colour as a grey or palette PNG.
  argv.push_back(out.extension() == ".dds" ? "DDS:" + out.string() : "PNG32:" + out.string());
  const auto r = RunProcess(argv);
  // An ASSERT in a helper leaves only the helper: the calling test is marked as failed but runs
  // on.
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// A block-compressed DDS of w x h with zero blocks: a four-character code, or
// "DX10" with a DXGI format.
std::string BlockDds(const char* fourcc, uint32_t dxgi, uint32_t w, uint32_t h, uint32_t blockBytes) {
  // A plain DDS file has 4 magic bytes and a 124-byte header, 128 in all; the DX10 extension adds
  // 20, giving 148.
  std::string b(dxgi ? 148 : 128, '\0');
  // Stores a 32-bit value lowest byte first, as DDS wants it, whatever the host's byte order.
  // Offsets count from the start of the file, magic included.
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i));
  };
  put(0, 0x20534444);
  put(4, 124);
  // DDS stores the height before the width.
  put(12, h);
  put(16, w);
  put(76, 32);
  put(80, 4);
  // Copies exactly four characters and no terminator, so `fourcc` must have at least four.
  std::memcpy(&b[84], fourcc, 4);
  if (dxgi) {
    put(128, dxgi);
    put(132, 3);
    put(140, 1);
  }
  // Partial blocks count as whole ones: 5x5 with 8-byte blocks is 2 x 2 blocks, so 32 bytes follow
  // the header.
  b.append(size_t((w + 3) / 4) * ((h + 3) / 4) * blockBytes, '\0');
  return b;
}

// The configuration the module reads, pointed at a temporary tree.
class Replacement : public ::testing::Test {
 protected:
  // Saves the global configuration before changing it, so that TearDown can put it back for other
  // tests in the process.
  void SetUp() override {
    saved_ = halden::g_config;
    config_ = (dir_.path / "config").string();
    cache_ = (dir_.path / "cache").string();
    // The configuration holds bare pointers into `config_` and `cache_`. A test that assigns
    // either string must set the pointer again, since the characters may move.
    halden::g_config.configPath = config_.c_str();
    halden::g_config.cachePath = cache_.c_str();
    halden::g_config.textureReplacements = true;
    halden::g_config.textureDumps = false;
    // Sets the limit to 4 GiB for each test, because the eviction test leaves a limit of 512 bytes
    // behind.
    tr::set_replacement_cache_limit_for_testing(0x100000000ull);
  }
  // Shuts the module down first, while its configured paths and the registered memory are still in
  // place. The bytes themselves live in `blocks_`, which goes only when the fixture is destroyed,
  // after they have been unregistered.
  void TearDown() override {
    tr::shutdown();
    halden::g_config = saved_;
    for (const void* p : registered_) halden::gx::unregister_renderer_memory(p);
  }
  // These three paths start from `dir_`, not from the configuration, so `dumps()` does not follow
  // a test that points `cachePath` elsewhere.
  fs::path root() const { return dir_.path / "config" / "texture_replacements"; }
  fs::path mods() const { return dir_.path / "config" / "mods"; }
  fs::path dumps() const { return dir_.path / "cache" / "texture_dumps"; }
  // Bytes the renderer may read, kept alive for the test.
  uint8_t* Memory(size_t size, uint8_t seed) {
    // Growing the outer vector moves the inner ones but leaves their heap buffers where they are,
    // so pointers returned earlier stay valid and registered.
    blocks_.emplace_back(size);
    auto& b = blocks_.back();
    // The seed shifts every byte, so blocks of one size with different seeds differ and get keys
    // of their own. With seed 3, bytes 0, 1 and 32 are 3, 10 and 228. The last term keeps the
    // pattern from simply repeating every 256 bytes.
    for (size_t i = 0; i < size; ++i) b[i] = uint8_t(i * 7 + seed + (i >> 5));
    halden::gx::register_renderer_memory(b.data(), size);
    registered_.push_back(b.data());
    return b.data();
  }
  GXTexObj_ Texture(const void* data, uint16_t w, uint16_t h, uint32_t format, uint32_t tlut = 0) {
    GXTexObj_ o;
    // Formats 8 to 10 are the palette-indexed ones and need the initialiser that takes a palette
    // slot; for other formats `tlut` is ignored.
    if (format >= 8 && format <= 10)
      GXInitTexObjCI(&o, data, w, h, format, 0, 0, false, tlut);
    else
      GXInitTexObj(&o, data, w, h, format, 0, 0, false);
    return o;
  }

  TempDir dir_{"replacement-test"};
  std::string config_, cache_;
  HaldenConfig saved_{};
  std::vector<std::vector<uint8_t>> blocks_;
  // Pointers into `blocks_`, kept so that TearDown can unregister each one before the bytes are
  // freed.
  std::vector<const void*> registered_;
};

// A Dawn Null device for the textures the lookup creates.
class ReplacementOnDevice : public Replacement {
 protected:
  // Runs the base set-up first, then asks for a device with BC textures and, if that throws, for
  // one without. `bc_` records which attempt worked, so tests can leave out their BC parts.
  void SetUp() override {
    Replacement::SetUp();
    halden::webgpu::ContextOptions opt;
    opt.backend = WGPUBackendType_Null;
    opt.label = "replacement test";
    opt.onUncapturedError = [this](WGPUErrorType, std::string_view m) { errors_.emplace_back(m); };
    for (bool bc : {true, false}) {
      // The options are reused for the second attempt, so the feature asked for in the first has
      // to be removed.
      opt.requiredFeatures.clear();
      if (bc) opt.requiredFeatures.push_back(WGPUFeatureName_TextureCompressionBC);
      try {
        gpu_ = std::make_unique<halden::webgpu::GpuContext>(halden::webgpu::GpuContext::Create(opt));
        bc_ = bc;
        break;
      } catch (const std::exception&) {
      }
    }
    if (!gpu_) CORVATH_GPU_UNAVAILABLE("no Null device");
    set_texture_device({gpu_->device(), gpu_->queue(), WGPUTextureFormat_RGBA8Unorm});
    // Keeps the global flag in step with the device, since the lookup decides by this flag whether
    // it may load a BC file.
    halden::webgpu::g_bcTexturesSupported = bc_;
  }
  // The base TearDown comes first so that the module is shut down while the texture device is
  // still set. The errors are compared last, which also catches validation errors raised during
  // the clean-up. GoogleTest runs this even when SetUp gave up, so it must not use `gpu_`.
  void TearDown() override {
    Replacement::TearDown();
    halden::webgpu::g_bcTexturesSupported = false;
    set_texture_device({});
    EXPECT_EQ(errors_, std::vector<std::string>{});
  }
  std::unique_ptr<halden::webgpu::GpuContext> gpu_;
  // True when the device was created with the BC feature.
  bool bc_ = false;
  // Filled by the device's error callback. Tests need not look at it, because TearDown fails any
  // test that left a message here.
  std::vector<std::string> errors_;
};

}  // namespace

// Parses each name and compares the whole key. One hash field gives an unpaletted key, two give a
// paletted one, and `$` stands for any value in either place. The `m` and `arb` fields are
// accepted but leave no trace in the key.
TEST(ReplacementNames, Grammar) {
  const uint64_t h = 0x0123456789abcdefull;
  struct Case {
    const char* name;
    std::optional<RuntimeTextureKey> key;
  };
  const std::vector<Case> cases = {
      {"tex1_64x32_0123456789abcdef_5.dds", Key(h, 0, 64, 32, false, 5)},
      {"tex1_64x32_0123456789ABCDEF_5.dds", Key(h, 0, 64, 32, false, 5)},
      {"tex1_64x32_m_0123456789abcdef_5.PNG", Key(h, 0, 64, 32, false, 5)},
      {"tex1_32x32_00000000deadbeef_$_9.png", Key(0xdeadbeef, tr::kAnyTlut, 32, 32, true, 9)},
      {"tex1_32x32_$_14_arb.dds", Key(tr::kAnyTexture, 0, 32, 32, false, 14)},
      {"tex1_8x4_aa_bb_9.Dds", Key(0xaa, 0xbb, 8, 4, true, 9)},
      {"tex1_8x4_m_aa_bb_9_arb.png", std::nullopt},  // seven fields
      // More than 16 digits: the last 16 count.
      {"tex1_1x1_ff0123456789abcdef_0.dds", Key(h, 0, 1, 1, false, 0)},
      {"tex1_4294967295x1_1_0.dds", Key(1, 0, 0xFFFFFFFFu, 1, false, 0)},
      {"tex1_64x32_5.dds", std::nullopt},                  // no hash
      {"Tex1_64x32_abcd_5.dds", std::nullopt},             // prefix case
      {"tex1_64x32_abcd_5.jpeg", std::nullopt},            // extension
      {"tex1_64x32_abcd_5.dd", std::nullopt},
      {"tex1_64x32_aa_bb_9_arb.dds", std::nullopt},        // four fields after the size
      {"tex1_64x32_abcd_5", std::nullopt},                 // no extension
      {"tex1_64x32_abcg_5.dds", std::nullopt},             // not hex
      {"tex1_64x32__5.dds", std::nullopt},                 // empty hash
      {"tex1_64x32_abcd_+5.dds", std::nullopt},            // sign
      {"tex1_64x32_abcd_4294967296.dds", std::nullopt},    // format past 32 bits
      {"tex1_64y32_abcd_5.dds", std::nullopt},             // size without x
      {"tex1_64x_abcd_5.dds", std::nullopt},
      {"tex1_4294967296x1_abcd_5.dds", std::nullopt},
      {"tex1_.dds", std::nullopt},
      {"tex1_8x8_1_2_3_4_5.dds", std::nullopt},             // seven fields
      {"tex1_8x8_m_$_$_9.png", Key(tr::kAnyTexture, tr::kAnyTlut, 8, 8, true, 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto k = tr::parse_replacement_filename(c.name);
    // Both sides must agree on whether there is a key before either is dereferenced below.
    ASSERT_EQ(k.has_value(), c.key.has_value());
    if (!k) continue;
    EXPECT_EQ(*k, *c.key);
    // The written name parses back to the same key.
    EXPECT_EQ(tr::parse_replacement_filename(tr::format_replacement_filename(*k)), k);
  }
  // Written names always carry hashes as 16 lower-case digits, padded with zeros, so 0xab becomes
  // 00000000000000ab.
  EXPECT_EQ(tr::format_replacement_filename(Key(h, 0, 64, 32, false, 5)), "tex1_64x32_0123456789abcdef_5.dds");
  EXPECT_EQ(tr::format_replacement_filename(Key(0xab, 0x12, 8, 8, true, 9)),
            "tex1_8x8_00000000000000ab_0000000000000012_9.dds");
  // The function takes a stem without its extension, and wants `_mip` followed by digits at the
  // end: `mip3` fails for lack of the underscore, `_mip` for lack of a number.
  for (auto [stem, mip] : std::vector<std::pair<const char*, bool>>{
           {"tex1_8x8_aa_1_mip1", true}, {"tex1_8x8_aa_1_mip12", true}, {"tex1_8x8_aa_1_mip", false},
           {"tex1_8x8_aa_1_mipx", false}, {"_mip3", true}, {"mip3", false}})
    EXPECT_EQ(tr::is_sidecar_mip(stem), mip) << stem;
  // The comparison ignores case but goes by whole path components, so `/a/bc` is not inside
  // `/a/b`. An empty base contains nothing.
  EXPECT_TRUE(tr::is_relative_to("/a/B/c/d.png", "/A/b"));
  EXPECT_FALSE(tr::is_relative_to("/a/bc/d.png", "/a/b"));
  EXPECT_FALSE(tr::is_relative_to("/a", "/a/b"));
  EXPECT_FALSE(tr::is_relative_to("/a/b", ""));
}

// Lays out rival files for the same keys and checks which path each key resolves to. The main
// folder beats a mod (key aa), and mod b beats mod a (key bb). The file contents are never
// decoded, so plain words will do.
TEST_F(Replacement, IndexFoldersAndPriority) {
  const std::string name = "tex1_8x8_00000000000000aa_1.png";
  WriteFile(root() / "sub" / name, "main");
  WriteFile(mods() / "b" / "textures" / name, "mod b");
  WriteFile(mods() / "a" / "textures" / "tex1_8x8_00000000000000bb_1.png", "mod a");
  WriteFile(mods() / "b" / "textures" / "deep" / "tex1_8x8_00000000000000bb_1.dds", "mod b");
  WriteFile(mods() / "c" / "textures" / "tex1_8x8_00000000000000cc_1.png", "disabled mod");
  // The marker counts by its presence alone; it is empty here.
  WriteFile(mods() / "c" / "disabled", "");
  fs::create_directories(mods() / "d" / "textures");
  fs::create_symlink("nowhere", mods() / "d" / "disabled");  // a dangling link also counts
  WriteFile(mods() / "d" / "textures" / "tex1_8x8_00000000000000dd_1.png", "");
  WriteFile(mods() / "e" / "tex1_8x8_00000000000000ee_1.png", "no textures folder");
  // A side level is not a replacement in its own right: this one adds no entry, and the next
  // line's, which has no base image, leaves key ff without a match.
  WriteFile(root() / "tex1_8x8_00000000000000aa_1_mip1.png", "side mip");
  WriteFile(root() / "tex1_8x8_00000000000000ff_1_mip1.png", "side mip alone");
  WriteFile(root() / "tex1_8x8_0000000000000011_1.jpg", "wrong extension");
  WriteFile(root() / "notes.txt", "");
  // Links: a cycle back to the root, and one pack linked in twice.
  WriteFile(dir_.path / "pack" / "tex1_8x8_0000000000000022_1.png", "");
  // The index has to finish in spite of this cycle and must not count the files below it twice.
  fs::create_directory_symlink(root(), root() / "loop");
  fs::create_directory_symlink(dir_.path / "pack", root() / "pack1");
  fs::create_directory_symlink(dir_.path / "pack", root() / "sub" / "pack2");

  LogCapture log;
  tr::build_index();
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_FALSE(fs::exists(dumps()));  // dumps are off
  // Turns a missing entry into an empty string, so hits and misses can be compared in the same
  // way.
  auto path = [](const RuntimeTextureKey& k) -> std::string {
    const auto* e = tr::find_replacement_path(k);
    return e ? e->path.string() : "";
  };
  EXPECT_EQ(path(Key(0xaa, 0, 8, 8, false, 1)), (root() / "sub" / name).string());
  EXPECT_EQ(path(Key(0xbb, 0, 8, 8, false, 1)), (mods() / "b" / "textures" / "deep" / "tex1_8x8_00000000000000bb_1.dds").string());
  EXPECT_EQ(path(Key(0xcc, 0, 8, 8, false, 1)), "");
  EXPECT_EQ(path(Key(0xdd, 0, 8, 8, false, 1)), "");
  EXPECT_EQ(path(Key(0xee, 0, 8, 8, false, 1)), "");
  EXPECT_EQ(path(Key(0xff, 0, 8, 8, false, 1)), "");
  EXPECT_EQ(path(Key(0x11, 0, 8, 8, false, 1)), "");
  EXPECT_EQ(path(Key(0x22, 0, 8, 8, false, 1)), (root() / "pack1" / "tex1_8x8_0000000000000022_1.png").string());
  // The three are keys aa, bb and 22. Duplicates from other folders or links do not add to the
  // count.
  EXPECT_EQ(tr::replacement_stats().indexed, 3u);
  // Other lines may be logged as well, so the whole log is searched. The three folders are the
  // main one and the `textures` folders of mods a and b; c and d are disabled, and e has none.
  bool logged = false;
  for (const auto& l : log.lines)
    logged |= l.level == HALDEN_LOG_INFO &&
              l.text == "Indexed 3 texture replacements from 3 folder(s) (texture_replacements + mods)";
  EXPECT_TRUE(logged);
}

TEST_F(Replacement, DumpFolderInsideARootIsNotIndexed) {
  cache_ = root().string();  // dumps land in texture_replacements/texture_dumps
  // Assigning the string may have moved its characters, so the pointer is taken again.
  halden::g_config.cachePath = cache_.c_str();
  halden::g_config.textureDumps = true;
  WriteFile(root() / "texture_dumps" / "tex1_8x8_00000000000000aa_1.dds", "dump");
  // On a case-sensitive file system this is a separate folder, yet it is left out too, because the
  // dump path is compared without regard to case.
  WriteFile(root() / "TEXTURE_DUMPS" / "x" / "tex1_8x8_00000000000000ab_1.dds", "dump, other case");
  WriteFile(root() / "tex1_8x8_00000000000000bb_1.dds", "replacement");
  tr::build_index();
  EXPECT_EQ(tr::replacement_stats().indexed, 1u);
  EXPECT_TRUE(tr::find_replacement_path(Key(0xbb, 0, 8, 8, false, 1)));
}

TEST_F(Replacement, SwitchedOffIndexesAndCreatesNothing) {
  halden::g_config.textureReplacements = false;
  // The file goes under `mods` and not the main folder, so that the main folder could exist
  // afterwards only if `build_index` had created it.
  WriteFile(mods() / "a" / "textures" / "tex1_8x8_00000000000000aa_1.png", "");
  tr::build_index();
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_EQ(tr::replacement_stats().indexed, 0u);
  uint8_t* data = Memory(64, 1);
  EXPECT_EQ(tr::find_replacement(Texture(data, 8, 8, 1)), nullptr);
  // With replacements off, a lookup does not even count as a miss.
  EXPECT_EQ(tr::replacement_stats().reportedMisses, 0u);
}

TEST_F(Replacement, ButtonIconStyles) {
  // The environment override is read once per index build and stays for the
  // process, so each case runs in a child of its own.
  WriteFile(dir_.path / "config" / "button_icons" / "nintendo" / "tex1_8x8_00000000000000aa_1.png", "");
  WriteFile(dir_.path / "config" / "button_icons" / "xbox" / "tex1_8x8_00000000000000aa_1.png", "");
  WriteFile(dir_.path / "config" / "button_icons" / "xbox" / "tex1_8x8_00000000000000ab_1.png", "");
  struct Case {
    const char* env;
    int32_t afterBuild;
    int32_t set;
    int32_t afterSet;
  };
  // Style -1 means none, 1 is playstation and 2 nintendo. An unknown style such as 7 is ignored. A
  // style named in the environment wins over later calls, so playstation stays 1 after 2 is set,
  // while `off` starts at -1 but still lets 2 through.
  const std::vector<Case> cases = {
      {nullptr, -1, 7, -1},
      {nullptr, -1, 1, 1},
      {"playstation", 1, 2, 1},
      {"off", -1, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    // The child reports through its exit code, one bit for each check. An exit code of 5, for
    // example, means that the style after the build (1) and the icon counts (4) were wrong.
    const auto r = corvath::testing::RunInChild([&] {
      // This has to come before `build_index`, which is where the override is read.
      if (c.env) setenv("BUTTON_ICONS", c.env, 1);
      LogCapture log;
      tr::build_index();
      int bad = 0;
      if (tr::button_icon_style() != c.afterBuild) bad |= 1;
      tr::set_button_icon_style(c.set);
      if (tr::button_icon_style() != c.afterSet) bad |= 2;
      const auto s = tr::replacement_stats();
      // The counts are indexed by style: two xbox files at 0, no playstation files at 1, one
      // nintendo file at 2.
      if (s.buttonIcons[0] != 2 || s.buttonIcons[1] != 0 || s.buttonIcons[2] != 1) bad |= 4;
      int found = 0;
      for (const auto& l : log.lines) found += l.text == "Button icons 'xbox': 2 textures";
      if (found != 1) bad |= 8;
      return bad;
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
}

// Compares the keys with hashes from the external tool, then goes through the cases where a hash
// must be 0. For palettes, only the range between the lowest and highest index used is hashed,
// which lets palettes that differ elsewhere share a key.
TEST_F(Replacement, KeysMatchXxhsum) {
  tr::build_index();
  // RGB5A3 takes two bytes a texel, and 64x32 is already a whole number of 4x4 tiles, so all 4096
  // bytes are hashed.
  uint8_t* rgb5a3 = Memory(64 * 32 * 2, 3);
  const RuntimeTextureKey k = tr::build_runtime_key(Texture(rgb5a3, 64, 32, kRGB5A3));
  EXPECT_EQ(k.textureHash, XxhSum(dir_.path, rgb5a3, 64 * 32 * 2));
  EXPECT_EQ(k.tlutHash, 0u);
  EXPECT_FALSE(k.isPaletted);
  EXPECT_EQ(k.width, 64u);
  EXPECT_EQ(k.format, kRGB5A3);
  // Whole tiles: a 5 x 3 I8 texture hashes one 8 x 4 tile.
  uint8_t* i8 = Memory(32, 5);
  EXPECT_EQ(tr::build_runtime_key(Texture(i8, 5, 3, 1)).textureHash, XxhSum(dir_.path, i8, 32));
  // Bytes the renderer may not read give no hash.
  std::vector<uint8_t> outside(64 * 32 * 2, 1);
  EXPECT_EQ(tr::build_runtime_key(Texture(outside.data(), 64, 32, kRGB5A3)).textureHash, 0u);
  // The last byte of the tiles lies outside the readable block.
  uint8_t* shortBlock = Memory(31, 5);
  EXPECT_EQ(tr::build_runtime_key(Texture(shortBlock, 5, 3, 1)).textureHash, 0u);

  // C8 with indices 16-31: only those palette entries count.
  uint8_t* c8 = Memory(8 * 4, 0);
  // The values run from 16 to 31 twice over the 32 texels.
  for (int i = 0; i < 32; ++i) c8[i] = uint8_t(16 + i % 16);
  uint8_t* palette = Memory(256 * 2, 9);
  uint8_t* palette2 = Memory(256 * 2, 77);
  // Entry 16 starts at byte 32, as entries are two bytes each. Copying 32 bytes makes entries 16
  // to 31 equal, while the rest still differ because of the seeds.
  std::memcpy(palette2 + 32, palette + 32, 32);
  GXTlutObj t1{}, t2{};
  tr::register_tlut(&t1, palette, 2, 256);
  tr::register_tlut(&t2, palette2, 2, 256);
  // Registering only describes the palette; loading puts it into a slot, and slot 3 is the one the
  // texture below names.
  tr::load_tlut(&t1, 3);
  const RuntimeTextureKey p1 = tr::build_runtime_key(Texture(c8, 8, 4, kC8, 3));
  EXPECT_TRUE(p1.isPaletted);
  EXPECT_EQ(p1.textureHash, XxhSum(dir_.path, c8, 32));
  EXPECT_EQ(p1.tlutHash, XxhSum(dir_.path, palette + 32, 32));
  tr::load_tlut(&t2, 3);
  // The whole key is equal although the palette is another one, as the differing entries are not
  // used by the texture.
  EXPECT_EQ(tr::build_runtime_key(Texture(c8, 8, 4, kC8, 3)), p1);
  // A palette object loaded again into another slot copies the first slot's record.
  tr::load_tlut(&t2, 5);
  EXPECT_EQ(tr::build_runtime_key(Texture(c8, 8, 4, kC8, 5)), p1);
  // A never-registered object clears the slot.
  GXTlutObj stranger{};
  tr::load_tlut(&stranger, 5);
  EXPECT_EQ(tr::build_runtime_key(Texture(c8, 8, 4, kC8, 5)).tlutHash, 0u);
  // Entry 255 with a 16-entry palette: no palette hash.
  c8[0] = 255;
  GXTlutObj small{};
  tr::register_tlut(&small, palette, 2, 16);
  tr::load_tlut(&small, 6);
  EXPECT_EQ(tr::build_runtime_key(Texture(c8, 8, 4, kC8, 6)).tlutHash, 0u);
  // A palette outside readable memory leaves no record.
  std::vector<uint8_t> foreign(512, 3);
  GXTlutObj bad{};
  tr::register_tlut(&bad, foreign.data(), 2, 256);
  tr::load_tlut(&bad, 7);
  EXPECT_EQ(tr::build_runtime_key(Texture(c8, 8, 4, kC8, 7)).tlutHash, 0u);
}

// Goes through one phase after another on the same folder. Each phase ends with `shutdown`, so
// that the next `build_index` starts from the files as they then are, with no textures or failures
// remembered.
TEST_F(ReplacementOnDevice, LookupOrderSideMipsAndFailures) {
  uint8_t* data = Memory(16 * 16 * 2, 1);
  const GXTexObj_ obj = Texture(data, 16, 16, kRGB5A3);
  const RuntimeTextureKey key = tr::build_runtime_key(obj);
  const std::string exact = tr::format_replacement_filename(key);
  const std::string hex = fmt::format("{:016x}", key.textureHash);
  // The size in the name is that of the game's texture, not of the image: a 32x32 picture replaces
  // a 16x16 texture.
  MagickImage(root() / ("tex1_16x16_$_5.png"), "32x32", "red");
  tr::build_index();
  // Only the any-texture wildcard matches.
  auto t = tr::find_replacement(obj);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->isReplacement);
  EXPECT_EQ(t->size.width, 32u);
  // The same pointer shows that the second lookup did not load the file again.
  EXPECT_EQ(tr::find_replacement(obj), t);  // cached
  tr::shutdown();

  // The exact name over the wildcard, with side levels; _mip2 has the wrong size.
  MagickImage(root() / exact.substr(0, exact.size() - 4) += ".png", "32x32", "blue");
  MagickImage(root() / (exact.substr(0, exact.size() - 4) + "_mip1.png"), "16x16", "blue");
  // Level 2 of a 32x32 base must be 8x8. The chain stops at this file, so the good `_mip3` after
  // it is not used, and the texture keeps two levels, the base and `_mip1`.
  MagickImage(root() / (exact.substr(0, exact.size() - 4) + "_mip2.png"), "7x8", "blue");
  MagickImage(root() / (exact.substr(0, exact.size() - 4) + "_mip3.png"), "4x4", "blue");
  tr::build_index();
  // The texture of a first lookup and the warnings it logged.
  auto lookup = [](const GXTexObj_& o) {
    // The capture lasts only for this lookup, so messages from building the index are not counted.
    LogCapture log;
    auto found = tr::find_replacement(o);
    return std::pair{found, log.warnings()};
  };
  {
    const auto [tex, w] = lookup(obj);
    ASSERT_TRUE(tex);
    EXPECT_EQ(tex->mipCount, 2u);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("expected 8x8 for mip"), std::string::npos) << w[0];
    EXPECT_NE(w[0].find("_mip2.png, got 7x8"), std::string::npos) << w[0];
  }
  tr::shutdown();
  for (int a = 1; a <= 3; ++a) fs::remove(root() / (exact.substr(0, exact.size() - 4) + fmt::format("_mip{}.png", a)));

  // Side files beyond the chain a size allows: 2x2 has two levels.
  uint8_t* small = Memory(32, 2);
  const GXTexObj_ smallObj = Texture(small, 2, 2, kRGB5A3);
  const std::string smallName = tr::build_texture_replacement_name(smallObj);
  const std::string smallStem = smallName.substr(0, smallName.size() - 4);
  MagickImage(root() / (smallStem + ".png"), "2x2", "green");
  for (int a = 1; a <= 4; ++a) MagickImage(root() / (smallStem + fmt::format("_mip{}.png", a)), "1x1", "green");
  tr::build_index();
  {
    const auto [tex, w] = lookup(smallObj);
    ASSERT_TRUE(tex);
    // A 2x2 base can only be followed by 1x1. `_mip1` completes the chain, and of the three files
    // left over only `_mip2` is reported.
    EXPECT_EQ(tex->mipCount, 2u);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find(smallStem + "_mip2.png"), std::string::npos) << w[0];
  }
  tr::shutdown();

  // A broken file warns once and is not read again.
  fs::remove(root() / exact.substr(0, exact.size() - 4) += ".png");
  WriteFile(root() / exact, "not a dds file");
  tr::build_index();
  {
    LogCapture log;
    // The wildcard file of the first phase is still in the folder. A match that fails to load
    // therefore gives no replacement at all; the lookup does not fall back to the next rule.
    EXPECT_EQ(tr::find_replacement(obj), nullptr);
    EXPECT_EQ(tr::find_replacement(obj), nullptr);
    const auto w = log.warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], "texture_replacement: failed to load texture " + (root() / exact).string());
  }
  tr::shutdown();

  // A BC file without BC support.
  fs::remove(root() / exact);
  // With `dds:mipmaps=0` the file holds the base level only.
  MagickImage(root() / exact, "16x16", "red", {"-define", "dds:compression=dxt1", "-define", "dds:mipmaps=0"});
  // Turns the flag off even when the device could take BC, so the refusal is tested on either kind
  // of device.
  halden::webgpu::g_bcTexturesSupported = false;
  tr::build_index();
  {
    LogCapture log;
    EXPECT_EQ(tr::find_replacement(obj), nullptr);
    const auto w = log.warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], "texture_replacement: failed to load texture " + (root() / exact).string() +
                        fmt::format(" due to unsupported format: {}", uint32_t(WGPUTextureFormat_BC1RGBAUnorm)));
  }
  tr::shutdown();
  // The rest creates a real BC1 texture, which needs a device with the feature.
  if (!bc_) return;
  halden::webgpu::g_bcTexturesSupported = true;
  tr::build_index();
  t = tr::find_replacement(obj);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->format, WGPUTextureFormat_BC1RGBAUnorm);
}

// The three files have different widths, so the width tells which one was served: 8 for the
// any-palette file, 16 for playstation and 32 for nintendo.
TEST_F(ReplacementOnDevice, PaletteWildcardAndButtonIcons) {
  uint8_t* c8 = Memory(32, 0);
  uint8_t* palette = Memory(512, 4);
  GXTlutObj tlut{};
  tr::register_tlut(&tlut, palette, 2, 256);
  tr::load_tlut(&tlut, 0);
  const GXTexObj_ obj = Texture(c8, 8, 4, kC8, 0);
  const RuntimeTextureKey key = tr::build_runtime_key(obj);
  // A hash of 0 would mean that the palette was not found, and the names built below would then
  // test nothing about palettes.
  ASSERT_NE(key.tlutHash, 0u);
  const std::string any = fmt::format("tex1_8x4_{:016x}_$_9.png", key.textureHash);
  MagickImage(root() / any, "8x4", "red");
  MagickImage(dir_.path / "config" / "button_icons" / "playstation" / tr::format_replacement_filename(key), "16x8",
              "blue", {});
  MagickImage(dir_.path / "config" / "button_icons" / "nintendo" / tr::format_replacement_filename(key), "32x16",
              "green", {});
  tr::build_index();
  auto t = tr::find_replacement(obj);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size.width, 8u);  // any palette
  // A requested style takes effect at the next resolution.
  tr::set_button_icon_style(1);
  // Setting a style only requests it. Lookups go on as before until
  // `take_button_icon_style_change` reports the change, and it reports it once.
  EXPECT_EQ(tr::find_replacement(obj)->size.width, 8u);
  EXPECT_TRUE(tr::take_button_icon_style_change());
  EXPECT_FALSE(tr::take_button_icon_style_change());
  // The texture cached under the same key before the change is not served any more.
  EXPECT_EQ(tr::find_replacement(obj)->size.width, 16u);
  tr::set_button_icon_style(2);
  EXPECT_TRUE(tr::take_button_icon_style_change());
  EXPECT_EQ(tr::find_replacement(obj)->size.width, 32u);
  tr::set_button_icon_style(-1);
  EXPECT_TRUE(tr::take_button_icon_style_change());
  EXPECT_EQ(tr::find_replacement(obj)->size.width, 8u);
  // Setting the same style again is no change.
  tr::set_button_icon_style(-1);
  EXPECT_FALSE(tr::take_button_icon_style_change());
}

TEST_F(ReplacementOnDevice, CacheEvictsLeastRecentlyUsed) {
  // Four 16 x 16 RGBA8 replacements of 1 KiB each.
  std::vector<GXTexObj_> objs;
  std::vector<RuntimeTextureKey> keys;
  for (int i = 0; i < 4; ++i) {
    // Each texture gets its own seed, and so its own hash and file.
    objs.push_back(Texture(Memory(16 * 16 * 2, uint8_t(10 + i)), 16, 16, kRGB5A3));
    keys.push_back(tr::build_runtime_key(objs.back()));
    const std::string n = tr::format_replacement_filename(keys.back());
    MagickImage(root() / (n.substr(0, n.size() - 4) + ".png"), "16x16", "red");
  }
  tr::build_index();
  // The limit has room for exactly three textures of 16 * 16 * 4 = 1024 bytes.
  tr::set_replacement_cache_limit_for_testing(3 * 1024);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tr::find_replacement(objs[i]));
  // Reaching the limit exactly evicts nothing.
  EXPECT_EQ(tr::replacement_stats().cacheBytes, 3u * 1024);
  // A cache hit renews an entry's place in the order. Without this lookup, texture 0 would be the
  // one to go when the fourth is loaded.
  auto first = tr::find_replacement(objs[0]);  // 0 is now the most recent; 1 the least
  ASSERT_TRUE(tr::find_replacement(objs[3]));
  EXPECT_TRUE(tr::is_cached(keys[0]));
  EXPECT_FALSE(tr::is_cached(keys[1]));
  EXPECT_TRUE(tr::is_cached(keys[2]));
  EXPECT_TRUE(tr::is_cached(keys[3]));
  EXPECT_EQ(tr::replacement_stats().cacheBytes, 3u * 1024);
  // A texture larger than the whole limit evicts everything, itself too; the
  // caller still gets it, and holders keep theirs.
  tr::set_replacement_cache_limit_for_testing(512);
  auto big = tr::find_replacement(objs[1]);
  ASSERT_TRUE(big);
  EXPECT_EQ(tr::replacement_stats().cached, 0u);
  EXPECT_EQ(tr::replacement_stats().cacheBytes, 0u);
  // `first` was evicted, but the shared record keeps its GPU texture alive for as long as someone
  // holds it.
  EXPECT_TRUE(first->texture);
  auto again = tr::find_replacement(objs[1]);
  ASSERT_TRUE(again);
  // `big` is still held, so its address cannot have been reused, and a different pointer proves a
  // new load.
  EXPECT_NE(again, big);  // loaded anew
}

// Dumping is a side effect of a lookup that finds no replacement, so the lookups here return null
// and the files on disk are checked instead. No device is needed.
TEST_F(Replacement, DumpsOncePerKeyAndKeepExistingFiles) {
  halden::g_config.textureDumps = true;
  tr::build_index();
  ASSERT_TRUE(fs::is_directory(dumps()));
  uint8_t* data = Memory(8 * 4 * 2, 21);
  const GXTexObj_ obj = Texture(data, 8, 4, kRGB5A3);
  const fs::path file = dumps() / tr::build_texture_replacement_name(obj);
  EXPECT_EQ(tr::find_replacement(obj), nullptr);
  ASSERT_TRUE(fs::exists(file));
  // ImageMagick reads the dump as the console decode.
  const ConvertedTexture decoded = convert_texture(kRGB5A3, 8, 4, 1, {data, 64});
  const auto r = RunProcess({"convert", "dds:" + file.string(), "-depth", "8", "rgba:-"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, std::string(reinterpret_cast<const char*>(decoded.data.data), decoded.data.size));
  // Not again in this run, even when the file is gone.
  fs::remove(file);
  EXPECT_EQ(tr::find_replacement(obj), nullptr);
  EXPECT_FALSE(fs::exists(file));
  // Next run: an existing dump (perhaps edited) is kept.
  tr::shutdown();
  // After the shutdown the module no longer remembers the key as dumped, so only the existing file
  // can stop a second dump.
  tr::build_index();
  WriteFile(file, "edited by the user");
  EXPECT_EQ(tr::find_replacement(obj), nullptr);
  EXPECT_EQ(ReadFile(file), "edited by the user");

  // C8: nothing until a palette is loaded into its slot, then the key with the
  // palette hash is new and is dumped.
  uint8_t* c8 = Memory(32, 0);
  for (int i = 0; i < 32; ++i) c8[i] = uint8_t(i % 4);
  const GXTexObj_ ci = Texture(c8, 8, 4, kC8, 2);
  // Slot 2 has no palette yet, so there is nothing to decode the indices with.
  EXPECT_EQ(tr::find_replacement(ci), nullptr);
  // The one file is the edited dump from above.
  EXPECT_EQ(std::distance(fs::directory_iterator(dumps()), fs::directory_iterator{}), 1);
  uint8_t* palette = Memory(8, 0);
  // Each entry is two bytes, high byte first. With the top bit set, an entry is opaque with 5 bits
  // a channel: 0xFC00 has all the red bits set, 0x83E0 the green and 0x801F the blue.
  const uint8_t entries[8] = {0xFC, 0x00, 0x83, 0xE0, 0x80, 0x1F, 0xFF, 0xFF};  // RGB5A3 red, green, blue, white
  std::memcpy(palette, entries, 8);
  GXTlutObj tlut{};
  tr::register_tlut(&tlut, palette, 2, 4);
  tr::load_tlut(&tlut, 2);
  EXPECT_EQ(tr::find_replacement(ci), nullptr);
  // The name has to be built after the palette is loaded, as it contains the palette's hash.
  const fs::path ciFile = dumps() / tr::build_texture_replacement_name(ci);
  ASSERT_TRUE(fs::exists(ciFile)) << ciFile;
  const RuntimeTextureKey ciKey = tr::build_runtime_key(ci);
  EXPECT_EQ(ciFile.filename().string(), fmt::format("tex1_8x4_{:016x}_{:016x}_9.dds", ciKey.textureHash, ciKey.tlutHash));
  const auto rc = RunProcess({"convert", "dds:" + ciFile.string(), "-depth", "8", "rgba:-"});
  ASSERT_EQ(rc.exitCode, 0) << rc.err;
  ASSERT_EQ(rc.out.size(), 8u * 4 * 4);
  // Row 0 of the C8 tile: indices 0, 1, 2, 3, 0, 1, 2, 3.
  EXPECT_EQ(rc.out.substr(0, 16), std::string("\xff\x00\x00\xff\x00\xff\x00\xff\x00\x00\xff\xff\xff\xff\xff\xff", 16));
}

TEST_F(Replacement, LookupOrderOfAPalettedKey) {
  // One file per rule; each build sees the files left, and the first rule
  // that has a file wins: button icon, exact, any palette, any texture.
  const RuntimeTextureKey k = Key(0x1234, 0x5678, 16, 8, true, 9);
  const fs::path icon = dir_.path / "config" / "button_icons" / "nintendo" / tr::format_replacement_filename(k);
  const fs::path exact = root() / tr::format_replacement_filename(k);
  const fs::path anyTlut = root() / "tex1_16x8_0000000000001234_$_9.dds";
  const fs::path anyTex = root() / "tex1_16x8_$_0000000000005678_9.dds";
  for (const fs::path& p : {icon, exact, anyTlut, anyTex}) WriteFile(p, "");
  // Icons take part only once a style is active, and the request becomes active when the change is
  // taken on the next line.
  tr::set_button_icon_style(2);
  ASSERT_TRUE(tr::take_button_icon_style_change());
  // The list is in order of precedence. Each round removes the winner, so the next rule has to win
  // in the following round.
  for (const fs::path& expected : {icon, exact, anyTlut, anyTex}) {
    SCOPED_TRACE(expected.filename().string());
    tr::build_index();
    const auto* e = tr::find_replacement_path(k);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->path, expected);
    tr::shutdown();
    fs::remove(expected);
  }
  tr::build_index();
  EXPECT_EQ(tr::find_replacement_path(k), nullptr);
  // An any-texture file keeps the palette hash: another palette misses it.
  WriteFile(anyTex, "");
  tr::shutdown();
  tr::build_index();
  EXPECT_TRUE(tr::find_replacement_path(k));
  EXPECT_EQ(tr::find_replacement_path(Key(0x1234, 0x9999, 16, 8, true, 9)), nullptr);
  // Puts back the style this test changed and takes the change at once, so that none stays
  // pending.
  tr::set_button_icon_style(-1);
  tr::take_button_icon_style_change();
}

// WebGPU takes a block-compressed base only in whole blocks: odd bases are
// refused like unreadable files, without a WebGPU call, and not read again;
// the levels of a chain below a block are fine.
TEST_F(ReplacementOnDevice, OddBlockCompressedBasesAreRefused) {
  if (!bc_) CORVATH_GPU_UNAVAILABLE("no BC textures on the Null device");
  struct Base {
    const char* name;
    const char* fourcc;
    // A `dxgi` of 0 gives the plain header; any other value adds the DX10 extension with that
    // format.
    uint32_t dxgi, w, h, blockBytes;
  } bases[] = {
      {"5x5 DXT1", "DXT1", 0, 5, 5, 8},
      {"1x1 DXT5", "DXT5", 0, 1, 1, 16},
      {"6x2 ATI2", "ATI2", 0, 6, 2, 16},
      {"4x6 BC7", "DX10", 98, 4, 6, 16},
  };
  uint8_t* data = Memory(16 * 16 * 2, 3);
  const GXTexObj_ obj = Texture(data, 16, 16, kRGB5A3);
  const fs::path file = root() / tr::build_texture_replacement_name(obj);
  for (const Base& b : bases) {
    // Every round overwrites the same file, so the key stays the same and only the contents vary.
    WriteFile(file, BlockDds(b.fourcc, b.dxgi, b.w, b.h, b.blockBytes));
    tr::build_index();
    {
      LogCapture log;
      EXPECT_EQ(tr::find_replacement(obj), nullptr) << b.name;
      // The second lookup must add no warning: the single message below has to cover both calls.
      EXPECT_EQ(tr::find_replacement(obj), nullptr) << b.name;
      EXPECT_EQ(log.warnings(), std::vector<std::string>{"texture_replacement: failed to load texture " + file.string()})
          << b.name;
    }
    // Two lookups of one bad file count as one failure. The count is 1 again in every round, so
    // the shutdown below resets it.
    EXPECT_EQ(tr::replacement_stats().failed, 1u) << b.name;
    tr::shutdown();
  }

  // An 8x8 base with 4x4, 2x2 and 1x1 side files keeps four levels.
  const std::string stem = file.stem().string();
  WriteFile(file, BlockDds("DXT1", 0, 8, 8, 8));
  // The shifts give 4, 2 and 1. `BlockDds` rounds each up to one block, so all three files carry 8
  // bytes of data.
  for (uint32_t a = 1; a <= 3; ++a)
    WriteFile(root() / fmt::format("{}_mip{}.dds", stem, a), BlockDds("DXT1", 0, 8 >> a, 8 >> a, 8));
  tr::build_index();
  LogCapture log;
  auto t = tr::find_replacement(obj);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->mipCount, 4u);
  EXPECT_EQ(t->format, WGPUTextureFormat_BC1RGBAUnorm);
  EXPECT_EQ(log.warnings(), std::vector<std::string>{});
}

// Without a device under CI=true the device tests fail instead of skipping.
TEST(ReplacementOnDeviceWithoutADevice, FailsUnderCi) {
  // Runs this test program again, with a library path that does not exist. The filter asks for a
  // dot right after `ReplacementOnDevice`, so it does not match this test, and the child does not
  // start children of its own.
  const auto r = RunProcess({"/proc/self/exe", "--gtest_filter=ReplacementOnDevice.*"}, {},
                            {"DAWN_LIBRARY=/nonexistent/libwebgpu_dawn.so", "CI=true"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("no Null device (a failure under CI=true)"), std::string::npos) << r.out;
  // The exit code would be 1 even if just one test failed and the others were skipped, so skips
  // are ruled out separately.
  EXPECT_EQ(r.out.find("[  SKIPPED ]"), std::string::npos) << r.out;
}
