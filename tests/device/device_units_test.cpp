// The device start-up's decisions, the frame-buffer size rules, the render
// mode store and the renderer's logger, each on its own (no window, no GPU).
#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "halden/gfx/device.h"
#include "halden/halden.h"
#include "halden/webgpu/device.h"
#include "halden/window/vi.h"
#include "halden/window/window.h"
#include "tests/support/process.h"

namespace {

using halden::window::FrameBufferExtent;
using halden::window::FrameBufferRequest;
namespace webgpu = halden::webgpu;

// Feeds plain values to the start-up, sizing and logging rules and compares the results, mostly
// row by row from tables. The flag tests chain two steps: parse_gfx_flags makes a list of names,
// which dawn_toggles, choose_vertex_fetch and shader_debug_bits then interpret. The render mode,
// the aspect lock, the line target and the log callback and level are process-wide state, so tests
// that change them in this process put them back before they end. Log lines are collected in
// g_delivered through Capture, while output to standard error and the fatal exit are observed in
// child processes.
TEST(GfxFlags, SplitTrimmedAndTogglesInOrder) {
  const auto flags = webgpu::parse_gfx_flags(" validate ,,-use_dxc");
  ASSERT_EQ(flags, (std::vector<std::string>{"validate", "-use_dxc"}));
  const auto toggles = webgpu::dawn_toggles(flags, WGPUBackendType_OpenGLES);
  // Validation stays on (no skip_validation), robust access too; use_dxc is
  // both enabled (first) and disabled.
  EXPECT_EQ(toggles.enabled, (std::vector<std::string>{"use_dxc", "use_user_defined_labels_in_backend",
                                                       "disable_symbol_renaming", "enable_immediate_error_handling"}));
  EXPECT_EQ(toggles.disabled, std::vector<std::string>{"use_dxc"});

  EXPECT_TRUE(webgpu::parse_gfx_flags("").empty());
  // Blank pieces between commas vanish; they must not turn into flags with empty names.
  EXPECT_TRUE(webgpu::parse_gfx_flags(" , ,").empty());
}

TEST(GfxFlags, TogglesByFlagAndBackend) {
  struct Case {
    const char* flags;
    WGPUBackendType backend;
    std::vector<std::string> tail;  // after the four that are always there
    std::vector<std::string> disabled;
  };
  // A plus sign enables the named toggle and a minus sign disables it; a sign with no name behind
  // it is dropped. The monolithic cache toggle appears for Vulkan alone and nomono removes it,
  // while robust changes nothing because robust access is already the default.
  const Case cases[] = {
      {"", WGPUBackendType_OpenGLES, {"skip_validation"}, {}},
      {"norobust", WGPUBackendType_OpenGLES, {"skip_validation", "disable_robustness"}, {}},
      {"robust", WGPUBackendType_OpenGLES, {"skip_validation"}, {}},
      {"", WGPUBackendType_Vulkan, {"skip_validation", "vulkan_monolithic_pipeline_cache"}, {}},
      {"nomono", WGPUBackendType_Vulkan, {"skip_validation"}, {}},
      {"+allow_unsafe_apis,+,-,-x", WGPUBackendType_Null, {"skip_validation", "allow_unsafe_apis"}, {"x"}},
  };
  for (const Case& c : cases) {
    const auto t = webgpu::dawn_toggles(webgpu::parse_gfx_flags(c.flags), c.backend);
    // This must stop the test, since begin() + 4 on a shorter list would be undefined.
    ASSERT_GE(t.enabled.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(t.enabled.begin() + 4, t.enabled.end()), c.tail) << c.flags;
    EXPECT_EQ(t.disabled, c.disabled) << c.flags;
  }
}

TEST(VertexFetch, FirstRuleThatApplies) {
  struct Case {
    const char* flags;
    std::uint32_t mode;
    bool adreno;
    bool on;
    std::string description;
  };
  // Debug flags come before the setting, and the setting before the automatic choice. In the first
  // row nosafefetch beats safefetch, setting 1 and the Adreno adapter together. Setting 2 means
  // off, 1 on, and 0 leaves it to the adapter; a flag such as notex has no say.
  const Case cases[] = {
      {"nosafefetch,safefetch", 1, true, false, "off (debug flag)"},
      {"safefetch", 2, false, true, "on (debug flag)"},
      {"", 2, true, false, "off (setting)"},
      {"", 1, false, true, "on (setting)"},
      {"", 0, true, true, "on (auto: Qualcomm Adreno)"},
      {"notex", 0, false, false, "off (auto)"},
  };
  for (const Case& c : cases) {
    const auto choice = webgpu::choose_vertex_fetch(webgpu::parse_gfx_flags(c.flags), c.mode, c.adreno);
    EXPECT_EQ(choice.on, c.on) << c.flags << " " << c.mode;
    EXPECT_EQ(choice.description, c.description);
  }
  // The result is a set of bits, not a count: 5 is 4 | 1 for the two flags.
  EXPECT_EQ(webgpu::shader_debug_bits(webgpu::parse_gfx_flags("dumpwgsl,notex")), 5u);
  EXPECT_EQ(webgpu::shader_debug_bits({}), 0u);
}

TEST(VertexFetch, AdrenoByAnyOfItsNames) {
  // The vendor number is enough when all names are empty, and any one of the names is enough
  // without it.
  EXPECT_TRUE(webgpu::is_qualcomm_adreno("", "", "", 0x5143));
  EXPECT_TRUE(webgpu::is_qualcomm_adreno("QUALCOMM", "", "", 0));
  EXPECT_TRUE(webgpu::is_qualcomm_adreno("", "Adreno (TM) 690", "", 0));
  EXPECT_TRUE(webgpu::is_qualcomm_adreno("", "", "Qualcomm Technologies", 0));
  // A near miss: "adrenaline" shares its first five letters with Adreno but does not contain the
  // name.
  EXPECT_FALSE(webgpu::is_qualcomm_adreno("Mesa", "llvmpipe", "adrenaline", 0x10005));
}

TEST(DeviceLimits, AdapterValuesWithFloors) {
  // Starting from undefined values means that just the fields assigned below count as reported by
  // the adapter.
  WGPULimits adapter = webgpu::UndefinedLimits();
  adapter.maxTextureDimension1D = 8192;
  adapter.maxTextureDimension2D = 16384;
  adapter.maxTextureDimension3D = 0;  // not reported
  adapter.maxTextureArrayLayers = 256;
  adapter.maxDynamicStorageBuffersPerPipelineLayout = 4;
  adapter.maxStorageBuffersPerShaderStage = 8;
  adapter.maxBindGroups = 4;
  struct Case {
    std::uint32_t uniformAlign, storageAlign, wantUniform, wantStorage;
  };
  // For alignments a smaller number is the stronger demand, so the adapter's value is raised to at
  // least 64 for uniform and 16 for storage buffers: 32 and 4 become 64 and 16, while 256 stays.
  for (const Case c : {Case{32, 4, 64, 16}, Case{256, 256, 256, 256}, Case{64, 16, 64, 16}}) {
    adapter.minUniformBufferOffsetAlignment = c.uniformAlign;
    adapter.minStorageBufferOffsetAlignment = c.storageAlign;
    const WGPULimits l = webgpu::required_limits(adapter);
    EXPECT_EQ(l.minUniformBufferOffsetAlignment, c.wantUniform);
    EXPECT_EQ(l.minStorageBufferOffsetAlignment, c.wantStorage);
    EXPECT_EQ(l.maxTextureDimension1D, 8192u);
    EXPECT_EQ(l.maxTextureDimension2D, 16384u);
    // The unreported 0 turns into "undefined", which asks for the default, instead of being passed
    // on as a limit of zero.
    EXPECT_EQ(l.maxTextureDimension3D, WGPU_LIMIT_U32_UNDEFINED);
    EXPECT_EQ(l.maxTextureArrayLayers, 256u);
    EXPECT_EQ(l.maxDynamicStorageBuffersPerPipelineLayout, 4u);
    EXPECT_EQ(l.maxStorageBuffersPerShaderStage, 8u);
    // Not named: left to the default.
    EXPECT_EQ(l.maxBindGroups, WGPU_LIMIT_U32_UNDEFINED);
    EXPECT_EQ(l.maxBufferSize, WGPU_LIMIT_U64_UNDEFINED);
  }
}

TEST(DeviceBackends, RequestTableAndNames) {
  // The table translates numbers without asking whether the platform has the back end; finding
  // that out is left to the start-up attempt.
  EXPECT_EQ(webgpu::requested_backend_type(HALDEN_BACKEND_D3D12), WGPUBackendType_D3D12);
  EXPECT_EQ(webgpu::requested_backend_type(HALDEN_BACKEND_OPENGLES), WGPUBackendType_OpenGLES);
  EXPECT_EQ(webgpu::requested_backend_type(HALDEN_BACKEND_NULL), WGPUBackendType_Null);
  EXPECT_EQ(webgpu::requested_backend_type(9), WGPUBackendType_Null);
  EXPECT_STREQ(webgpu::device_lost_reason_name(WGPUDeviceLostReason_FailedCreation), "FailedCreation");
  // An unknown reason gives an empty string and not null, which EXPECT_STREQ tells apart.
  EXPECT_STREQ(webgpu::device_lost_reason_name(static_cast<WGPUDeviceLostReason>(77)), "");
  std::size_t count = 0;
  const HaldenBackend* order = halden_get_available_backends(&count);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(order[0], HALDEN_BACKEND_VULKAN);
  EXPECT_EQ(order[1], HALDEN_BACKEND_OPENGLES);
  EXPECT_EQ(order[2], HALDEN_BACKEND_NULL);
  // The count is optional, and the same pointer comes back, so the list is not allocated for each
  // call.
  EXPECT_EQ(halden_get_available_backends(nullptr), order);
}

// The worked examples: 1080 lines on the 640 x 528 default mode whose visible
// height is 480 (what vi reports before any mode).
TEST(FrameBufferSize, Rules) {
  struct Case {
    const char* what;
    // In order: window width and height, mode width and height, visible height, line target,
    // scale, fixed aspect, and whether to fit the aspect. A zero line target, scale or aspect
    // means that it is not set.
    FrameBufferRequest r;
    FrameBufferExtent want;
  };
  // 16:9 as a float. It multiplies the visible lines in row a, 1080 * 1.7777778 = 1920, and the
  // scaled mode height in row b, 1056 * 1.7777778 = 1877.3, cut to 1877.
  const float kWide = 1.7777778f;
  // A line target counts visible lines, so the full height grows in proportion: 528 * 1080 / 480 =
  // 1188, a factor of 2.25, which makes the 640 wide mode 1440. Where the aspect would give less
  // than the scaled mode width, the width is held and the height grows: at scale 2 and 1:1, 1056
  // is below 1280, hence 1280x1280.
  const Case cases[] = {
      {"a: lines and fixed 16:9", {1920, 1080, 640, 528, 480, 1080, 0, kWide, true}, {1920, 1188}},
      {"d: lines, aspect fit", {1920, 1080, 640, 528, 480, 1080, 0, 0, true}, {1440, 1188}},
      {"d: minimised, aspect fit", {0, 0, 640, 528, 480, 1080, 0, kWide, true}, {1440, 1188}},
      {"f: minimised, fixed aspect, no fit", {0, 0, 640, 528, 480, 1080, 0, kWide, false}, {1440, 1440}},
      {"d: no scale, fit the window (worked by hand)", {1000, 800, 640, 528, 528, 0, 0, 0, true}, {970, 800}},
      {"b: scale 2 at 16:9", {1000, 800, 640, 528, 528, 0, 2, kWide, true}, {1877, 1056}},
      {"b: scale 2 at 1:1 (narrower than the mode)", {1000, 800, 640, 528, 528, 0, 2, 1, true}, {1280, 1280}},
      {"c: largest 2:1 inside the window", {1000, 800, 640, 528, 528, 0, 0, 2, true}, {1000, 500}},
      {"e: lines, window ratio", {1600, 800, 640, 528, 480, 1080, 0, 0, false}, {2160, 1188}},
      {"e: ratio 0.1 floored", {100, 1000, 640, 528, 480, 1080, 0, 0, false}, {320, 1188}},
      {"f: scale, ratio 0.1 floored", {100, 1000, 640, 528, 528, 0, 1, 0, false}, {640, 2160}},
      {"g: the window itself", {1000, 800, 0, 0, 0, 0, 0, 0, false}, {1000, 800}},
  };
  // The floored rows use a ratio of at least 320 / 1080. For a 100x1000 window that gives 1080 *
  // 0.2963 = 320 wide with a line target, and at scale 1 a height of 640 / 0.2963 = 2160. Without
  // any mode or setting the window size passes through.
  for (const Case& c : cases)
    EXPECT_EQ(halden::window::frame_buffer_size(c.r), c.want)
        << c.what << ": got " << halden::window::frame_buffer_size(c.r).width << "x"
        << halden::window::frame_buffer_size(c.r).height;
}

TEST(FrameBufferSize, OutOfRangeSizesClampInsteadOfOverflowing) {
  // The limit is that of a signed 32-bit integer, half the range the unsigned fields could hold.
  const std::uint32_t kMax = std::numeric_limits<std::int32_t>::max();
  // A tiny fixed aspect at a huge scale: FW would be far past any integer.
  FrameBufferRequest r{1000, 800, 640, 528, 528, 0, 1e30f, 0, true};
  // Converting a float beyond the integer's range is undefined, so the clamp has to come before
  // the conversion.
  EXPECT_EQ(halden::window::frame_buffer_size(r), (FrameBufferExtent{kMax, kMax}));
  r = {1000, 800, 640, 528, 528, 0, 1e-30f, 0, true};
  // At this scale both sides would round to 0, and a texture needs at least one pixel each way.
  EXPECT_EQ(halden::window::frame_buffer_size(r), (FrameBufferExtent{1, 1}));
}

TEST(RenderModeStore, SizesAndAspectCorrection) {
  namespace vi = halden::vi;
  // Null selects the default mode, so the result does not depend on what ran earlier.
  vi::configure(nullptr);
  EXPECT_EQ(vi::render_mode_size(), (vi::Size{640, 528}));
  EXPECT_EQ(vi::visible_fb_size(), (vi::Size{640, 528}));
  EXPECT_FLOAT_EQ(vi::present_aspect_correction(), 1.0f);

  // Zeroed, so viTVmode starts as 0, which selects the NTSC figures.
  GXRenderModeObj mode{};
  mode.fbWidth = 608;
  mode.efbHeight = 480;
  mode.viWidth = 640;
  mode.viHeight = 480;
  VIConfigure(&mode);
  // The mode given to VIConfigure changes the visible size alone; the render size stays at its
  // default.
  EXPECT_EQ(vi::render_mode_size(), (vi::Size{640, 528}));
  EXPECT_EQ(vi::visible_fb_size(), (vi::Size{608, 480}));
  // NTSC: (486 x 640) / (710.85 x 480).
  EXPECT_NEAR(vi::present_aspect_correction(), 0.9115847, 1e-6);
  // Locked 4:3 on that picture.
  VILockAspectRatio(4, 3);
  // The lock is multiplied by the correction of the current mode: 4 / 3 * 0.9115847 = 1.2154463.
  float aspect = 0;
  ASSERT_TRUE(halden::window::get_present_aspect_ratio(aspect));
  EXPECT_NEAR(aspect, 1.2154463, 1e-6);
  VILockAspectRatio(16, 0);
  // A zero term means no lock. The function returns false and also overwrites the old ratio with
  // 0.
  EXPECT_FALSE(halden::window::get_present_aspect_ratio(aspect));
  EXPECT_EQ(aspect, 0.0f);

  // The television format sits above the two lowest bits of this field, hence the shift.
  mode.viTVmode = 1 << 2;  // PAL
  mode.viWidth = 670;
  mode.viHeight = 574;
  VIConfigure(&mode);
  EXPECT_NEAR(vi::present_aspect_correction(), (576.0 * 670) / (702.0 * 574), 1e-6);
  mode.viTVmode = 4 << 2;  // debug PAL
  VIConfigure(&mode);
  EXPECT_NEAR(vi::present_aspect_correction(), (576.0 * 670) / (702.0 * 574), 1e-6);
  // With no height there is nothing to divide by, and the correction falls back to 1.
  mode.viHeight = 0;
  VIConfigure(&mode);
  EXPECT_FLOAT_EQ(vi::present_aspect_correction(), 1.0f);
  // The word the GX layer reads packs the same size, width low.
  EXPECT_EQ(halden::vi::configured_fb_size(), (std::uint64_t{528} << 32) | 640);
  vi::configure(nullptr);
}

TEST(FrameBufferSettings, NonNumbersAreIgnored) {
  halden::window::set_frame_buffer_lines(-5);
  EXPECT_FALSE(halden::window::frame_buffer_line_target());
  halden::window::set_frame_buffer_lines(720);
  EXPECT_TRUE(halden::window::frame_buffer_line_target());
  // NaN and infinity must leave the 720 in force; if they were stored, or treated as "off", the
  // check below would notice a cleared target.
  halden::window::set_frame_buffer_lines(std::nanf(""));
  halden::window::set_frame_buffer_lines(std::numeric_limits<float>::infinity());
  EXPECT_TRUE(halden::window::frame_buffer_line_target());
  halden::window::set_fixed_aspect(std::nanf(""));
  float aspect = -1;
  halden::window::unlock_present_aspect_ratio();
  EXPECT_FALSE(halden::window::get_present_aspect_ratio(aspect));
  halden::window::set_frame_buffer_lines(0);
}

// The logger, in children: what it prints is the process's own stderr.
std::vector<std::string> g_delivered;
// The text is taken by its length, so a zero byte inside it survives. The module is joined as a C
// string and must not be null, which the unnamed module below puts to the test.
void Capture(HaldenLogLevel level, const char* module, const char* text, std::size_t length) {
  g_delivered.push_back(std::to_string(level) + "|" + module + "|" + std::string(text, length));
}

TEST(RendererLog, LevelFilterAndCallback) {
  g_delivered.clear();
  halden::set_log_callback(Capture);
  halden::set_log_level(HALDEN_LOG_WARNING);
  const halden::Module log{"halden::gpu"};
  log.report(HALDEN_LOG_INFO, "dropped {}", 1);
  log.report(HALDEN_LOG_WARNING, "kept {}", 2);
  // A zero byte in an argument must neither end the line nor shorten it. The expected text is 17
  // bytes: 2 for the level, 11 for the name, 1 bar and the 3 bytes a, zero, b.
  log.report(HALDEN_LOG_ERROR, "a{}b", std::string_view("\0", 1));
  const halden::Module unnamed{nullptr};
  unnamed.report(HALDEN_LOG_ERROR, "no name");
  // Restored before the assertion, which would otherwise leave the callback in place for later
  // tests when it fails.
  halden::set_log_callback(nullptr);
  halden::set_log_level(HALDEN_LOG_INFO);
  ASSERT_EQ(g_delivered.size(), 3u);
  EXPECT_EQ(g_delivered[0], "2|halden::gpu|kept 2");
  EXPECT_EQ(g_delivered[1], std::string("3|halden::gpu|a\0b", 17));
  EXPECT_EQ(g_delivered[2], "3||no name");
}

TEST(RendererLog, StandardErrorLineAndFatal) {
  const auto line = corvath::testing::RunInChild([] {
    halden::set_log_callback(nullptr);
    const halden::Module log{"halden::gpu"};
    log.report(HALDEN_LOG_ERROR, "x {}", 5);
    // A level outside the named ones is still printed, labelled "unknown".
    HaldenLogLevel odd = static_cast<HaldenLogLevel>(7);
    halden::log_internal(odd, "m", "odd", 3);
    return 0;
  });
  EXPECT_EQ(line.exitCode, 0);
  EXPECT_EQ(line.err, "[error] [halden::gpu] x 5\n[unknown] [m] odd\n");

  // Delivered whatever the level, then the process ends (no box: RUNTIME_NO_POPUP).
  const auto fatal = corvath::testing::RunInChild([]() -> int {
    halden::set_log_callback(nullptr);
    // Higher than the fatal level itself, so an ordinary filter would drop the message.
    halden::set_log_level(static_cast<HaldenLogLevel>(9));
    const halden::Module log{""};
    // The lambda promises an int but returns none, which is sound because fatal does not return.
    log.fatal("it broke at {}", 3);
  });
  EXPECT_EQ(fatal.signal, SIGABRT);
  EXPECT_EQ(fatal.err, "[fatal] [] it broke at 3\n");

  EXPECT_EQ(halden::fatal_dialog_text("halden::gpu", "lost"),
            "Halden stopped because of a fatal renderer error in halden::gpu:\n\nlost\n\n"
            "See the console and log files for more details.");
  // An empty and a null name give the same text, with the "in" part left out and not left
  // dangling.
  for (const char* unnamed : {"", static_cast<const char*>(nullptr)})
    EXPECT_EQ(halden::fatal_dialog_text(unnamed, "lost"),
              "Halden stopped because of a fatal renderer error:\n\nlost\n\n"
              "See the console and log files for more details.");
}

// The machine report against what the shell tools read from the same places.
TEST(SystemInformation, MatchesTheSystemsOwnTools) {
  const auto sh = [](const char* script) {
    // Command output ends in a line break, which the log lines do not have, so it is cut before
    // the comparison.
    std::string out = corvath::testing::RunProcess({"sh", "-c", script}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  g_delivered.clear();
  halden::set_log_callback(Capture);
  halden::log_system_information();
  halden::set_log_callback(nullptr);
  const auto has = [](const std::string& line) {
    return std::find(g_delivered.begin(), g_delivered.end(), line) != g_delivered.end();
  };
  // Delivered lines begin with the level as a number; 1 is info.
  const std::string prefix = "1|halden::system_info|";
  EXPECT_TRUE(has(prefix + "CPU model: " + sh("grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: *//'")));
  // /proc/meminfo counts in KiB, and the division is cut, not rounded: 16303900 / 1024 = 15921.8
  // gives 15921 MiB.
  EXPECT_TRUE(has(prefix + "Memory: " + sh("awk '/^MemTotal:/ {print int($2 / 1024)}' /proc/meminfo") + " MiB"));
  EXPECT_TRUE(has(prefix + "Architecture: x86_64"));
  EXPECT_TRUE(has(prefix + "OS: Linux " + sh("uname -r") + " (" + sh(". /etc/os-release; echo \"$PRETTY_NAME\"") + ")"));
  // The pattern takes card0 but not connectors such as card0-HDMI-A-1. Without any card grep still
  // prints 0, so stoul has a number to read.
  const std::size_t cards = std::stoul(sh("ls /sys/class/drm 2>/dev/null | grep -c '^card[0-9]*$'"));
  EXPECT_EQ(std::count_if(g_delivered.begin(), g_delivered.end(),
                          [&](const std::string& l) { return l.rfind(prefix + "Detected GPU: ", 0) == 0; }),
            static_cast<std::ptrdiff_t>(cards));
  // A machine without DRM cards (headless, containers) is no error.
  for (const std::string& l : g_delivered) EXPECT_NE(l.rfind("3|halden::system_info|", 0), 0u) << l;
}

}  // namespace
