/*
 * Hands functions of the upper layers, such as overlay, netplay, video and audio, to the hook
 * tables of the lower ones. The small functions ahead of the installer adapt targets that a hook
 * cannot take directly: a bound argument, an atomic read, or a struct of another layer. No state
 * is kept here; InstallSubsystemHooks only passes pointers along, and the work happens later, when
 * a layer calls its hook.
 */
#include "runtime/app/subsystem_hooks.h"

#include "runtime/app/determinism_hash.h"
#include "runtime/app/fatal_report.h"
#include "runtime/app/guest_profiler.h"
#include "runtime/app/map_sweep.h"
#include "runtime/app/process_transcript.h"
#include "runtime/app/window_events.h"
#include "runtime/audio/audio_deferred.h"
#include "runtime/audio/audio_hle.h"
#include "runtime/core/memory.h"
#include "runtime/disc/disc_host.h"
#include "runtime/disc/dvd_read_cache.h"
#include "runtime/input/input_hooks.h"
#include "runtime/input/input_services.h"
#include "runtime/netplay/netplay_services.h"
#include "runtime/netplay/netplay_start.h"
#include "runtime/netplay/netplay_ui.h"
#include "runtime/os/os_hooks.h"
#include "runtime/overlay/overlay_services.h"
#include "runtime/system/completion_pumps.h"
#include "runtime/system/ios_devices.h"
#include "runtime/system/system_config.h"
#include "runtime/video/gx_fifo_bridge.h"
#include "runtime/video/display_settings.h"
#include "runtime/video/retrace_observer.h"
#include "runtime/video/vi_hle.h"
#include "runtime/video/video_hooks.h"

namespace {
void FramePresented() { GuestProfiler::OnFramePresented(); }
void StopAudioMixer() { AxDspHle::ShutdownMixWorker(); }

// Binds force to true: a placement changed less than 300 ms ago is written too, where Flush(false)
// would leave it pending.
void FlushWindowPlacement() { WindowPlacementPersistence::Flush(true); }
// A function rather than a number, so each call reads the counter afresh.
uint32_t AudioCommandLists() { return g_axCommandLists.load(); }

void SetPresenceActivity(const RuntimeHle::DolphinActivity& a) {
  // Filled by position, so this order has to follow the member order of the struct that
  // SetActivity takes.
  DiscordPresence::SetActivity({a.details, a.state, a.large_image, a.large_text, a.small_image, a.small_text, a.start,
                                a.end, a.party_size, a.party_max});
}

}  // namespace

void InstallSubsystemHooks() {
  InstallFatalReporting();
  Memory::InstallGatherPipe(
      {&GX_HLE_FIFO_Write8, &GX_HLE_FIFO_Write16, &GX_HLE_FIFO_Write32, &GX_HLE_FIFO_WriteFloat, &GX_HLE_FIFO_WriteBurst});
  // Designated initialisers must keep the order in which the struct declares its members, so a new
  // hook goes in at its declared place. AramCopy, for one, reports its writes to guest memory
  // through OsHooks, and guestRamWritten carries that to the video side.
  OsHooks::Install({
      .drainNetwork = &Network_HLE_ProcessCompletions,
      .drainDvd = &DvdProcessPendingCallbacks,
      .drainNand = &NandProcessPendingCallbacks,
      .pollRetrace = &VI_HLE_PollRetrace,
      .forceRetrace = &VI_HLE_ForceRetrace,
      .nextRetraceTicks = &VI_HLE_DetNextRetraceTicks,
      .waitForNextRetracePoll = &VI_HLE_WaitForNextRetracePoll,
      .advancingRetrace = &VI_HLE_IsAdvancingRetrace,
      .pollAudio = &Audio_HLE_Poll,
      .nextAudioEventTicks = &Audio_HLE_DetNextEventTicks,
      .stopAudioMixer = &StopAudioMixer,
      .guestRamWritten = &GxNotifyGuestRamDmaWrite,
      .framePresented = &FramePresented,
  });
  InstallRetraceObserver(&DetHash::OnRetrace);
  VideoHooks::Install({
      .latchInput = &FrameInput::Latch,
      .pollDeferredAudio = &Audio_HLE_PollDeferred,
      .audioCommandLists = &AudioCommandLists,
      .drawOverlay = &settings_overlay::Draw,
      .advancePresentedFrame = &settings_overlay::AdvancePresentedFrame,
      .startupScreenVisible = &settings_overlay::StartupScreenVisible,
      .vsync = &settings_overlay::VSync,
      .processWindowEvents = &ProcessHaldenEvents,
      .shutdownTranscript = &ShutdownProcessTranscript,
      .mapSweepTick = &QxmMapSweep::Tick,
  });
  InstallWidescreenSource(&DisplaySettings::GameWidescreen);
  settings_overlay::InstallWindowClose(&ExitForHaldenWindowClose);
  // These go in by position. Two entries of the same signature could be swapped and still compile,
  // so check the order against the struct when changing the list.
  InputHooks::InstallNeighbours({&NandQueueIosCallback, &NetplaySession::Active, &NetplayUi::FilterGameInput,
                                 &settings_overlay::StartupScreenVisible, &settings_overlay::NotifyStrapInputAccepted});
  // Getter and setter alternate, one pair per setting; a missing or extra entry shifts those after
  // it.
  NetplayUi::InstallSettingsHooks({
      &settings_overlay::RenderScale, &settings_overlay::SetRenderScale, &settings_overlay::Aspect,
      &settings_overlay::SetAspect, &settings_overlay::ShowFps, &settings_overlay::SetShowFps,
      &settings_overlay::FrameGraph, &settings_overlay::SetFrameGraph, &settings_overlay::SpinningCoins,
      &settings_overlay::SetSpinningCoins, &settings_overlay::VSync, &settings_overlay::SetVSync,
  });
  NetplayStart::InstallHooks({&FlushWindowPlacement, &ShutdownProcessTranscript});
  DiscHost::Install({&NetplayStart::SessionCardBase});
  RuntimeHle::InstallPresenceHooks({&DiscordPresence::SetClient, &SetPresenceActivity, &DiscordPresence::Reset});
}
