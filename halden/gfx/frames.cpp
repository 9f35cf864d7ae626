// The frame protocol: opening and closing frames, the frame worker that seals,
// encodes and submits them, and the presenter thread that shows each
// presentation job at its target time and keeps the present statistics.
#include <dlfcn.h>
#include <time.h>

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <cstdlib>
#include <string_view>

#include "halden/gfx/frame.h"
#include "halden/gfx/efb_ram.h"
#include "halden/gfx/frame_capture.h"
#include "halden/gfx/frame_interpolation_internal.h"
#include "halden/gfx/frame_worker.h"
#include "halden/gfx/imgui.h"
#include "halden/gfx/draw_data.h"
#include "halden/log.h"
#include "halden/webgpu/device.h"
#include "halden/webgpu/surface.h"
#include "halden/window/window.h"

namespace halden {
// Called when a one-millisecond wait for the frame worker runs out, and between the slices of
// wait_servicing_guest. The worker's mutex is released before the first of these calls, so the
// worker can finish its frame meanwhile.
extern void (*g_frameWorkerWaitCallback)();
// A zero in either value leaves the frame without a schedule: slot_targets then returns zeros, and
// a zero target means present without waiting.
extern std::uint64_t g_presentScheduleBaseNanos, g_presentScheduleIntervalNanos;
}  // namespace halden

namespace halden::frames {
namespace {
const Module Log{"halden"};
namespace hw = halden::webgpu;
const hw::Procs& W() { return hw::LoadedProcs(); }

// Replaces the monotonic clock when set. wait_until_precise then skips its sleep and spins, so a
// replacement has to advance between calls or the spin does not end.
std::uint64_t (*g_clock)() = nullptr;
void (*g_presentObserver)(bool, WGPUTexture) = nullptr;
bool g_forceSync = false;

// What a wait on the worker is for. end_frame clears both flags when it hands a frame over, and
// the worker raises them together once the next frame has been opened, or when it leaves.
enum class Phase { Sealed, Idle };

struct FrameWorker {
  // Guards the plain fields below. The two atomics are changed under it as well once the thread
  // runs, so a waiter on the condition variable cannot miss a change.
  std::mutex mutex;
  std::condition_variable cv;
  std::thread thread;
  std::thread::id id;
  // framePending is the hand-over from end_frame to the worker, which clears it on taking the
  // frame. stopRequested is tested first, so a stop wins over a pending frame.
  bool running = false, stopRequested = false, framePending = false;
  // Read without the lock by the fast paths of the waits.
  std::atomic<bool> sealed{true}, idle{true};
  // beginRequested lets the worker go on from publishing one frame to opening the next.
  // nextFrameBegun carries the result of that opening back to begin_frame.
  bool nextFrameBegun = false, beginRequested = false;
};
// Never destroyed: a process may end without shutting the renderer down.
FrameWorker& g_frameWorker = *new FrameWorker;

// Serialises the queue between the frame worker, the presenter and staging submissions.
// SurfacePresent is called under it too.
std::mutex g_queueSubmitMutex;
// Held from acquiring a surface texture to presenting it, the schedule wait included, so
// begin_frame_impl cannot rebuild the surface under an image in flight.
std::mutex g_surfaceMutex;
// Raised while presenting and consumed by begin_frame_impl, which does the repair. Recreation is
// acted on only along with a reconfiguration, so whoever sets the second flag must set the first
// as well.
std::atomic<bool> g_surfaceReconfigurePending{false}, g_surfaceRecreatePending{false};

// A finished picture at window size, shared between its pool and the job that shows it. The
// reference count tells the pool when the job has let go.
struct PresentationImage {
  hw::TextureWithSampler texture;
  hw::BindGroup bindGroup;
};

// One image to show. It has either an image of its own or a direct source, and a targetNanos of
// zero means it is shown without waiting.
struct PresentationJob {
  std::shared_ptr<PresentationImage> image;
  // Without an image: presented at once, straight from the frame's source,
  // or drawn from the EFB when the frame's display copy was folded.
  hw::PresentSource direct;
  std::optional<gfx::tex_copy_conv::FoldedCopy> fold;
  std::uint64_t targetNanos = 0;
  // interpolated marks a job for an extra slot, even when that slot repeats the real frame.
  // duplicate marks such a repeat, which counts towards displayed but not motion frame rate.
  bool interpolated = false, duplicate = false;
};

// One pool for each slot of a frame, with slot 3 and those above it sharing the last.
std::vector<std::shared_ptr<PresentationImage>> g_presentationImagePools[4];

struct Presenter {
  std::mutex mutex;
  std::condition_variable cv;
  std::thread thread;
  std::deque<PresentationJob> queue;
  // busy covers the time a job is out of the queue but still being shown. The presenter is at rest
  // only when the queue is empty and busy is false.
  bool started = false, stopRequested = false, busy = false;
};
Presenter& g_presenter = *new Presenter;
// Copy of Presenter::started that can be read without the presenter's mutex.
std::atomic<bool> g_presenterStarted{false};
// Sealed frames, jobs handed out, and jobs finished with. A job dropped for lateness or overflow
// counts as done too, since nobody will show it later.
std::atomic<std::uint64_t> g_framesSealed{0}, g_jobsPublished{0}, g_jobsDone{0};
// Duration of the latest surface acquire. The presenter takes it with an exchange to zero, so one
// slow acquire costs at most one dropped frame.
std::atomic<std::int64_t> g_lastAcquireNanos{0};

std::mutex g_presentTimingMutex;
// A ring of the last 512 presents. Until it has filled once, the valid samples are the first
// g_presentTimingSampleCount entries.
PresentSample g_presentTimingSamples[512];
std::uint64_t g_presentTimingWriteIndex = 0, g_presentTimingSampleCount = 0, g_totalPresentCount = 0;
// Empty until the first present, whose interval is then recorded as 0 and left out of the
// statistics.
std::optional<std::uint64_t> g_lastSuccessfulPresent;

// True when the game thread seals and encodes its own frames instead of handing them to the
// worker.
bool synchronous() { return g_forceSync || !frame_worker_requested(); }

// The game thread's cycle when it presents its own frames: what the last
// end_frame cost without its schedule waits, the images it presented, and
// when the next frame was asked for (the pacing wait lies before that).
struct CycleCost {
  // begunAt stays 0 from end_frame until the next begin_frame, which marks the cycle as not yet
  // measurable.
  std::uint64_t endBusy = 0, begunAt = 0;
  std::uint32_t images = 0;
};
CycleCost g_cycle;
// Per thread, so that waits made on the presenter thread are not subtracted from the game thread's
// cost in end_frame.
thread_local std::uint64_t t_scheduleWaitNanos = 0;

// Dawn's OpenGL back end on an X11 EGL display fails every submission made
// from a thread other than the device's (eglCreateSync reports EGL_BAD_MATCH
// and the device is lost).
bool submits_on_device_thread_only() {
  if (hw::g_backendType != WGPUBackendType_OpenGL && hw::g_backendType != WGPUBackendType_OpenGLES) return false;
  // Read once, at the first call with an OpenGL back end; later changes to the environment have no
  // effect.
  static const bool surfaceless = [] {
    const char* platform = std::getenv("EGL_PLATFORM");
    return platform && std::string_view(platform) == "surfaceless";
  }();
  return !surfaceless;
}

// What encoding needs from the moment of sealing. The schedule and window size are copied, so
// changes made while the frame is being encoded do not reach it.
struct SealedFrameContext {
  hw::CommandEncoder encoder;
  hw::PresentSource presentSource;
  std::uint64_t scheduleBaseNanos = 0, scheduleIntervalNanos = 0;
  std::uint32_t interpolatedCount = 0;
  std::uint32_t presentWidth = 1, presentHeight = 1;
  // replaySafe is set only together with hasInterpolated. When it is false, the extra slots repeat
  // the real frame.
  bool hasInterpolated = false, replaySafe = false, upscalerRequested = false;
};

double ms(std::uint64_t nanos) { return double(nanos) * 1e-6; }

hw::CommandEncoder new_encoder(const char* label) {
  WGPUCommandEncoderDescriptor desc{};
  desc.label = hw::ToWgpu(label);
  return hw::CommandEncoder(W().DeviceCreateCommandEncoder(hw::g_device, &desc));
}

void submit(WGPUCommandBuffer commands) {
  std::lock_guard lock(g_queueSubmitMutex);
  W().QueueSubmit(hw::g_queue, 1, &commands);
}

// Submits what has been recorded and puts a new encoder in its place, because a finished encoder
// cannot record again. Callers can keep using the same reference for the next slot.
void submit_encoder(hw::CommandEncoder& encoder) {
  WGPUCommandBufferDescriptor desc{};
  desc.label = hw::ToWgpu("Presentation slot command buffer");
  hw::CommandBuffer commands(W().CommandEncoderFinish(encoder.get(), &desc));
  submit(commands.get());
  encoder = new_encoder("Redraw encoder");
}

// --- presentation images -------------------------------------------------

std::shared_ptr<PresentationImage> acquire_presentation_image(std::uint32_t slot, std::uint32_t width,
                                                              std::uint32_t height) {
  // A use count of 1 means only the pool still holds the image, so no job is waiting to show it.
  // Free images of another size are erased on the way, while busy ones stay until a later call:
  // after a change from 1280x720 to 1920x1080 the old images go as their jobs finish.
  auto& pool = g_presentationImagePools[std::min<std::uint32_t>(slot, 3)];
  for (auto it = pool.begin(); it != pool.end();) {
    if (it->use_count() == 1) {
      const WGPUExtent3D s = (*it)->texture.size;
      if (s.width == width && s.height == height) return *it;
      it = pool.erase(it);
    } else {
      ++it;
    }
  }
  auto image = std::make_shared<PresentationImage>();
  image->texture = hw::create_render_texture(width, height, false);
  image->bindGroup = hw::create_copy_bind_group(image->texture);
  pool.push_back(image);
  return image;
}

// Where a source of `size` goes in a picture of iw x ih.
halden::webgpu::Viewport letterbox(std::uint32_t iw, std::uint32_t ih, WGPUExtent3D size) {
  // An aspect ratio set on the window takes precedence over the shape of the source.
  float aspect = 0;
  if (window::get_present_aspect_ratio(aspect)) return hw::calculate_present_viewport_for_aspect(iw, ih, aspect);
  return hw::calculate_present_viewport(iw, ih, size.width, size.height);
}

// Copies the source into an image of its own, so the source can be drawn over while the image
// waits for its target. The overlay is drawn in as well, which is why the present adds none to
// such a job.
void encode_presentation_snapshot(WGPUCommandEncoder encoder, const hw::PresentSource& source,
                                  const PresentationImage& image) {
  const hw::Procs& w = W();
  const std::uint32_t iw = image.texture.size.width, ih = image.texture.size.height;
  const halden::webgpu::Viewport vp = letterbox(iw, ih, source.size);
  WGPURenderPassColorAttachment color{};
  color.view = image.texture.view.get();
  color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
  color.loadOp = WGPULoadOp_Clear;
  color.storeOp = WGPUStoreOp_Store;
  // The clear also colours the bars around a letterboxed picture, and is what remains when there
  // is no source or the viewport is empty.
  color.clearValue = {0, 0, 0, 0};
  WGPURenderPassDescriptor desc{};
  desc.label = hw::ToWgpu("Interpolation snapshot pass");
  desc.colorAttachmentCount = 1;
  desc.colorAttachments = &color;
  hw::RenderPassEncoder pass(w.CommandEncoderBeginRenderPass(encoder, &desc));
  if (source.bindGroup && vp.width > 0 && vp.height > 0) {
    w.RenderPassEncoderSetPipeline(pass.get(), hw::g_CopyPipeline.get());
    w.RenderPassEncoderSetBindGroup(pass.get(), 0, source.bindGroup.get(), 0, nullptr);
    w.RenderPassEncoderSetViewport(pass.get(), vp.left, vp.top, vp.width, vp.height, 0.0f, 1.0f);
    w.RenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
  }
  w.RenderPassEncoderEnd(pass.get());

  // An empty overlay would only load and store the image once more.
  if (!imgui::has_overlay()) return;
  WGPURenderPassColorAttachment overlay = color;
  // Loading keeps the picture drawn by the first pass; the copied attachment would clear it again.
  overlay.loadOp = WGPULoadOp_Load;
  desc.label = hw::ToWgpu("Snapshot ImGui pass");
  desc.colorAttachments = &overlay;
  hw::RenderPassEncoder imguiPass(w.CommandEncoderBeginRenderPass(encoder, &desc));
  w.RenderPassEncoderSetViewport(imguiPass.get(), 0, 0, float(iw), float(ih), 0.0f, 1.0f);
  imgui::render(imguiPass.get());
  w.RenderPassEncoderEnd(imguiPass.get());
}

// --- presenter -------------------------------------------------------------

void record_successful_present(bool duplicate) {
  std::lock_guard lock(g_presentTimingMutex);
  // The time is read under the lock so that the order of the timestamps matches the order of the
  // ring.
  const std::uint64_t now = now_nanos();
  const std::int64_t interval = g_lastSuccessfulPresent ? std::int64_t(now - *g_lastSuccessfulPresent) : 0;
  g_presentTimingSamples[g_presentTimingWriteIndex] = {std::int64_t(now), interval, duplicate};
  g_presentTimingWriteIndex = (g_presentTimingWriteIndex + 1) % 512;
  g_presentTimingSampleCount = std::min<std::uint64_t>(g_presentTimingSampleCount + 1, 512);
  ++g_totalPresentCount;
  g_lastSuccessfulPresent = now;
}

bool size_matches() {
  return window::native_window_size_matches(hw::g_graphicsConfig.surface.width, hw::g_graphicsConfig.surface.height);
}

// Shows one job: acquire a texture, draw, submit, wait for the target, present. It may return
// without showing anything when the window or surface is not ready, and the caller still counts
// the job as done.
void present_presentation_job(const PresentationJob& job) {
  static StallTracker s_stalls;
  static std::uint64_t s_hitchWindow = 0;
  static std::uint32_t s_hitchesLogged = 0;
  const hw::Procs& w = W();
  const std::uint64_t start = now_nanos();
  // A cheap early exit before taking the locks. The same window conditions are tested again once
  // the locks are held, because waiting for them can take long enough for the window to change.
  if (g_surfaceReconfigurePending.load() || window::native_resize_pending() || !window::is_presentable()) return;
  const std::uint64_t late = job.targetNanos && start > job.targetNanos ? start - job.targetNanos : 0;
  std::uint64_t lockWait = 0, acquire = 0, encode = 0, finish = 0, submitTime = 0, scheduleWait = 0, present = 0;
  bool presented = false;
  {
    // The lock order is the window's surface lock, then g_surfaceMutex. begin_frame_impl takes
    // them in the same order and the GPU lock after them, so nobody may come here holding the GPU
    // lock.
    window::SurfaceLock surfaceScope;
    const std::uint64_t lockStart = now_nanos();
    std::lock_guard surfaceLock(g_surfaceMutex);
    lockWait = now_nanos() - lockStart;
    // A size mismatch with no reconfiguration pending also skips the job; begin_frame_impl sees
    // the same mismatch and synchronises the size. A missing surface does not skip, so that the
    // branch below can ask for a new one.
    const bool skip = window::native_resize_pending() || !window::is_presentable() ||
                      (!g_surfaceReconfigurePending.load() && hw::g_surface && !size_matches());
    if (!skip) {
      const std::uint64_t t0 = now_nanos();
      WGPUSurfaceTexture surfaceTexture{};
      AcquireAction action;
      if (!hw::g_surface) {
        g_surfaceReconfigurePending.store(true);
      } else {
        w.SurfaceGetCurrentTexture(hw::g_surface.get(), &surfaceTexture);
        action = acquire_action(surfaceTexture.status);
        if (action.recreate) g_surfaceRecreatePending.store(true);
        if (action.reconfigure) g_surfaceReconfigurePending.store(true);
      }
      hw::Texture texture(surfaceTexture.texture);
      acquire = now_nanos() - t0;
      g_lastAcquireNanos.store(std::int64_t(acquire));
      if (action.use && texture) {
        const std::uint64_t t1 = now_nanos();
        hw::TextureView view(w.TextureCreateView(texture.get(), nullptr));
        hw::CommandEncoder encoder = new_encoder("Presentation encoder");
        WGPURenderPassColorAttachment color{};
        color.view = view.get();
        color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
        color.loadOp = WGPULoadOp_Clear;
        color.storeOp = WGPUStoreOp_Store;
        WGPURenderPassDescriptor desc{};
        desc.label = hw::ToWgpu("Presentation copy pass");
        desc.colorAttachmentCount = 1;
        desc.colorAttachments = &color;
        hw::RenderPassEncoder pass(w.CommandEncoderBeginRenderPass(encoder.get(), &desc));
        const std::uint32_t sw = hw::g_graphicsConfig.surface.width, sh = hw::g_graphicsConfig.surface.height;
        halden::webgpu::Viewport vp{0, 0, float(sw), float(sh), 0, 1};
        // A presentation image was letterboxed when its snapshot was made and fills the surface. A
        // direct source still has its own size and is fitted here.
        WGPUBindGroup group = job.image ? job.image->bindGroup.get() : job.direct.bindGroup.get();
        if (!job.image) vp = letterbox(sw, sh, job.direct.size);
        // A folded copy brings its own drawing and takes precedence over the bind group. With
        // neither, the cleared surface is shown.
        if (job.fold && vp.width > 0 && vp.height > 0) {
          w.RenderPassEncoderSetViewport(pass.get(), vp.left, vp.top, vp.width, vp.height, 0, 1);
          gfx::tex_copy_conv::draw_folded(pass.get(), hw::g_graphicsConfig.surface.format, *job.fold);
        } else if (group && vp.width > 0 && vp.height > 0) {
          w.RenderPassEncoderSetPipeline(pass.get(), hw::g_PresentPipeline.get());
          w.RenderPassEncoderSetBindGroup(pass.get(), 0, group, 0, nullptr);
          w.RenderPassEncoderSetViewport(pass.get(), vp.left, vp.top, vp.width, vp.height, 0, 1);
          w.RenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
        }
        // A presentation image carries the overlay already; a frame shown
        // straight from its source gets it here, over the whole surface.
        if (!job.image) {
          w.RenderPassEncoderSetViewport(pass.get(), 0, 0, float(sw), float(sh), 0, 1);
          imgui::render(pass.get());
        }
        w.RenderPassEncoderEnd(pass.get());
        const std::uint64_t t2 = now_nanos();
        encode = t2 - t1;
        WGPUCommandBufferDescriptor cdesc{};
        cdesc.label = hw::ToWgpu("Presentation command buffer");
        hw::CommandBuffer commands(w.CommandEncoderFinish(encoder.get(), &cdesc));
        const std::uint64_t t3 = now_nanos();
        finish = t3 - t2;
        submit(commands.get());
        const std::uint64_t t4 = now_nanos();
        submitTime = t4 - t3;
        // The observer runs after the submission but before the wait, so it also sees images that
        // the check below then keeps from being presented.
        if (g_presentObserver) g_presentObserver(job.interpolated, texture.get());
        // Waiting after the submission lets the GPU work during the wait and leaves just the
        // present call to be made at the target.
        if (job.targetNanos) wait_until_precise(job.targetNanos);
        const std::uint64_t t5 = now_nanos();
        scheduleWait = t5 - t4;
        t_scheduleWaitNanos += scheduleWait;
        // The window may have been resized or hidden during the wait. The image is then given up
        // and leaves no timing sample.
        if (!g_surfaceReconfigurePending.load() && !window::native_resize_pending() && window::is_presentable() &&
            size_matches()) {
          {
            std::lock_guard lock(g_queueSubmitMutex);
            w.SurfacePresent(hw::g_surface.get());
          }
          // wgpuSurfacePresent reports nothing in this Dawn.
          record_successful_present(job.duplicate);
          presented = true;
        }
        present = now_nanos() - t5;
      }
    }
  }
  const std::uint64_t now = now_nanos();
  const std::uint64_t total = now - start;
  if (total < 250'000'000) {
    s_stalls.consecutive = 0;
    if (s_hitchWindow == 0 || now - s_hitchWindow > 60'000'000'000ull) {
      s_hitchWindow = now;
      s_hitchesLogged = 0;
    }
    // The schedule wait is deliberate and does not count: a 20 ms job that waited 15 ms for its
    // target used 5 ms and is not a hitch. At most 30 lines are logged per window of 60 seconds.
    if (total - scheduleWait >= 12'000'000 || late >= 8'000'000 || !presented) {
      if (s_hitchesLogged++ < 30)
        Log.report(HALDEN_LOG_INFO,
                   "Presentation hitch: {:.1f} ms{} (late at dequeue {:.1f}, acquire {:.1f}, encode {:.1f}, submit "
                   "{:.1f}, schedule wait {:.1f}, present {:.1f})",
                   ms(total), presented ? "" : ", not presented", ms(late), ms(acquire), ms(encode), ms(submitTime),
                   ms(scheduleWait), ms(present));
    }
  } else {
    // Lock and schedule waits are left out, so only time spent in the graphics calls can lead to a
    // rebuild of the surface.
    const std::uint64_t busy = acquire + encode + finish + submitTime + present;
    const bool rebuild = s_stalls.on_present(total, busy, now);
    Log.report(HALDEN_LOG_WARNING,
               "Presentation job took {:.1f} ms (surface lock {:.1f}, acquire {:.1f}, encode {:.1f}, finish {:.1f}, "
               "submit {:.1f}, schedule wait {:.1f}, present {:.1f}){}",
               ms(total), ms(lockWait), ms(acquire), ms(encode), ms(finish), ms(submitTime), ms(scheduleWait),
               ms(present), rebuild ? "; rebuilding the surface" : "");
    // Only a request; the surface is rebuilt by begin_frame_impl, which first waits until the
    // presenter is at rest.
    if (rebuild) g_surfaceReconfigurePending.store(true);
  }
}

void presenter_main() {
  if (SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH) != 0)
    Log.report(HALDEN_LOG_WARNING, "Could not raise the asynchronous presenter thread priority: {}", SDL_GetError());
  std::unique_lock lock(g_presenter.mutex);
  for (;;) {
    // A stop does not cut the queue short: the loop ends when the queue is empty, so jobs queued
    // before the stop are still handled.
    g_presenter.cv.wait(lock, [] { return g_presenter.stopRequested || !g_presenter.queue.empty(); });
    if (g_presenter.queue.empty()) break;
    PresentationJob job = std::move(g_presenter.queue.front());
    g_presenter.queue.pop_front();
    // Extra frames are excluded before the call, so they do not use up the stored acquire time. It
    // stays for the next scheduled real frame.
    if (!job.interpolated && job.targetNanos &&
        drop_front_job(hw::vsync_enabled(), job.interpolated, job.targetNanos, g_lastAcquireNanos.exchange(0),
                       !g_presenter.queue.empty(), now_nanos())) {
      lock.unlock();
      // begin_frame_impl may be waiting for the queue to become empty, which a dropped job can
      // bring about as well as a shown one.
      g_presenter.cv.notify_all();
      job = {};
      g_jobsDone.fetch_add(1);
      lock.lock();
      continue;
    }
    // Set before the mutex is released; otherwise a waiter could find the queue empty and touch
    // the surface while this job is being shown.
    g_presenter.busy = true;
    lock.unlock();
    g_presenter.cv.notify_all();
    present_presentation_job(job);
    // Lets go of the image before the job is counted as done, so its pool can reuse it from then
    // on.
    job = {};
    g_jobsDone.fetch_add(1);
    lock.lock();
    g_presenter.busy = false;
    g_presenter.cv.notify_all();
  }
}

// Sleeps in slices of a millisecond until shortly before `target`, letting
// the runtime service guest timing between them.
void wait_servicing_guest(std::uint64_t target) {
  constexpr std::uint64_t kSlice = 1'000'000;
  const std::uint64_t start = now_nanos();
  // Stops with 1.5 ms or less to go and leaves the rest to the exact wait before the present. With
  // 5 ms to go and a callback that takes no time, it waits four slices and returns 1 ms early.
  for (std::uint64_t now = start; target > now + 3 * kSlice / 2; now = now_nanos()) {
    wait_until_precise(now + kSlice);
    if (g_frameWorkerWaitCallback) g_frameWorkerWaitCallback();
  }
  // The callback's time counts as waiting too, so end_frame does not charge it to the cost of
  // showing images.
  t_scheduleWaitNanos += now_nanos() - start;
}

// Extra frames go to the presenter thread, so the game is not held up until
// their targets, unless only this thread may submit: then they are shown here.
bool presented_here(bool interpolated) {
  // Once the presenter has started, later jobs go through it as well until stop_presenter, so a
  // lone frame cannot overtake images still queued.
  return (!interpolated || submits_on_device_thread_only()) && synchronous() &&
         !g_presenterStarted.load(std::memory_order_acquire);
}

void present_here(const PresentationJob& job, bool interpolated) {
  // Up to an extra frame's target the game's timers and sound keep running,
  // as they would in the retrace wait this replaces.
  if (job.interpolated || interpolated) wait_servicing_guest(job.targetNanos);
  present_presentation_job(job);
  g_jobsDone.fetch_add(1);
  ++g_cycle.images;
}

// Shows the jobs on this thread or queues them for the presenter, starting that thread on first
// use. Call it without the GPU lock, since presenting here takes the surface locks.
void publish_presentations(std::vector<PresentationJob>&& jobs, bool interpolated) {
  g_jobsPublished.fetch_add(jobs.size());
  if (presented_here(interpolated)) {
    for (const PresentationJob& job : jobs) present_here(job, interpolated);
    return;
  }
  {
    std::lock_guard lock(g_presenter.mutex);
    if (!g_presenter.started) {
      g_presenter.stopRequested = false;
      g_presenter.busy = false;
      // Started under the mutex, so the new thread blocks at its first lock until the fields below
      // are set.
      g_presenter.thread = std::thread(presenter_main);
      g_presenter.started = true;
      g_presenterStarted.store(true, std::memory_order_release);
      Log.report(HALDEN_LOG_INFO, "Enabled bounded asynchronous presentation worker");
    }
  }
  {
    static std::uint64_t droppedSinceWarning = 0, lastWarning = 0;
    std::lock_guard lock(g_presenter.mutex);
    if (g_presenter.stopRequested) return;
    // On overflow the backlog is dropped and the new jobs are kept, since the newest images are
    // the ones worth showing. The dropped jobs are counted as done here because the presenter will
    // not see them.
    if (queue_overflows(g_presenter.queue.size(), jobs.size())) {
      droppedSinceWarning += g_presenter.queue.size();
      g_jobsDone.fetch_add(g_presenter.queue.size());
      g_presenter.queue.clear();
      const std::uint64_t now = now_nanos();
      // At most one warning a second; drops in between are added up and reported with the next
      // one.
      if (lastWarning == 0 || now - lastWarning >= 1'000'000'000ull) {
        Log.report(HALDEN_LOG_WARNING, "Presenter fell behind; dropped {} stale presentation jobs", droppedSinceWarning);
        droppedSinceWarning = 0;
        lastWarning = now;
      }
    }
    for (PresentationJob& job : jobs) g_presenter.queue.push_back(std::move(job));
  }
  g_presenter.cv.notify_all();
}

// --- the frame worker ------------------------------------------------------

bool wait_private_for(Phase phase, std::uint32_t timeoutMicros) {
  std::atomic<bool>& flag = phase == Phase::Sealed ? g_frameWorker.sealed : g_frameWorker.idle;
  if (flag.load(std::memory_order_acquire)) return true;
  std::unique_lock lock(g_frameWorker.mutex);
  if (!g_frameWorker.running || std::this_thread::get_id() == g_frameWorker.id) return true;
  if (timeoutMicros < 1) return flag.load();
  if (g_frameWorker.cv.wait_for(lock, std::chrono::microseconds(timeoutMicros), [&] { return flag.load(); }))
    return true;
  lock.unlock();
  if (g_frameWorkerWaitCallback) g_frameWorkerWaitCallback();
  return false;
}

void wait_phase(Phase phase) {
  // Slices of 1 ms keep the callback running about once a millisecond during a long wait.
  while (!wait_private_for(phase, 1000)) {
  }
}

// Opens the next frame, repairing the surface first where needed. It returns false when no frame
// was opened, for example while the window is hidden or paused. pumpEvents is false on the worker
// path, where the game thread has already pumped them.
bool begin_frame_impl(bool pumpEvents) {
  hw::fail_if_device_lost();
  if (pumpEvents) window::pump_events();
  const bool attention = g_surfaceReconfigurePending.load() || hw::vsync_change_pending() ||
                         !window::is_presentable() || !hw::g_surface || window::native_resize_pending() ||
                         !size_matches();
  if (attention) {
    if (g_presenterStarted.load(std::memory_order_acquire)) {
      std::unique_lock lock(g_presenter.mutex);
      // The surface may be replaced below, so images already queued are shown or dropped first.
      g_presenter.cv.wait(lock, [] { return g_presenter.queue.empty() && !g_presenter.busy; });
    }
    window::SurfaceLock surfaceScope;
    std::lock_guard surfaceLock(g_surfaceMutex);
    std::lock_guard gpuLock(renderer_gpu_mutex());
    if (!window::is_presentable()) {
      hw::release_surface();
      return false;
    }
    if (window::is_paused()) return false;
    // The flags are cleared before the repair, so a request raised after this point is kept for
    // the next frame.
    const bool reconfigure = g_surfaceReconfigurePending.exchange(false);
    const bool recreate = g_surfaceRecreatePending.exchange(false);
    if (!hw::g_surface || reconfigure) hw::refresh_surface(recreate);
    if (!hw::g_surface) return false;
    // Comes after the refresh, because it is the new surface configuration that has to match the
    // window.
    if (window::native_resize_pending() || !size_matches()) window::sync_frame_buffer_size();
    if (hw::take_vsync_change()) {
      const HaldenWindowSize size = window::get_window_size();
      hw::resize_swapchain(size.fb_width, size.fb_height, size.native_fb_width, size.native_fb_height, true);
    }
  } else if (window::is_paused()) {
    return false;
  }
  std::lock_guard gpuLock(renderer_gpu_mutex());
  imgui::new_frame(window::get_window_size());
  return gfx::begin_frame();
}

// Closes the recorded frame and moves it into `sealed`, with its surroundings in `context`. The
// caller holds the GPU lock, and encode_sealed_frame must follow with the same pair.
void seal_frame_locked(gfx::SealedFrame& sealed, SealedFrameContext& context) {
  context.encoder = new_encoder("Redraw encoder");
  gfx::efb_ram::seal_async_downloads();
  gfx::end_frame(context.encoder.get());
  // Cleared here and set again at the end of encode_sealed_frame to the images of the frame and
  // the extra ones among them.
  gfx::g_stats[9] = gfx::g_stats[10] = 0;
  context.interpolatedCount = gx::interpolated_frame_count();
  context.hasInterpolated = context.interpolatedCount != 0;
  context.replaySafe = context.hasInterpolated && gx::frame_interpolation_replay_safe();
  context.scheduleBaseNanos = g_presentScheduleBaseNanos;
  context.scheduleIntervalNanos = g_presentScheduleIntervalNanos;
  const HaldenWindowSize size = window::get_window_size();
  // A window can report a size of 0, but a WebGPU texture needs at least one pixel each way.
  context.presentWidth = std::max<std::uint32_t>(1, size.native_fb_width);
  context.presentHeight = std::max<std::uint32_t>(1, size.native_fb_height);
  context.presentSource = hw::current_present_source();
  imgui::render_frame_data();
  gfx::seal_frame(sealed);
  gfx::efb_ram::cancel();
  gfx::expire_bind_group_cache();
  g_framesSealed.fetch_add(1);
}

// `gpuLock`, when given, is the caller's hold of the GPU-recording lock, let
// go while an image is shown here before the next is drawn.
std::vector<PresentationJob> encode_sealed_frame(gfx::SealedFrame& sealed, SealedFrameContext& context,
                                                 std::unique_lock<std::recursive_mutex>* gpuLock = nullptr) {
  static std::uint64_t s_lastGroupAnchor = 0;
  const std::uint32_t n = context.interpolatedCount;
  // Holds n + 1 times: entries 0 to n - 1 for the extra slots and entry n for the real frame.
  // Zeros mean no schedule.
  std::vector<std::uint64_t> targets =
      slot_targets(context.scheduleBaseNanos, context.scheduleIntervalNanos, n, context.hasInterpolated);
  // Shown here in order, each image straight from the frame's source before
  // the next is drawn over it: no image needs a copy of its own.
  const bool shownHere = presented_here(context.hasInterpolated), direct = shownHere && gpuLock;
  // A lone frame shown here goes at once: the game's own retrace wait that
  // follows spaces it, and a wait here would only come out of the game's time.
  if (shownHere && !context.hasInterpolated) targets[n] = 0;
  if (context.hasInterpolated && context.scheduleIntervalNanos && targets[0]) {
    if (shownHere) {
      // This thread blocks until the last image is out, so the group is moved forward to end at
      // the base instead of starting there.
      lead_group_to_base(targets, context.scheduleIntervalNanos);
    } else {
      // The previous anchor is kept between calls so that two groups are not given the same place
      // in the schedule.
      s_lastGroupAnchor = anchor_group(targets, context.scheduleIntervalNanos, now_nanos(), s_lastGroupAnchor);
    }
  }
  // Shown here at once, a display copy no one else reads is drawn by the
  // present straight from the EFB (HDR output keeps its own pipeline).
  std::optional<gfx::tex_copy_conv::FoldedCopy> fold;
  // A null pointer tells gfx::render not to fold.
  std::optional<gfx::tex_copy_conv::FoldedCopy>* const folding = direct && !hw::g_hdrActive ? &fold : nullptr;
  std::vector<PresentationJob> jobs;
  jobs.reserve(n + 1);
  // Queues the current contents of the present source for one slot. Unless shown directly, it
  // records a snapshot into the encoder, so it must run after the render for this slot and before
  // the next one.
  const auto add_slot_job = [&](std::uint32_t slot, bool duplicate) {
    PresentationJob job;
    job.targetNanos = targets[slot];
    job.interpolated = true;
    job.duplicate = duplicate;
    if (direct) {
      job.direct = context.presentSource;
      job.fold = fold;
    } else {
      job.image = acquire_presentation_image(slot, context.presentWidth, context.presentHeight);
      encode_presentation_snapshot(context.encoder.get(), context.presentSource, *job.image);
    }
    jobs.push_back(std::move(job));
  };
  if (context.replaySafe)
    for (std::uint32_t i = 0; i < n; ++i) {
      gfx::render(sealed, context.encoder.get(), int(i), false, folding);
      add_slot_job(i, false);
      // The present records its own command buffer, so the drawing it reads has to be on the queue
      // first.
      submit_encoder(context.encoder);
      if (direct) {
        // Taken off the list and counted here, because publish_presentations will not see this
        // job.
        PresentationJob job = std::move(jobs.back());
        jobs.pop_back();
        g_jobsPublished.fetch_add(1);
        // Presenting takes the surface locks, which come before the GPU lock in the order
        // begin_frame_impl uses. Keeping the GPU lock here could deadlock.
        gpuLock->unlock();
        present_here(job, true);
        gpuLock->lock();
      }
    }
  // The real frame comes last, with slot -1, and leaves the source holding the picture that the
  // final job shows.
  gfx::render(sealed, context.encoder.get(), -1, true, folding);
  // The replay could not be trusted: the extra slots show the real frame.
  if (!context.replaySafe)
    for (std::uint32_t i = 0; i < n; ++i) {
      add_slot_job(i, true);
      if (!direct) submit_encoder(context.encoder);
    }
  // Without a copy, this job reads the source itself, so it must be shown before another frame is
  // drawn. The caller publishes it right after this function returns.
  if (direct) {
    PresentationJob job;
    job.direct = context.presentSource;
    job.fold = fold;
    job.targetNanos = targets[n];
    jobs.push_back(std::move(job));
  } else {
    auto image = acquire_presentation_image(n, context.presentWidth, context.presentHeight);
    encode_presentation_snapshot(context.encoder.get(), context.presentSource, *image);
    PresentationJob job;
    job.image = image;
    job.targetNanos = targets[n];
    jobs.push_back(std::move(job));
  }
  const gfx::capture::Gpu gpu{&W(), hw::g_device, hw::g_instance.get()};
  const hw::PresentSource& source = context.presentSource;
  // The capture goes into the same encoder as the real frame and is completed after the
  // submission, when its commands are on the queue.
  auto capture = gfx::capture::record(gpu, context.encoder.get(),
                                      {source.texture.get(), source.size.width, source.size.height, source.format},
                                      gfx::current_frame());
  submit_encoder(context.encoder);
  if (capture) gfx::capture::complete(gpu, *capture);
  gfx::after_submit();
  // With three extra frames these become 4 and 3.
  gfx::g_stats[9] = n + 1;
  gfx::g_stats[10] = n;
  return jobs;
}

// One round seals, encodes and publishes a frame, waits for the game to ask for the next, opens
// it, and then raises both flags. Between rounds it sleeps until framePending, and the game thread
// may then use the frame state itself.
void frame_worker_main() {
  {
    std::lock_guard lock(g_frameWorker.mutex);
    // Written under the mutex because wait_private_for compares it there from other threads.
    g_frameWorker.id = std::this_thread::get_id();
  }
  static std::uint64_t s_window = 0;
  static std::uint32_t s_logged = 0;
  for (;;) {
    {
      std::unique_lock lock(g_frameWorker.mutex);
      g_frameWorker.cv.wait(lock, [] { return g_frameWorker.stopRequested || g_frameWorker.framePending; });
      if (g_frameWorker.stopRequested) break;
      g_frameWorker.framePending = false;
    }
    hw::fail_if_device_lost();
    const std::uint64_t start = now_nanos();
    gfx::SealedFrame sealed;
    SealedFrameContext context;
    std::vector<PresentationJob> jobs;
    std::uint64_t sealEnd, encodeEnd;
    {
      std::lock_guard gpuLock(renderer_gpu_mutex());
      seal_frame_locked(sealed, context);
      sealEnd = now_nanos();
      // Frames with sub-frames are encoded under the lock too, until what
      // their encoding touches is safe beside the next frame's recording.
      jobs = encode_sealed_frame(sealed, context);
      encodeEnd = now_nanos();
    }
    publish_presentations(std::move(jobs), context.hasInterpolated);
    const std::uint64_t publishEnd = now_nanos();
    {
      std::unique_lock lock(g_frameWorker.mutex);
      // Normally begin_frame makes this request; the time spent waiting for it is left out of the
      // total below.
      g_frameWorker.cv.wait(lock, [] { return g_frameWorker.stopRequested || g_frameWorker.beginRequested; });
      if (g_frameWorker.stopRequested) break;
      g_frameWorker.beginRequested = false;
    }
    const std::uint64_t prepStart = now_nanos();
    const bool begun = begin_frame_impl(false);
    const std::uint64_t prep = now_nanos() - prepStart;
    const std::uint64_t total = (publishEnd - start) + prep;
    const std::uint64_t now = now_nanos();
    if (s_window == 0 || now - s_window > 60'000'000'000ull) {
      s_window = now;
      s_logged = 0;
    }
    if (total >= 16'700'000 && s_logged++ < 30)
      Log.report(HALDEN_LOG_INFO,
                 "Slow render frame: {:.1f} ms (seal {:.1f}, encode {:.1f}, publish {:.1f}, prepare next {:.1f}; {} "
                 "pipelines queued)",
                 ms(total), ms(sealEnd - start), ms(encodeEnd - sealEnd), ms(publishEnd - encodeEnd), ms(prep),
                 gfx::g_stats[0]);
    {
      std::lock_guard lock(g_frameWorker.mutex);
      // Stored before the flags and under the same lock, so a thread that sees idle reads the
      // result for this frame.
      g_frameWorker.nextFrameBegun = begun;
      g_frameWorker.sealed.store(true, std::memory_order_release);
      g_frameWorker.idle.store(true, std::memory_order_release);
    }
    g_frameWorker.cv.notify_all();
  }
  {
    std::lock_guard lock(g_frameWorker.mutex);
    // Raised on the way out too, or threads still waiting for a frame would not be released by the
    // flags.
    g_frameWorker.sealed.store(true, std::memory_order_release);
    g_frameWorker.idle.store(true, std::memory_order_release);
  }
  g_frameWorker.cv.notify_all();
}

// Does nothing when the worker runs. Otherwise it resets the hand-over state before the thread
// starts, which also allows a restart after stop_frame_worker.
void ensure_frame_worker_started() {
  std::lock_guard lock(g_frameWorker.mutex);
  if (g_frameWorker.running) return;
  g_frameWorker.stopRequested = false;
  g_frameWorker.framePending = false;
  g_frameWorker.sealed.store(true);
  g_frameWorker.idle.store(true);
  g_frameWorker.beginRequested = false;
  g_frameWorker.running = true;
  g_frameWorker.thread = std::thread(frame_worker_main);
  Log.report(HALDEN_LOG_INFO, "Enabled bounded asynchronous frame submission worker");
}
}  // namespace

std::uint64_t now_nanos() {
  if (g_clock) return g_clock();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
}

void set_clock_for_testing(std::uint64_t (*now)()) { g_clock = now; }
void force_synchronous_for_testing(bool on) { g_forceSync = on; }

// Decided once, at the first call, and kept for the life of the process.
bool frame_worker_requested() {
  static const bool requested = [] {
    // OpenGL on X11 records, submits and presents on the main thread.
    if (submits_on_device_thread_only()) {
      Log.report(HALDEN_LOG_INFO,
                 "Disabled asynchronous frame submission worker: OpenGL submits only from the thread that made the "
                 "device");
      return false;
    }
    // RTLD_NOLOAD finds the capture library only when it is already loaded.
    void* renderdoc = dlopen("librenderdoc.so", RTLD_NOW | RTLD_NOLOAD);
    if (!renderdoc) return true;
    // The successful dlopen added a reference to the library, which this gives back.
    dlclose(renderdoc);
    Log.report(HALDEN_LOG_INFO, "Disabled asynchronous frame submission worker for RenderDoc capture");
    return false;
  }();
  return requested;
}

bool frame_worker_running() {
  std::lock_guard lock(g_frameWorker.mutex);
  return g_frameWorker.running;
}
// The three counters are read one after another, so they need not belong to the same instant.
FrameCounts frame_counts() { return {g_framesSealed.load(), g_jobsPublished.load(), g_jobsDone.load()}; }
bool presenter_started() { return g_presenterStarted.load(std::memory_order_acquire); }
void set_present_observer_for_testing(void (*observer)(bool, WGPUTexture)) { g_presentObserver = observer; }

std::vector<std::uint64_t> slot_targets(std::uint64_t base, std::uint64_t interval, std::uint32_t n,
                                        bool hasInterpolated) {
  std::vector<std::uint64_t> out(n + 1, 0);
  if (!base || !interval) return out;
  // The extra frames divide the interval evenly. With base 1000 ms, interval 30 ms and n = 2, the
  // targets are 1000, 1010 and 1020 ms.
  for (std::uint32_t i = 0; i < n; ++i) out[i] = base + (interval * i) / (n + 1);
  // The real frame takes the last share of a group. A lone frame is aimed 6.5 ms after the
  // previous base: with base 1000 ms and interval 16 ms that is 990.5 ms.
  out[n] = hasInterpolated ? base + (interval * n) / (n + 1) : base - interval + 6'500'000;
  return out;
}

// Moves a group later by one common shift, so that its first image is neither in the past nor on
// the place of the group before. Spacing within the group is kept, and 0 is returned when there is
// nothing to schedule.
std::uint64_t anchor_group(std::vector<std::uint64_t>& targets, std::uint64_t interval, std::uint64_t now,
                           std::uint64_t lastAnchor) {
  if (targets.empty() || !interval || !targets[0]) return 0;
  std::uint64_t o = targets[0];
  // Whole intervals are added until the time lies after now. With a first target of 100, an
  // interval of 30 and now at 140, it becomes 160, and a second target of 115 becomes 175.
  if (o < now) o += interval * ((now - o) / interval + 1);
  // If the last group already took 160 and this one also arrives at 160, it goes to 190.
  const std::uint64_t anchor = lastAnchor && lastAnchor >= o ? lastAnchor + interval : o;
  if (targets[0] < anchor) {
    const std::uint64_t shift = anchor - targets[0];
    for (auto& t : targets) t += shift;
  }
  return anchor;
}

void lead_group_to_base(std::vector<std::uint64_t>& targets, std::uint64_t interval) {
  if (targets.size() < 2 || !interval) return;
  // Distance from the first to the last image. Targets 1000, 1010 and 1020 with interval 30 give a
  // lead of 20 and become 980, 990 and 1000, so the real frame lands on the base.
  const std::uint64_t n = targets.size() - 1, lead = interval * n / (n + 1);
  for (std::uint64_t& t : targets)
    if (t) t = t > lead ? t - lead : 1;
}

bool queue_overflows(std::uint64_t queued, std::uint64_t incoming) {
  // The limit is three groups but at least 8 jobs: with one incoming job, 8 queued overflow and 7
  // do not; with four incoming, the limit is 12 in total.
  return queued + incoming > std::max<std::uint64_t>(3 * incoming, 8);
}

bool drop_front_job(bool vsync, bool interpolated, std::uint64_t target, std::int64_t lastAcquireNanos,
                    bool moreQueued, std::uint64_t now) {
  // Without vsync, a late image can still go out at once. Extra frames and frames without a target
  // are not judged late here.
  if (!vsync || interpolated || target == 0) return false;
  // An acquire of more than 8 ms drops this frame even when nothing else is queued, which lets the
  // presenter catch up.
  if (lastAcquireNanos > 8'000'000) return true;
  // Lateness alone drops a frame only if another one waits behind it, so the newest image is still
  // shown.
  return moreQueued && now >= target && now - target >= 8'000'001;
}

// Turns the acquire status into what to do: use the texture, reconfigure, recreate. Lost is the
// one status that asks for recreation; a timeout or an unknown status asks for nothing, and the
// next job simply tries again.
AcquireAction acquire_action(WGPUSurfaceGetCurrentTextureStatus status) {
  switch (status) {
    case WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal: return {true, false, false};
    case WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal:
      Log.report(HALDEN_LOG_INFO, "Surface texture is suboptimal, deferring swapchain reconfiguration");
      return {true, true, false};
    case WGPUSurfaceGetCurrentTextureStatus_Timeout:
      Log.report(HALDEN_LOG_WARNING, "Surface texture acquisition timed out");
      return {};
    case WGPUSurfaceGetCurrentTextureStatus_Outdated:
      Log.report(HALDEN_LOG_INFO, "Surface texture is {}, reconfiguring swapchain", "Outdated");
      return {false, true, false};
    case WGPUSurfaceGetCurrentTextureStatus_Lost:
      Log.report(HALDEN_LOG_WARNING, "Surface texture is {}, requesting surface recreation", "Lost");
      return {false, true, true};
    case WGPUSurfaceGetCurrentTextureStatus_Error:
      Log.report(HALDEN_LOG_WARNING, "Surface texture is {}, deferring surface recovery", "Error");
      return {false, true, false};
    default:
      Log.report(HALDEN_LOG_ERROR, "Failed to get surface texture: {}", "");
      return {};
  }
}

// Reports true when the surface should be rebuilt: at the third slow job in a row, and not within
// 5 seconds of the last rebuild. Slow jobs in that time keep counting, so the first one after it
// triggers at once. A job that was long merely through waiting resets the count.
bool StallTracker::on_present(std::uint64_t totalNanos, std::uint64_t busyNanos, std::uint64_t now) {
  if (totalNanos < 250'000'000) {
    consecutive = 0;
    return false;
  }
  if (busyNanos < 250'000'000) {
    consecutive = 0;
    return false;
  }
  if (++consecutive >= 3 && (lastRebuild == 0 || now - lastRebuild > 5'000'000'000ull)) {
    lastRebuild = now;
    consecutive = 0;
    return true;
  }
  return false;
}

// Works on the samples of the last second, in whatever order they are stored. With none left, the
// result holds just the total and zeros.
HaldenPresentTiming present_statistics(const PresentSample* samples, std::size_t count, std::uint64_t total,
                                       std::int64_t now) {
  HaldenPresentTiming out{};
  out.totalPresents = total;
  std::vector<double> intervals;
  std::uint32_t fresh = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const PresentSample& s = samples[i];
    // An interval of 0 belongs to the first present, which has no predecessor to measure from.
    if (s.timestampNanos < now - 1'000'000'000 || s.intervalNanos <= 0) continue;
    intervals.push_back(double(s.intervalNanos) * 1e-6);
    if (!s.duplicate) ++fresh;
  }
  const std::size_t n = intervals.size();
  out.sampleCount = static_cast<std::uint32_t>(n);
  if (n == 0) return out;
  double sum = 0;
  for (double v : intervals) sum += v;
  const double mean = sum / double(n);
  double sq = 0;
  for (double v : intervals) sq += (v - mean) * (v - mean);
  std::sort(intervals.begin(), intervals.end());
  out.meanIntervalMs = mean;
  out.intervalStdDevMs = std::sqrt(sq / double(n));
  // Index into the sorted intervals: with 60 samples, floor(59 * 0.95) = 56, the 57th smallest.
  out.p95IntervalMs = intervals[std::size_t(std::floor(double(n - 1) * 0.95))];
  out.displayedFps = mean > 0 ? 1000.0 / mean : 0.0;
  // The share of presents that were not repeats: with 60 displayed frames a second and half of the
  // samples duplicates, it is 30.
  out.motionFps = double(fresh) * out.displayedFps / double(n);
  return out;
}

void wait_until_precise(std::uint64_t deadline) {
  std::uint64_t now = now_nanos();
  if (now >= deadline) return;
  // A sleep may overshoot, so the last 0.4 ms are spun: a 1 ms wait sleeps for 0.6 ms. A wait of
  // 0.4 ms or less sleeps right up to the deadline.
  const std::uint64_t coarse = deadline - now >= 400'001 ? deadline - 400'000 : deadline;
  if (!g_clock && coarse > now) {
    timespec ts{};
    ts.tv_sec = time_t(coarse / 1'000'000'000ull);
    ts.tv_nsec = long(coarse % 1'000'000'000ull);
    // The deadline is absolute, so starting again after a signal does not lengthen the wait.
    // clock_nanosleep returns the error itself and does not set errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
  while (now_nanos() < deadline) __builtin_ia32_pause();
}

bool begin_frame() {
  if (!hw::g_device) {
    // No device yet: a frame opens while the window can be presented.
    window::pump_events();
    if (window::native_resize_pending()) window::sync_frame_buffer_size();
    return window::is_presentable() && !window::is_paused();
  }
  hw::fail_if_device_lost();
  // Only the first begin after an end that showed images sets the time; a repeated begin leaves it
  // alone.
  if (g_cycle.images && !g_cycle.begunAt) g_cycle.begunAt = now_nanos();
  if (synchronous()) return begin_frame_impl(true);
  ensure_frame_worker_started();
  window::pump_events();
  // When the window needs attention, the frame may fail to open, so the caller must wait for the
  // true answer. Otherwise true is returned at once while the worker is still opening the frame.
  const bool wait = !window::is_presentable() || !hw::g_surface || window::native_resize_pending() ||
                    window::is_paused() || !size_matches();
  std::unique_lock lock(g_frameWorker.mutex);
  if (g_frameWorker.idle.load()) {
    if (g_frameWorker.nextFrameBegun) return true;
    lock.unlock();
    // An idle worker sleeps until a frame is pending, so this thread may open the frame itself.
    // This covers the first frame and a retry after a failed opening.
    const bool begun = begin_frame_impl(false);
    lock.lock();
    g_frameWorker.nextFrameBegun = begun;
    return begun;
  }
  g_frameWorker.beginRequested = true;
  lock.unlock();
  g_frameWorker.cv.notify_all();
  if (!wait) return true;
  wait_phase(Phase::Idle);
  lock.lock();
  return g_frameWorker.nextFrameBegun;
}

void end_frame() {
  if (!hw::g_device) return;
  hw::fail_if_device_lost();
  if (!synchronous()) {
    ensure_frame_worker_started();
    {
      // A second end without a begin between: the worker would wait for a
      // begin request and this end for the worker. The end stands in for the
      // request, so the worker opens the frame this end then closes.
      std::lock_guard lock(g_frameWorker.mutex);
      if (!g_frameWorker.idle.load()) g_frameWorker.beginRequested = true;
    }
    g_frameWorker.cv.notify_all();
    // The worker has to finish opening this frame before the game thread drains commands into it.
    wait_phase(Phase::Idle);
    gfx::drain_fifo();
    // SDL's renderer (Null back end) draws on the thread that made it.
    imgui::render_sdl_frame();
    {
      std::lock_guard lock(g_frameWorker.mutex);
      g_frameWorker.nextFrameBegun = false;
      // Cleared in the same locked step that sets framePending, so a wait that starts after this
      // covers the new frame.
      g_frameWorker.sealed.store(false, std::memory_order_release);
      g_frameWorker.idle.store(false, std::memory_order_release);
      g_frameWorker.framePending = true;
      g_frameWorker.beginRequested = false;
    }
    g_frameWorker.cv.notify_all();
    return;
  }
  const std::uint64_t start = now_nanos();
  g_cycle = {};
  t_scheduleWaitNanos = 0;
  window::pump_events();
  gfx::drain_fifo();
  imgui::render_sdl_frame();
  gfx::SealedFrame sealed;
  SealedFrameContext context;
  std::vector<PresentationJob> jobs;
  {
    // A unique_lock and not a lock_guard, because encode_sealed_frame lets it go while it shows
    // the extra images.
    std::unique_lock gpuLock(renderer_gpu_mutex());
    seal_frame_locked(sealed, context);
    jobs = encode_sealed_frame(sealed, context, &gpuLock);
  }
  // Outside the scope above, since showing images here takes the surface locks.
  publish_presentations(std::move(jobs), context.hasInterpolated);
  const std::uint64_t spent = now_nanos() - start;
  // The waits are taken off so that the cost reflects work; the comparison keeps the unsigned
  // difference from wrapping.
  g_cycle.endBusy = spent > t_scheduleWaitNanos ? spent - t_scheduleWaitNanos : 0;
}

// Valid once this thread has shown images and the next frame has begun. With 8 ms spent on two
// images and a frame begun 5 ms ago, it reports 13 ms of work and 4 ms for an image.
GameThreadCycle game_thread_cycle() {
  if (!g_cycle.images || !g_cycle.begunAt) return {};
  const std::uint64_t now = now_nanos();
  GameThreadCycle out;
  out.valid = true;
  out.frameWorkNanos = g_cycle.endBusy + (now > g_cycle.begunAt ? now - g_cycle.begunAt : 0);
  out.imageNanos = g_cycle.endBusy / g_cycle.images;
  out.periodNanos = g_presentScheduleIntervalNanos;
  return out;
}

void wait_for_frame_worker() { wait_phase(Phase::Idle); }
bool wait_for_frame_worker_for(std::uint32_t microseconds) { return wait_private_for(Phase::Idle, microseconds); }

// Returns the nanoseconds spent waiting, 0 when the frame was sealed already.
std::uint64_t wait_for_frame_worker_sealed() {
  if (g_frameWorker.sealed.load(std::memory_order_acquire)) return 0;
  const std::uint64_t start = now_nanos();
  wait_phase(Phase::Sealed);
  return now_nanos() - start;
}

void submit_staging_commands(WGPUCommandBuffer commands) { submit(commands); }

// Waits for the worker to leave. A frame handed over but not yet taken is not encoded, because the
// worker tests the stop first.
void stop_frame_worker() {
  {
    std::lock_guard lock(g_frameWorker.mutex);
    if (!g_frameWorker.running) return;
    g_frameWorker.stopRequested = true;
  }
  g_frameWorker.cv.notify_all();
  // Joined without the mutex, which the worker needs in order to leave. running is cleared only
  // afterwards, so a new worker cannot start beside the old one.
  if (g_frameWorker.thread.joinable()) g_frameWorker.thread.join();
  std::lock_guard lock(g_frameWorker.mutex);
  g_frameWorker.running = false;
}

// Lets the presenter work off its queue, then joins it. Afterwards the game thread may present
// again, and the next publish that needs the presenter starts a new one.
void stop_presenter() {
  {
    std::lock_guard lock(g_presenter.mutex);
    if (!g_presenter.started) return;
    g_presenter.stopRequested = true;
  }
  g_presenter.cv.notify_all();
  if (g_presenter.thread.joinable()) g_presenter.thread.join();
  std::lock_guard lock(g_presenter.mutex);
  g_presenter.started = false;
  g_presenterStarted.store(false, std::memory_order_release);
}

// Takes no lock, so no frame may be encoded at the same time. Images still held by a job live
// until that job is finished.
void clear_presentation_image_pools() {
  for (auto& pool : g_presentationImagePools) pool.clear();
}

void get_present_timing(HaldenPresentTiming& out) {
  const std::int64_t now = std::int64_t(now_nanos());
  std::lock_guard lock(g_presentTimingMutex);
  out = present_statistics(g_presentTimingSamples, g_presentTimingSampleCount, g_totalPresentCount, now);
}

}  // namespace halden::frames
