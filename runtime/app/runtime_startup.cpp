/*
 * Brings the process up around the guest, runs the guest's entry point and takes everything down
 * again. RuntimeMain prepares streams, crash handling and the transcript, then hands over to
 * RunGame, which goes from the configuration and game folder through netplay, the guest system and
 * the renderer to the guest call. Failures come back as exceptions, which RuntimeMain reports
 * while the guest context still exists before it stops the services. The transcript ends last on
 * both paths, so messages from the other shutdowns can still reach it.
 */
#include "runtime/app/runtime_startup.h"
#include "runtime/app/subsystem_hooks.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "halden/halden.h"
#include "runtime/app/crash_handlers.h"
#include "runtime/app/fatal_report.h"
#include "runtime/app/game_folder.h"
#include "runtime/app/process_transcript.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/app/window_events.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/guest_entry_points.h"
#include "runtime/core/guest_state_dump.h"
#include "runtime/core/indirect_dispatch.h"
#include "runtime/core/memory.h"
#include "runtime/core/runtime_product.h"
#include "runtime/core/system_bridge.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/input/input_services.h"
#include "runtime/netplay/netplay_services.h"
#include "runtime/netplay/netplay_ui.h"
#include "runtime/core/det_clock.h"
#include "runtime/os/guest_fiber_manager.h"
#include "runtime/overlay/overlay_services.h"
#include "runtime/video/frame_presentation.h"
#include "runtime/video/deferred_guest_timing.h"
#include "runtime/video/display_settings.h"

namespace fs = std::filesystem;

namespace {

// Indexed by the aspect mode, 0 to 3, so the order must agree with the values RunGame assigns.
constexpr std::array<const char*, 4> kAspectNames = {"original 4:3", "16:9", "fill", "cinematic 2.39:1"};
constexpr const char* kPresenceTitle = "Tarvik: Ostrevan";
// No Discord application is registered for this port yet; presence stays
// silent unless Config.toml names one.
constexpr const char* kBuiltInDiscordClientId = "";

// Linux has no process-wide timer period; the closest knob is this thread's
// timer slack, which bounds how late precise sleeps wake.
class TimerResolutionGuard {
 public:
  // The slack is in nanoseconds, so 1000 is the 1 us named in the message. If the old value cannot
  // be read, nothing is changed, because the destructor would have nothing to restore.
  TimerResolutionGuard() {
    previous_ = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    active_ = previous_ >= 0 && prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0) == 0;
    if (!active_) std::fprintf(stderr, "[runtime] timer slack of 1 us not set (prctl PR_SET_TIMERSLACK): %s\n", std::strerror(errno));
  }
  ~TimerResolutionGuard() {
    if (active_) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0, 0, 0);
  }
  // A copy would restore the old slack early, when the first of the two is destroyed.
  TimerResolutionGuard(const TimerResolutionGuard&) = delete;
  TimerResolutionGuard& operator=(const TimerResolutionGuard&) = delete;

 private:
  long previous_ = -1;
  bool active_ = false;
};

// A process can be started with descriptor 1 or 2 closed. The next file opened could then take
// that number and receive everything printed, so the gap is filled with /dev/null before other
// files are opened.
void ReopenMissingStandardStreams() {
  const bool outMissing = fcntl(STDOUT_FILENO, F_GETFD) == -1;
  const bool errMissing = fcntl(STDERR_FILENO, F_GETFD) == -1;
  if (!outMissing && !errMissing) return;
  if (outMissing) std::freopen("/dev/null", "w", stdout);
  if (errMissing) std::freopen("/dev/null", "w", stderr);
  // Clears error flags the streams may hold from writes to a closed descriptor; they would
  // otherwise drop all later output.
  std::cout.clear();
  std::cerr.clear();
}

// The result is used as a C string, so the names in the table must be null-terminated.
const char* BackendName(uint32_t backend) {
  for (const GraphicsBackendName& row : kGraphicsBackends)
    if (row.backend == backend) return row.name.data();
  return "unknown";
}

// Returns 0 for a name not in the table; RunGame reads 0 as no particular backend asked for.
uint32_t BackendForName(const std::string& name) {
  for (const GraphicsBackendName& row : kGraphicsBackends)
    if (row.name == name) return row.backend;
  return 0;
}

// Used after a failure. RunGame can throw before some of these services have started, so each
// shutdown called here has to accept that.
void ShutDownServices() {
  Fiber::GuestFiberManager::Shutdown();
  WindowPlacementPersistence::Flush(true);
  halden_shutdown();
  DiscordPresence::Shutdown();
  ShutdownProcessTranscript();
}

// No prefix and no padding: 255 gives "ff".
std::string HexLower(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// Returns the process status or throws. `label` and `scope` belong to RuntimeMain, so what is
// stored in them outlives the unwinding of this function.
int RunGame(int argc, std::string& label, std::optional<CpuContextScope>& scope) {
  if (argc != 1)
    throw std::invalid_argument(
        "The game runtime does not accept command-line options; set what you need in Config.toml in the user-data folder.");
  RuntimeConfigFile::LogLoadedConfig();
  switch (GameFolder::EnsureConfigured()) {
    case GameFolder::Setup::Ready: break;
    // Ends with status 0, since declining is not an error. Only the transcript is running at this
    // point, so nothing else needs stopping.
    case GameFolder::Setup::Declined:
      SetRuntimeExitCode(0);
      ShutdownProcessTranscript();
      return 0;
    case GameFolder::Setup::BrokenDvdRoot:
      // A set-up error the message named, as a disc that fails its checks: no crash report.
      ShutdownProcessTranscript();
      return 1;
  }
  // The guest's loader reads the folder the set-up settled on for this run.
  SystemBridge::SetDiscRoot(RuntimeConfigFile::ResolvedDvdRoot());
  const RuntimeUserConfig& config = RuntimeConfigFile::Get();

  // Only the exact text "1" switches this on; "0" or "true" leave it as it is.
  if (const char* det = std::getenv("PIRROW_DETERMINISTIC");
      det && std::strcmp(det, "1") == 0 && !DetClock::detail::g_enabled) {
    DetClock::detail::g_enabled = true;
    std::fprintf(stderr, "[runtime] deterministic timing on: guest clocks run on a virtual timeline\n");
  }

  // A pending session wins over one described by the environment. With neither, no session is
  // started.
  NetplaySession::Config session;
  int file = 0;
  if (NetplayStart::TakePendingSession(session, file)) {
    session.autopilot = true;
    session.file = file;
    NetplaySession::Start(session);
  } else if (NetplaySession::LoadConfigFromEnvironment(session)) {
    NetplaySession::Start(session);
  }
  // While the game thread waits for a late player the window stays alive.
  NetplayUi::InstallStallHooks({[] { ProcessHaldenEvents(halden_update()); },
                                [] {
                                  settings_overlay::Draw();
                                  VI_HLE_PresentFrame(false, false);
                                }});
  NetplaySession::SetStallHandler(NetplayUi::OnSessionStall);

  if (RuntimeConfigFile::DiscordPresenceEnabled(true))
    DiscordPresence::Initialize(config.discord.client_id.value_or(kBuiltInDiscordClientId), kPresenceTitle);

  SystemBridge::Initialize();
  // The game's code was built from the disc: only now is a new folder kept.
  GameFolder::StoreCheckedFolder();
  TranslatedFunctionRegistry::Finalize();

  // Renderer configuration; the texts live until RuntimeMain returns.
  HaldenConfig haldenConfig{};
  const std::string appName(RuntimeProduct::Active().title);
  const fs::path userData = RuntimeConfigFile::ApplicationDataDirectory();
  const fs::path cacheFolder = userData / "Cache";
  std::error_code ec;
  // A failure is reported but does not stop the start-up.
  fs::create_directories(cacheFolder, ec);
  if (ec)
    std::fprintf(stderr, "[runtime] Unable to create renderer cache directory %s: %s\n",
                 RuntimeConfigFile::PathToUtf8(cacheFolder).c_str(), ec.message().c_str());
  const std::string configText = RuntimeConfigFile::PathToUtf8(userData);
  const std::string cacheText = RuntimeConfigFile::PathToUtf8(cacheFolder);
  const auto exeFolder = RuntimeConfigFile::ExecutableDirectory();
  const std::string baseText = exeFolder ? RuntimeConfigFile::PathToUtf8(*exeFolder) : std::string();
  haldenConfig.appName = appName.c_str();
  haldenConfig.configPath = configText.c_str();
  haldenConfig.cachePath = cacheText.c_str();
  // Null tells the renderer that the executable's folder is unknown, rather than handing it an
  // empty path.
  haldenConfig.basePath = baseText.empty() ? nullptr : baseText.c_str();
  haldenConfig.logCallback = RuntimeHaldenLogCallback;
  haldenConfig.logLevel = 0;

  const auto& video = config.video;
  DisplaySettings::Settings display;
  // The later setting wins. force_16_9 gives 1; otherwise widescreen, on by default, gives 2, or 0
  // when off; an explicit aspect_mode replaces either. So force_16_9 = true with aspect_mode = 3
  // ends as 3.
  if (video.force_16_9.value_or(false))
    display.aspectMode = 1;
  else
    display.aspectMode = video.widescreen.value_or(true) ? 2 : 0;
  if (video.aspect_mode) display.aspectMode = *video.aspect_mode;
  // A negative multiplier becomes 0.
  display.renderScale = std::max(0.0f, video.resolution_multiplier.value_or(2.25f));
  DisplaySettings::Initialize(display);
  // Asked only after Initialize has received the settings chosen above.
  const bool widescreen = DisplaySettings::GameWidescreen();

  // With the default height of 480, 854 is close to 16:9 and 640 is exactly 4:3. Width and height
  // fall back separately, so setting one does not scale the other.
  haldenConfig.windowWidth = video.window_width.value_or(widescreen ? 854u : 640u);
  haldenConfig.windowHeight = video.window_height.value_or(480u);
  haldenConfig.msaa = video.msaa.value_or(1u);
  int32_t windowX = 0, windowY = 0;
  haldenConfig.windowPosValid = RuntimeConfigFile::WindowPosition(windowX, windowY);
  haldenConfig.windowPosX = windowX;
  haldenConfig.windowPosY = windowY;
  haldenConfig.allowJoystickBackgroundEvents = true;
  haldenConfig.disableCopyFilter = video.disable_copy_filter.value_or(true);
  const bool replacements = video.texture_replacements.value_or(true);
  haldenConfig.textureReplacements = replacements;
  // Dumps need replacements on as well; texture_dumps alone has no effect.
  haldenConfig.textureDumps = replacements && video.texture_dumps.value_or(false);
  haldenConfig.vertexFetchMode = static_cast<uint32_t>(video.gpu_compat.value_or(0));
  const std::string apiName = video.graphics_api.value_or("auto");
  // An unknown or misspelt name ends as 0, the same as making no choice, and brings no fallback
  // message below.
  haldenConfig.desiredBackend = BackendForName(apiName);

  WiiRemoteInput::ConfigureSdlHints(config.controller.wii_remotes.value_or(true));
  // Values outside the ranges are pulled to the nearest limit: a paper white of 20 nits becomes
  // 80, a peak of 20000 becomes 10000.
  halden_set_hdr(video.hdr.value_or(false), std::clamp(video.hdr_paper_white_nits.value_or(200.0f), 80.0f, 1000.0f),
                 std::clamp(video.hdr_peak_nits.value_or(1000.0f), 80.0f, 10000.0f));

  // The strings behind the config pointers are locals of this function, so they stay valid through
  // the whole guest run.
  const HaldenInfo info = halden_initialize(0, nullptr, &haldenConfig);
  if (info.error != 0)
    throw std::runtime_error(info.errorMessage ? info.errorMessage : "No supported graphics backend is available");

  if (haldenConfig.desiredBackend != 0 && info.backend != haldenConfig.desiredBackend)
    std::cerr << "[runtime] graphics_api=\"" << apiName << "\" is not available on this system; halden fell back to \""
              << BackendName(info.backend) << "\". See the [halden::gpu] lines above for the reason.\n";
  else
    std::cerr << "[runtime] graphics backend: " << BackendName(info.backend) << "\n";
  // A null adapter name is turned into an empty one, because a std::string cannot be built from
  // null.
  GraphicsInfo::Store(info.adapterName ? info.adapterName : "", info.safeVertexFetch);
  std::cerr << "[runtime] graphics adapter: " << GraphicsInfo::AdapterName() << ", compatibility fixes "
            << (GraphicsInfo::CompatActive() ? "on" : "off") << "\n";

  halden_set_frame_worker_wait_callback(ServiceGuestTimingDuringHaldenFrameWait);
  GxGuestWrite::InstallHaldenHooks();
  DisplaySettings::OnFrameBoundary(info.windowSize.native_fb_width, info.windowSize.native_fb_height);
  settings_overlay::InitializeRuntimeSettings();
  {
    const int32_t mode = display.aspectMode;
    std::ostringstream line;
    // Built in a string first, so the parts go out as one piece and are less likely to mix with
    // other threads' output. A mode outside the table, such as 7, prints "unknown" instead of
    // indexing past its end.
    line << "[runtime-config] display aspect="
         << (mode >= 0 && mode < int32_t(kAspectNames.size()) ? kAspectNames[size_t(mode)] : "unknown")
         << " SCGetAspectRatio=" << (widescreen ? 1 : 0) << " render=" << DisplaySettings::LinesForScale(display.renderScale)
         << " lines (" << display.renderScale << "x)" << " window=" << haldenConfig.windowWidth << "x"
         << haldenConfig.windowHeight << " native=" << info.windowSize.native_fb_width << "x"
         << info.windowSize.native_fb_height << "\n";
    std::cerr << line.str() << std::flush;
  }

  // Looked up before any guest state is set up, so a missing entry point gives a clear message
  // rather than a failed dispatch. It depends on the registry having been finalized above.
  const TranslatedFunctionInfo* entry = TranslatedFunctionRegistry::FindByAddressPtrSlow(kGuestEntryAddress);
  if (!entry) throw std::runtime_error("No translated function registered at address 0x" + HexLower(kGuestEntryAddress));

  InitializePersistentCpuContext();
  CpuContext* ctx = GetPersistentCpuContext();
  // Register 1 is the guest's stack pointer and must be set before any guest code runs.
  ctx->r[1] = SystemBridge::kArenaHighStart;
  Fiber::GuestFiberManager::Initialize();
  if (DetClock::detail::g_enabled) FrameInput::Latch(0);

  // Held by RuntimeMain, so the handlers still see the guest's context.
  scope.emplace(ctx);
  // Stored before the call, so an access violation inside the guest can be reported under this
  // name. A null or empty name falls back to the address.
  label = (entry->name && *entry->name) ? entry->name : "0x" + HexLower(kGuestEntryAddress);
  LastEntryLabel() = label;
  // Returns only when the guest's entry function does; the lines after it are the normal way out.
  InvokeIndirectCpu(kGuestEntryAddress, ctx);

  const uint32_t result = ctx->r[3];
  std::cerr << "[runtime] " << label << " => 0x" << HexLower(result) << " (" << result << ")\n" << std::flush;
  // Same order as ShutDownServices, with the exit code recorded before the transcript closes.
  Fiber::GuestFiberManager::Shutdown();
  WindowPlacementPersistence::Flush(true);
  halden_shutdown();
  DiscordPresence::Shutdown();
  SetRuntimeExitCode(0);
  ShutdownProcessTranscript();
  return 0;
}

}  // namespace

// Order matters here: the standard streams are repaired before the transcript duplicates them, and
// crash handlers go in early so that they cover the rest of the start-up. Handlers already
// installed are kept.
int RuntimeMain(int argc, char** argv) {
  InstallSubsystemHooks();
  ReopenMissingStandardStreams();
  if (!CrashHandlersInstalled()) InstallCrashHandlers();
  // Raising priority usually needs a privilege, so a refusal is only reported and the run goes on.
  if (setpriority(PRIO_PROCESS, 0, -5) != 0)
    std::fprintf(stderr, "[runtime] raised priority not granted (setpriority -5): %s\n", std::strerror(errno));
  // Lives until this function returns, so the old slack comes back after a failed run too.
  TimerResolutionGuard timerGuard;
  InitializeProcessTranscript(argc, argv);
  InstallAbortAndTerminateHandlers();
  std::atexit(AtExitHandler);

  // Declared outside the try block so the handlers can read it. It stays empty when the failure
  // comes before the guest entry was found.
  std::string label;
  std::optional<CpuContextScope> scope;
  try {
    return RunGame(argc, label, scope);
  } catch (const Memory::AccessViolation& e) {
    std::cerr << "Runtime error: " << e.what() << "\n" << std::flush;
    DumpAccessViolationReport(e, label);
    char head[64];
    // An access of 4 bytes at 0x1000 gives "addr=0x1000 len=0x4 reason=" with the reason appended
    // after it. Eight address digits and sixteen size digits make 46 characters, which fits the
    // buffer.
    std::snprintf(head, sizeof head, "addr=0x%X len=0x%llX reason=", e.address,
                  static_cast<unsigned long long>(e.size));
    const std::string details = head + e.reason;
    RuntimeCrash::WriteCrashArtifacts("access_violation", details, nullptr);
    ShowRuntimeFatalPopup("a guest memory access was out of bounds", details);
  } catch (const std::exception& e) {
    std::cerr << "Runtime error: " << e.what() << "\n" << std::flush;
    // The scope declared above is still alive, so the registers are those of the guest at the
    // failure.
    SystemBridge::DumpCpuState(g_currentCpuContext);
    RuntimeCrash::WriteCrashArtifacts("exception", {}, nullptr);
    ShowRuntimeFatalPopup("a runtime exception occurred", e.what());
  }
  // Both handlers continue here. The services stop only after the reports and the popup, so the
  // transcript can still record them.
  SetRuntimeExitCode(1);
  ShutDownServices();
  return 1;
}
