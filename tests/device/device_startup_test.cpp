// Renderer start-up in child processes under an X server of our own: the
// back-end choice with its log lines, the device Dawn made, validation errors
// and the window's start-up size. Each child starts the renderer once, as a
// process does; its log lines go to its standard error.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "halden/halden.h"
#include "halden/webgpu/device.h"
#include "halden/window/window.h"
#include "tests/support/process.h"

namespace {

using corvath::testing::ProcessResult;
using corvath::testing::RunInChild;

// Starts the renderer in a child process with chosen settings and checks what it reports. A test
// fills in a Start, StartInChild hands it to halden_initialize in the child and prints the
// returned record as text, and Has and Count search that text and the log. Just the exit code and
// the two output streams come back to the parent, so a fact that lives inside the renderer has to
// be printed by the then hook. The hook runs between a successful start and halden_shutdown, while
// the window and the device still exist.
struct Start {
  std::uint32_t backend = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t msaa = 0;
  // Borrowed, not copied here, so the bytes must outlive the start. iconSize serves as both width
  // and height, so the icon is square and holds iconSize * iconSize * 4 bytes.
  const std::uint8_t* icon = nullptr;
  std::uint32_t iconSize = 0;
  // Set in the child, over any inherited value, so the variables of one test do not reach the
  // next.
  std::vector<std::pair<const char*, const char*>> env;
  // Runs after a successful start, before shut-down; its output joins stdout.
  std::function<void(const HaldenInfo&)> then;
};

// stdout: one "key=value" line per result field.
ProcessResult StartInChild(const Start& s) {
  // The child returns 0 even when the renderer fails to start. Exit code 0 therefore means that
  // start and shut-down ran to their end; whether the start succeeded has to be read from the
  // error= line.
  return RunInChild([&]() -> int {
    for (const auto& [name, value] : s.env) setenv(name, value, 1);
    // Fields not set below stay zero or null. RecordDefaultsAndSampleCount depends on this:
    // maxTextureAnisotropy goes in as 0 and is read back as 16.
    HaldenConfig config{};
    config.appName = "Corvath device test";
    config.desiredBackend = s.backend;
    config.windowWidth = s.width;
    config.windowHeight = s.height;
    config.msaa = s.msaa;
    config.iconRGBA8 = s.icon;
    config.iconWidth = config.iconHeight = s.iconSize;
    config.logLevel = HALDEN_LOG_INFO;
    const HaldenInfo info = halden_initialize(0, nullptr, &config);
    // These stay 0 when there is no window, which gives the size=0x0 line that a failed start is
    // checked for.
    int w = 0, h = 0;
    if (info.window) SDL_GetWindowSize(info.window, &w, &h);
    // The order of these lines matters: some tests match several neighbouring lines as one string,
    // so a field inserted between them breaks those matches. Null strings are replaced because
    // printing a null through %s is undefined.
    std::printf("backend=%u\nget_backend=%u\nerror=%u\nmessage=%s\nwindow=%d\nsize=%dx%d\nadapter=%s\n"
                "renderer=%d\nconfig=%d\ncache=%d\nfb=%ux%u\n",
                info.backend, halden_get_backend(), info.error, info.errorMessage ? info.errorMessage : "(null)",
                info.window != nullptr, w, h, info.adapterName ? info.adapterName : "(null)",
                info.window && SDL_GetRenderer(info.window) != nullptr, info.configPath != nullptr,
                info.cachePath != nullptr, info.windowSize.fb_width, info.windowSize.fb_height);
    SDL_RendererInfo renderer{};
    // Each operand needs the one before it, so a missing window or renderer, or a failed query
    // (SDL returns 0 for success), ends as false rather than as a call on null.
    const bool software = info.window && SDL_GetRenderer(info.window) &&
                          SDL_GetRendererInfo(SDL_GetRenderer(info.window), &renderer) == 0 &&
                          (renderer.flags & SDL_RENDERER_SOFTWARE);
    const char* driver = SDL_GetCurrentVideoDriver();
    std::printf("software_renderer=%d\ndriver=%s\n", software, driver ? driver : "(none)");
    // An empty std::function throws when called, hence the second condition. After a failed start
    // the hook's lines are missing and the test's search for them fails.
    if (info.error == 0 && s.then) s.then(info);
    // Flushed before shut-down so that the lines still reach the parent if halden_shutdown ends
    // the process abnormally.
    std::fflush(stdout);
    halden_shutdown();
    return 0;
  });
}

// A plain substring search, so line breaks in the wanted text do the anchoring: the trailing one
// in "backend=6\n" keeps a value such as 60 from matching.
bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Counts matches that do not overlap, since the search resumes behind the last one: "aa" is found
// twice in "aaaa". The wanted text must not be empty, or the position would never advance.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Metal does not exist on a system that runs X11 with Linux drivers, so the request fails wherever
// this test runs. The record and halden_get_backend must both name the back end that really runs,
// 6 for OpenGLES, and the log must tell the request, the attempt and the fallback.
TEST(DeviceStartup, UnavailableRequestFallsBackToOpenGles) {
  Start s;
  s.backend = HALDEN_BACKEND_METAL;
  const auto r = StartInChild(s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "backend=6\nget_backend=6\nerror=0\nmessage=(null)\nwindow=1\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "adapter=llvmpipe")) << r.out;
  EXPECT_TRUE(Has(r.err, "[info] [halden] Requested graphics backend: Metal\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "[info] [halden::gpu] Attempting to initialize Metal\n")) << r.err;
  EXPECT_TRUE(Has(r.err,
                  "[error] [halden] Requested graphics backend Metal is unavailable on this system; falling back to "
                  "automatic selection\n"))
      << r.err;
  EXPECT_TRUE(Has(r.err,
                  "[error] [halden] Graphics backend fallback in effect: video.graphics_api requested Metal, running "
                  "on OpenGLES\n"))
      << r.err;
  // The instance outlives the failed attempts.
  EXPECT_EQ(Count(r.err, "Creating WebGPU instance"), 1u) << r.err;
  EXPECT_TRUE(Has(r.err, "\n  API: OpenGLES\n  Device: llvmpipe")) << r.err;
  // No window size was asked for, so the window is 1280x960. Fitting the default 640 x 528 mode
  // into it gives 960 * 640 / 528 = 1163.6, rounded to 1164.
  EXPECT_TRUE(Has(r.err, "[info] [halden] Using framebuffer size 1164x960 scale 1\n")) << r.err;
}

// Vulkan needs its own window flag; without a Vulkan that can present to X
// the window itself fails, which names SDL's reason.
TEST(DeviceStartup, RequestWhoseWindowFails) {
  Start s;
  s.backend = HALDEN_BACKEND_VULKAN;
  const auto r = StartInChild(s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Back end 4 is Vulkan. Where it starts there is no failure to look at, so the test is skipped
  // instead of failing on such a machine.
  if (Has(r.out, "backend=4\n")) GTEST_SKIP() << "this machine presents with Vulkan";
  // The match stops at the colon because SDL's reason differs between machines.
  EXPECT_TRUE(Has(r.err, "[error] [halden] Failed to create a window for backend Vulkan: ")) << r.err;
  EXPECT_TRUE(Has(r.err, "[error] [halden] Requested graphics backend Vulkan is unavailable on this system")) << r.err;
  EXPECT_TRUE(Has(r.err, "video.graphics_api requested Vulkan, running on OpenGLES\n")) << r.err;
  EXPECT_TRUE(Has(r.out, "backend=6\n")) << r.out;
}

TEST(DeviceStartup, UnknownRequestIsTriedFirstUnderItsName) {
  Start s;
  s.backend = 9;  // no such back end: the table gives the null device
  const auto r = StartInChild(s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[info] [halden] Requested graphics backend: Unknown\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "Attempting to initialize Null\n")) << r.err;
  // The record keeps the requested number 9 although the device is the null one, whose own number
  // is 8. The start thus counts as what was asked for, and no fallback is logged.
  EXPECT_TRUE(Has(r.out, "backend=9\n")) << r.out;
  EXPECT_FALSE(Has(r.err, "fallback")) << r.err;
}

TEST(DeviceStartup, NullDeviceGetsTheSdlRenderer) {
  Start s;
  s.backend = HALDEN_BACKEND_NULL;
  const auto r = StartInChild(s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "backend=8\n")) << r.out;
  // A software one: an accelerated renderer would make SDL recreate the window for OpenGL.
  EXPECT_TRUE(Has(r.out, "renderer=1\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "software_renderer=1\n")) << r.out;
  // Dawn takes only Xlib surfaces.
  EXPECT_TRUE(Has(r.out, "driver=x11\n")) << r.out;
  EXPECT_TRUE(Has(r.err, "\n  API: Null\n")) << r.err;
  EXPECT_FALSE(Has(r.err, "fallback")) << r.err;
}

TEST(DeviceStartup, WithoutDawnEveryBackendFails) {
  Start s;
  // With no library at this path, no instance can be made, and even the null back end, last in the
  // order of attempts, has nothing to run on.
  s.env = {{"DAWN_LIBRARY", "/nonexistent/libwebgpu_wrapper.so"}};
  const auto r = StartInChild(s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "backend=0\nget_backend=0\nerror=1\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "window=0\nsize=0x0\nadapter=(null)\nrenderer=0\nconfig=0\ncache=0\nfb=0x0\n")) << r.out;
  // The reason is the first SDL error of the attempts, as logged.
  const std::string key = "message=";
  const auto at = r.out.find(key);
  ASSERT_NE(at, std::string::npos);
  // The value runs from behind the key to the end of its line. With "message=abc" at 40 the line
  // break is at 51, and 51 - 40 - 8 leaves 3 characters.
  const std::string message = r.out.substr(at + key.size(), r.out.find('\n', at) - at - key.size());
  EXPECT_FALSE(message.empty());
  // The child prints "(null)" for a missing errorMessage, so this checks that a reason was given
  // at all.
  EXPECT_NE(message, "(null)");
  EXPECT_TRUE(Has(r.err, "[error] [halden] Graphics initialization failed: " + message + "\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "Failed to create WebGPU instance")) << r.err;
  // The backend field was left at 0, which is no request, so neither the request line nor its
  // unavailability error may appear.
  EXPECT_FALSE(Has(r.err, "Requested graphics backend")) << r.err;
}

// Defaults of the start-up record; WebGPU takes 1 or 4 samples, so 2 becomes 4.
TEST(DeviceStartup, RecordDefaultsAndSampleCount) {
  for (const std::uint32_t msaa : {0u, 2u, 4u, 8u}) {
    Start s;
    s.backend = HALDEN_BACKEND_NULL;
    s.msaa = msaa;
    s.then = [](const HaldenInfo& info) {
      const HaldenConfig& c = halden::g_config;
      // same_folder compares the text of two paths. The next two results compare pointers, so they
      // hold just when the fields share one string, not when two strings merely read alike.
      std::printf("msaa=%u\nanisotropy=%u\napp=%s\nsame_folder=%d\npipeline_is_cache=%d\ninfo_paths=%d\n", c.msaa,
                  c.maxTextureAnisotropy, c.appName, std::string(c.configPath) == c.cachePath,
                  c.pipelineCachePath == c.cachePath, info.configPath == c.configPath && info.cachePath == c.cachePath);
    };
    const auto r = StartInChild(s);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::uint32_t want = msaa == 0 ? 1 : 4;
    EXPECT_TRUE(Has(r.out, "msaa=" + std::to_string(want) + "\nanisotropy=16\napp=Corvath device test\n"
                           "same_folder=1\npipeline_is_cache=1\ninfo_paths=1\n"))
        << msaa << "\n" << r.out;
    // Comparing two booleans checks both directions: the warning must appear for 2 and 8, which
    // were changed to 4, and must be absent for 0 and 4.
    EXPECT_EQ(Has(r.err, "[warning] [halden] MSAA " + std::to_string(msaa) + "x is not supported; using 4x\n"),
              msaa == 2 || msaa == 8)
        << r.err;
  }
}

// The renderer's own release of the device is not a loss; neither is a
// destroyed device, which only the renderer does.
TEST(DeviceStartup, DestroyedDeviceEndsNothing) {
  Start s;
  s.backend = HALDEN_BACKEND_OPENGLES;
  s.then = [](const HaldenInfo&) {
    halden::webgpu::procs().DeviceDestroy(halden::webgpu::g_device);
    // Pumps events so that a loss notice waiting for event processing is delivered before the
    // check below; without this the check could pass too early.
    halden::webgpu::procs().InstanceProcessEvents(halden::webgpu::g_instance.get());
    halden::webgpu::fail_if_device_lost();
    std::printf("survived=1\n");
  };
  const auto r = StartInChild(s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "survived=1\n")) << r.out;
  // This covers the shut-down too, which runs afterwards on a device that is already destroyed.
  EXPECT_FALSE(Has(r.err, "lost")) << r.err;
}

// The icon's RGBA bytes reach the window manager as ARGB words (xprop reads them).
TEST(DeviceStartup, WindowIcon) {
  // Four pixels with differing channels, so a swapped order shows. 11 22 33 44 becomes 0x44112233;
  // the last pixel becomes 0x010000ff, which xprop prints without its leading zero.
  static const std::uint8_t kIcon[2 * 2 * 4] = {0x11, 0x22, 0x33, 0x44, 0xFF, 0x00, 0x00, 0xFF,
                                                0x00, 0xFF, 0x00, 0x80, 0x00, 0x00, 0xFF, 0x01};
  Start s;
  s.backend = HALDEN_BACKEND_NULL;
  s.icon = kIcon;
  s.iconSize = 2;
  s.then = [](const HaldenInfo& info) {
    SDL_SysWMinfo wm;
    // SDL reads this version to learn the layout of the structure, so it must be set before the
    // query.
    SDL_VERSION(&wm.version);
    if (!SDL_GetWindowWMInfo(info.window, &wm)) return;
    const auto r = corvath::testing::RunProcess(
        {"xprop", "-id", std::to_string(wm.info.x11.window), "-notype", "-f", "_NET_WM_ICON", "32x", " = $0+",
         "_NET_WM_ICON"});
    std::printf("icon=%s", r.out.c_str());
  };
  const auto r = StartInChild(s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The property begins with width and height, the two 0x2 words, and the pixels follow row by
  // row.
  EXPECT_TRUE(Has(r.out, "icon=_NET_WM_ICON = 0x2, 0x2, 0x44112233, 0xffff0000, 0x8000ff00, 0x10000ff")) << r.out;
}

TEST(DeviceStartup, WindowSizeFloors) {
  struct Case {
    std::uint32_t width, height;
    const char* size;
  };
  // A zero in one dimension discards the other as well: 0x600 becomes 1280x960. A size below both
  // minimums is raised to 640x480, and 800x500, above both, is kept.
  for (const Case c : {Case{0, 600, "size=1280x960\n"}, Case{500, 400, "size=640x480\n"},
                       Case{800, 500, "size=800x500\n"}}) {
    Start s;
    s.backend = HALDEN_BACKEND_NULL;
    s.width = c.width;
    s.height = c.height;
    const auto r = StartInChild(s);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, c.size)) << c.width << "x" << c.height << "\n" << r.out;
  }
}

// Dawn itself reports what the device was given.
TEST(DeviceStartup, DeviceHasTheVertexStageStorageBuffers) {
  Start s;
  s.backend = HALDEN_BACKEND_OPENGLES;
  s.then = [](const HaldenInfo&) {
    const auto& w = halden::webgpu::procs();
    WGPULimits limits{};
    WGPUCompatibilityModeLimits stage{};
    stage.chain.sType = WGPUSType_CompatibilityModeLimits;
    // Dawn fills in the vertex-stage limits just when this structure is chained to the query.
    limits.nextInChain = &stage.chain;
    if (w.DeviceGetLimits(halden::webgpu::g_device, &limits) == WGPUStatus_Success)
      std::printf("vertex_storage=%u\nuniform_align=%u\n", stage.maxStorageBuffersInVertexStage,
                  limits.minUniformBufferOffsetAlignment);
  };
  const auto r = StartInChild(s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto at = r.out.find("vertex_storage=");
  ASSERT_NE(at, std::string::npos) << r.out;
  // 15 is the length of "vertex_storage=", and stoul stops at the line break.
  EXPECT_GE(std::stoul(r.out.substr(at + 15)), 2u) << r.out;
  EXPECT_TRUE(Has(r.out, "uniform_align=64\n") || Has(r.out, "uniform_align=128\n") ||
              Has(r.out, "uniform_align=256\n"))
      << r.out;
  EXPECT_TRUE(Has(r.err, "  maxStorageBuffersInVertexStage: ")) << r.err;
}

// With "validate", Dawn's validation runs and its errors are logged, at most 200.
TEST(DeviceStartup, ValidationErrorsAreLoggedUpToALimit) {
  Start s;
  s.backend = HALDEN_BACKEND_OPENGLES;
  s.env = {{"HALDEN_GFX_FLAGS", " validate "}};
  s.then = [](const HaldenInfo&) {
    const auto& w = halden::webgpu::procs();
    // Mapping for reading and storage together is not allowed.
    WGPUBufferDescriptor desc{};
    desc.size = 16;
    desc.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_Storage;
    // Five more than the limit of 200, so the cut-off itself is exercised.
    for (int i = 0; i < 205; ++i) {
      WGPUBuffer b = w.DeviceCreateBuffer(halden::webgpu::g_device, &desc);
      // A refused buffer can still come back as a non-null error object, which holds a reference
      // that must be released.
      if (b) w.BufferRelease(b);
    }
    // Dawn's own messages come through the device's logging callback.
    WGPUShaderSourceWGSL source{};
    source.chain.sType = WGPUSType_ShaderSourceWGSL;
    // Code after a return is valid WGSL but draws a compiler warning, so this yields a message and
    // not one more validation error.
    source.code = halden::webgpu::ToWgpu("fn f() -> i32 { return 1; let x = 2; }");
    WGPUShaderModuleDescriptor module{};
    module.nextInChain = &source.chain;
    if (WGPUShaderModule m = w.DeviceCreateShaderModule(halden::webgpu::g_device, &module)) w.ShaderModuleRelease(m);
  };
  const auto r = StartInChild(s);
  // The shut-down's own release of the device ends nothing.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "[info] [halden::gpu] Graphics debug flags: validate\n")) << r.err;
  EXPECT_EQ(Count(r.err, "[error] [halden::gpu] WebGPU error 2: "), 200u) << r.err.substr(0, 4000);
  EXPECT_FALSE(Has(r.err, "WebGPU device was lost")) << r.err;
  // The shader is compiled after the error limit was reached, so this also shows that the limit
  // does not silence warnings.
  EXPECT_TRUE(Has(r.err, "[warning] [halden::gpu] WebGPU message: ")) << r.err.substr(r.err.size() - 3000);
}

}  // namespace
