#include <gtest/gtest.h>

#include <cstdlib>

#include "halden/webgpu/gpu_context.h"
#include "tests/support/process.h"

namespace hw = halden::webgpu;

namespace {

constexpr const char* kValid = R"(
@vertex fn vs(@builtin(vertex_index) i : u32) -> @builtin(position) vec4f {
  return vec4f(f32(i), 0.0, 0.0, 1.0);
}
)";
// "nope" is not declared anywhere.
constexpr const char* kInvalid = R"(
@vertex fn vs() -> @builtin(position) vec4f {
  return vec4f(nope, 0.0, 0.0, 1.0);
}
)";

struct Reported {
  WGPUErrorType type;
  std::string message;
};

class NullBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    hw::ContextOptions opt;
    opt.backend = WGPUBackendType_Null;
    opt.label = "null-validation";
    opt.onUncapturedError = [this](WGPUErrorType type, std::string_view msg) {
      errors.push_back({type, std::string(msg)});
    };
    gpu = std::make_unique<hw::GpuContext>(hw::GpuContext::Create(opt));
  }
  std::vector<Reported> errors;
  std::unique_ptr<hw::GpuContext> gpu;
};

}  // namespace

TEST_F(NullBackend, InvalidWgslReachesTheErrorCallbackValidIsAccepted) {
  EXPECT_EQ(gpu->backend(), WGPUBackendType_Null);

  hw::ShaderModule good = gpu->CreateWgslModule(kValid, "good");
  gpu->ProcessEvents();
  EXPECT_TRUE(errors.empty()) << errors.front().message;
  for (const auto& m : gpu->CompilationMessages(good.get()))
    EXPECT_NE(m.type, WGPUCompilationMessageType_Error) << m.text;

  hw::ShaderModule bad = gpu->CreateWgslModule(kInvalid, "bad");
  gpu->ProcessEvents();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].type, WGPUErrorType_Validation);
  EXPECT_NE(errors[0].message.find("nope"), std::string::npos) << errors[0].message;

  // The compiler's own message points at the identifier: line 3, column 16.
  std::vector<hw::CompilationMessage> msgs = gpu->CompilationMessages(bad.get());
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0].type, WGPUCompilationMessageType_Error);
  EXPECT_EQ(msgs[0].line, 3u);
  EXPECT_EQ(msgs[0].column, 16u);
}

// An error scope catches the error instead of the callback; an empty one reports nothing.
TEST_F(NullBackend, ErrorScopeCatchesInvalidWgsl) {
  gpu->PushErrorScope();
  hw::ShaderModule good = gpu->CreateWgslModule(kValid);
  EXPECT_FALSE(gpu->PopErrorScope().has_value());

  gpu->PushErrorScope();
  hw::ShaderModule bad = gpu->CreateWgslModule(kInvalid);
  std::optional<hw::CaughtError> caught = gpu->PopErrorScope();
  ASSERT_TRUE(caught.has_value());
  EXPECT_EQ(caught->type, WGPUErrorType_Validation);
  EXPECT_NE(caught->message.find("nope"), std::string::npos) << caught->message;
  gpu->ProcessEvents();
  EXPECT_TRUE(errors.empty()) << errors.front().message;
}

// A device a handle keeps alive past its context is released without calling
// into the dead context's handlers.
TEST(NullBackendLifetime, HandleMayOutliveContext) {
  bool lost = false;
  hw::Device keep;
  {
    hw::ContextOptions opt;
    opt.backend = WGPUBackendType_Null;
    opt.onDeviceLost = [&lost](WGPUDeviceLostReason, std::string_view) { lost = true; };
    hw::GpuContext gpu = hw::GpuContext::Create(opt);
    gpu.wgpu().DeviceAddRef(gpu.device());
    keep.reset(gpu.device());
  }
  keep.reset();
  EXPECT_FALSE(lost);
}

// The loader names what is missing: the library, or a symbol in it. Loading
// happens once per process, so each case runs in a fresh copy of this program.
TEST(DawnLoader, ReportInFreshProcess) {
  const char* path = std::getenv("HALDEN_LOADER_CASE");
  if (!path) GTEST_SKIP() << "run by DawnLoader.NamesMissingLibraryAndSymbol";
  setenv("DAWN_LIBRARY", path, 1);
  try {
    hw::LoadDawn();
    std::printf("loaded\n");
  } catch (const hw::DawnLoadError& e) {
    std::printf("error: %s\n", e.what());
  }
}

TEST(DawnLoader, NamesMissingLibraryAndSymbol) {
  auto tryLoad = [](const std::string& path) {
    auto r = corvath::testing::RunProcess({"/proc/self/exe", "--gtest_filter=DawnLoader.ReportInFreshProcess"}, {},
                                          {"HALDEN_LOADER_CASE=" + path});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  };
  std::string missing = tryLoad("/nonexistent/libwebgpu_wrapper.so");
  EXPECT_NE(missing.find("error: cannot load the Dawn library '/nonexistent/libwebgpu_wrapper.so'"),
            std::string::npos)
      << missing;

  // A real shared library without Dawn's symbols.
  std::string wrong = tryLoad("libz.so.1");
  EXPECT_NE(wrong.find("error: the Dawn library 'libz.so.1' lacks the symbol 'wgpuCreateInstance'"),
            std::string::npos)
      << wrong;

  EXPECT_NE(tryLoad(hw::DawnLibraryPath()).find("loaded"), std::string::npos);
}
