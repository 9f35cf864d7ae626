// The example guest's showcase (guest 0x80021000-0x80021FFF, data
// 0x80370000-0x8037FFFF): the run a person sees when no EXAMPLE_* variable
// asks for a test driver. Each frame, through the registered replacements: a
// lit, textured cube from the disc (indexed positions, normals, colours and
// texture coordinates, its display list read from the disc and called, an
// RGB5A3 texture, two TEV colour stages over a lit channel) turning by the
// frame count, and a small magenta cube that port 0's main stick moves (W A S
// D, a gamepad's stick); a display copy, VIFlush, VIWaitForRetrace and
// PADRead. The AX demo's tones play as short notes: the 1 kHz loop at the
// start and when the small cube meets the top or bottom, the 2 kHz loop when
// it meets a side. It ends when the window closes, on an Escape while the
// overlay and its exit prompt are shut, or after EXAMPLE_SHOWCASE_FRAMES
// frames; it writes no save.
#include <SDL.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "runtime/input/input_services.h"
#include "tests/guest/example_guest_audio.h"
#include "tests/guest/example_guest_pad.h"
#include "tests/guest/guest_support.h"

using namespace ExampleGuest;

extern char** environ;

void func_801488DC(CpuContext* ctx);  // AIStartDMA

namespace {

// Registered addresses of the SDK functions the showcase calls.
constexpr uint32_t kDvdInit = 0x8015298C;
constexpr uint32_t kViInit = 0x80155E08;
constexpr uint32_t kViSetNextFrameBuffer = 0x8015746C;
constexpr uint32_t kViSetBlack = 0x801574E0;
constexpr uint32_t kViFlush = 0x8015733C;
constexpr uint32_t kViWaitForRetrace = 0x801562B8;
constexpr uint32_t kPadInit = 0x80158698;
constexpr uint32_t kPadRead = 0x801587E8;
constexpr uint32_t kGxInit = 0x80168DCC;
constexpr uint32_t kGxSetDispCopySrc = 0x8016BF40;
constexpr uint32_t kGxSetDispCopyDst = 0x8016C038;
constexpr uint32_t kGxCopyDisp = 0x8016C7B0;
constexpr uint32_t kGxSetViewport = 0x8016F00C;
constexpr uint32_t kGxSetScissor = 0x8016F054;
constexpr uint32_t kGxSetProjection = 0x8016EC7C;
constexpr uint32_t kGxLoadPosMtxImm = 0x8016EDF4;
constexpr uint32_t kGxLoadNrmMtxImm = 0x8016EE44;
constexpr uint32_t kGxSetCurrentMtx = 0x8016EE94;
constexpr uint32_t kGxClearVtxDesc = 0x8016AA20;
constexpr uint32_t kGxSetVtxDesc = 0x8016A5D4;
constexpr uint32_t kGxSetVtxAttrFmt = 0x8016AA58;
constexpr uint32_t kGxSetArray = 0x8016AFD0;
constexpr uint32_t kGxCallDisplayList = 0x8016EC0C;
constexpr uint32_t kGxInitTexObj = 0x8016D0A4;
constexpr uint32_t kGxLoadTexObj = 0x8016D48C;
constexpr uint32_t kGxSetNumTexGens = 0x8016B2EC;
constexpr uint32_t kGxSetTexCoordGen2 = 0x8016B06C;
constexpr uint32_t kGxSetNumChans = 0x8016CD8C;
constexpr uint32_t kGxSetChanCtrl = 0x8016CDC8;
constexpr uint32_t kGxSetChanAmbColor = 0x8016CBAC;
constexpr uint32_t kGxSetChanMatColor = 0x8016CC9C;
constexpr uint32_t kGxLoadLightObjImm = 0x8016CB30;
constexpr uint32_t kGxSetNumTevStages = 0x8016E59C;
constexpr uint32_t kGxSetTevOp = 0x8016DE60;
constexpr uint32_t kGxSetTevOrder = 0x8016E400;
constexpr uint32_t kGxSetTevColorIn = 0x8016DEEC;
constexpr uint32_t kGxSetTevAlphaIn = 0x8016DF30;
constexpr uint32_t kGxSetTevColorOp = 0x8016DF74;
constexpr uint32_t kGxSetTevAlphaOp = 0x8016DFDC;
constexpr uint32_t kGxSetTevColor = 0x8016E044;
constexpr uint32_t kGxSetZMode = 0x8016E9B8;
constexpr uint32_t kGxSetCullMode = 0x8016BD60;
constexpr uint32_t kGxSetBlendMode = 0x8016E90C;
constexpr uint32_t kGxSetAlphaCompare = 0x8016E330;
constexpr uint32_t kCameraSetViewWindow = 0x80058860;  // the game's, hooked for the display's aspect

// The showcase's own routines.
constexpr uint32_t kNetplayDemo = 0x8001D000;
constexpr uint32_t kDmaCallback = 0x80021100;
constexpr uint32_t kReadDone = 0x80021200;
constexpr uint32_t kSelected = 0x80021F00;  // native: r3 = 1 when no other EXAMPLE_* variable is set
constexpr uint32_t kStart = 0x80021F10;     // native: r3 = the frame limit
constexpr uint32_t kEnded = 0x80021F20;     // native: r3 = 1 on an Escape with nothing open

// Data.
constexpr uint32_t kFileInfo = 0x80370000;
constexpr uint32_t kDoneResult = 0x80370040;
constexpr uint32_t kPaths = 0x80370100;
constexpr uint32_t kTexObj = 0x80370200;
constexpr uint32_t kLight = 0x80370240;     // GXLightObj, 64 bytes
constexpr uint32_t kColours = 0x80370280;   // GXColor words handed by address
constexpr uint32_t kMatrices = 0x80370300;  // projection 4x4, position 3x4, normal 3x4
constexpr uint32_t kRecords = 0x80370400;   // PADStatus[4], 48 bytes
constexpr uint32_t kAudio = 0x80370500;     // note state words
constexpr uint32_t kCamera = 0x80370600;    // the view window at +228 and +232
constexpr uint32_t kDmaBuffers = 0x80370800;  // two blocks of 640 bytes
constexpr uint32_t kModel = 0x80371000;     // showcase/model.bin
constexpr uint32_t kList = 0x80372000;      // showcase/cube.dl
constexpr uint32_t kTexture = 0x80374000;   // showcase/tiles.tex, 64x64 RGB5A3
constexpr uint32_t kFifo = 0x80378000;      // the GX FIFO, 32 KiB
constexpr uint32_t kFifoBytes = 0x8000;
constexpr uint32_t kFrameBuffer = 0x80400000;

constexpr uint32_t kProjection = kMatrices, kPosition = kMatrices + 64, kNormal = kMatrices + 112;
constexpr uint32_t kAmbient = kColours, kMagenta = kColours + 4, kGlow = kColours + 8;

// kAudio words: blocks mixed, then the blocks each note has left.
enum : uint32_t { kBlocksMixed, kLowNoteLeft, kHighNoteLeft };
constexpr uint32_t kBlockBytes = 640;
constexpr uint32_t kNoteBlocks = 30;  // 150 ms
constexpr uint32_t kLowVoice = ExampleAudio::kVoices, kHighVoice = ExampleAudio::kVoices + 256;

// The field the small cube moves in, at its depth.
constexpr float kFieldX = 2.6f, kFieldY = 1.8f, kSmallDepth = -4.0f;

inline void StoreFloat(uint32_t a, float f) { StoreWord(a, std::bit_cast<uint32_t>(f)); }
uint32_t Physical(uint32_t address) { return address & 0x1FFFFFFF; }
uint32_t AudioWord(uint32_t i) { return LoadWord(kAudio + 4 * i); }
void SetAudioWord(uint32_t i, uint32_t v) { StoreWord(kAudio + 4 * i, v); }

void StoreString(uint32_t a, std::string_view s) {
  for (char c : s) StoreByte(a++, uint8_t(c));
  StoreByte(a, 0);
}

uint32_t ReadFile(CpuContext* ctx, std::string_view path, uint32_t buffer) {
  StoreString(kPaths, path);
  return ReadDiscFile(ctx, kPaths, kFileInfo, kDoneResult, kReadDone, buffer);
}

void SetColour(uint32_t at, uint8_t r, uint8_t g, uint8_t b) {
  StoreWord(at, uint32_t(r) << 24 | g << 16 | b << 8 | 0xFF);
}

// A 3x4 matrix at `at`: rotation r (row-major 3x3) times `scale`, then the translation.
void StoreAffine(uint32_t at, const float (&r)[9], float scale, float x, float y, float z) {
  const float t[3] = {x, y, z};
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) StoreFloat(at + 4 * (4 * row + col), r[3 * row + col] * scale);
    StoreFloat(at + 4 * (4 * row + 3), t[row]);
  }
}

// Rotation about the y axis by `a`, then about the x axis by `b`.
void Rotation(float a, float b, float (&r)[9]) {
  const float ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
  const float m[9] = {ca, 0, sa, sb * sa, cb, -sb * ca, -cb * sa, sb, cb * ca};
  std::memcpy(r, m, sizeof m);
}

// A perspective projection of 60 degrees vertically, near 1, far 100, at the
// picture's aspect: the camera's 4:3 view window as the game's hook widens it
// for the display. Its widening, which the small cube's field takes too.
float StoreProjection(CpuContext* ctx) {
  ctx->r[3] = kCamera;
  ctx->f[1] = 1.0;
  ctx->f[2] = 0.75;
  InvokeIndirectCpu(kCameraSetViewWindow, ctx);
  const float width = std::bit_cast<float>(LoadWord(kCamera + 228));
  const float widening = width / std::bit_cast<float>(LoadWord(kCamera + 232)) * 0.75f;
  const float n = 1.0f, f = 100.0f, cot = 1.0f / std::tan(3.14159265f / 6.0f);
  for (uint32_t i = 0; i < 16; ++i) StoreWord(kProjection + 4 * i, 0);
  StoreFloat(kProjection + 0, cot / (4.0f / 3.0f * widening));
  StoreFloat(kProjection + 20, cot);
  StoreFloat(kProjection + 40, -n / (f - n));
  StoreFloat(kProjection + 44, -(f * n) / (f - n));
  StoreFloat(kProjection + 56, -1.0f);
  return widening;
}

// A white light above, left of and in front of the scene, without attenuation.
void StoreLight() {
  for (uint32_t i = 0; i < 64; i += 4) StoreWord(kLight + i, 0);
  StoreWord(kLight + 12, 0xFFFFFFFF);
  StoreFloat(kLight + 16, 1.0f);  // a0
  StoreFloat(kLight + 28, 1.0f);  // k0
  StoreFloat(kLight + 40, -40.0f);
  StoreFloat(kLight + 44, 50.0f);
  StoreFloat(kLight + 48, 30.0f);
}

void SetUpVertices(CpuContext* ctx) {
  CallGuest(ctx, kGxClearVtxDesc, {});
  for (uint32_t attr : {9u, 10u, 11u, 13u}) CallGuest(ctx, kGxSetVtxDesc, {attr, 2});  // GX_INDEX8
  CallGuest(ctx, kGxSetVtxAttrFmt, {0, 9, 1, 4, 0});   // position XYZ, F32
  CallGuest(ctx, kGxSetVtxAttrFmt, {0, 10, 0, 4, 0});  // normal XYZ, F32
  CallGuest(ctx, kGxSetVtxAttrFmt, {0, 11, 1, 5, 0});  // colour RGBA8
  CallGuest(ctx, kGxSetVtxAttrFmt, {0, 13, 1, 4, 0});  // texture ST, F32
  const uint32_t strides[4] = {12, 12, 4, 8};
  const uint32_t attrs[4] = {9, 10, 11, 13};
  for (uint32_t i = 0; i < 4; ++i)
    CallGuest(ctx, kGxSetArray, {attrs[i], kModel + LoadWord(kModel + 4 + 4 * i), strides[i]});
}

void SetUpFrame(CpuContext* ctx) {
  const double viewport[6] = {0, 0, 640, 480, 0, 1};
  for (int i = 0; i < 6; ++i) ctx->f[1 + i] = viewport[i];
  InvokeIndirectCpu(kGxSetViewport, ctx);
  CallGuest(ctx, kGxSetScissor, {0, 0, 640, 480});
  CallGuest(ctx, kGxSetProjection, {kProjection, 0});  // perspective
  CallGuest(ctx, kGxSetZMode, {1, 3, 1});              // GX_LEQUAL, update
  CallGuest(ctx, kGxSetCullMode, {0});
  CallGuest(ctx, kGxSetBlendMode, {0, 1, 0, 0});
  CallGuest(ctx, kGxSetAlphaCompare, {7, 0, 0, 7, 0});
  CallGuest(ctx, kGxSetNumTexGens, {1});
  CallGuest(ctx, kGxSetTexCoordGen2, {0, 1, 4, 60, 0, 125});  // TEXCOORD0 = TEX0 through the identity
  CallGuest(ctx, kGxSetNumChans, {1});
}

// The big cube: lit vertex colours times the texture, plus half the glow register.
void DrawBigCube(CpuContext* ctx, uint32_t frame) {
  float r[9];
  Rotation(frame * 0.013f, 0.45f + frame * 0.021f, r);
  StoreAffine(kPosition, r, 1.5f, 0.0f, 0.2f, -6.5f);
  StoreAffine(kNormal, r, 1.0f, 0, 0, 0);
  CallGuest(ctx, kGxLoadPosMtxImm, {kPosition, 0});
  CallGuest(ctx, kGxLoadNrmMtxImm, {kNormal, 0});
  CallGuest(ctx, kGxSetCurrentMtx, {0});
  CallGuest(ctx, kGxSetChanCtrl, {4, 1, 0, 1, 1, 2, 2});  // COLOR0A0 lit by light 0, material from the vertex
  CallGuest(ctx, kGxSetChanAmbColor, {4, kAmbient});
  CallGuest(ctx, kGxLoadLightObjImm, {kLight, 1});
  CallGuest(ctx, kGxLoadTexObj, {kTexObj, 0});
  const float glow = 0.5f + 0.5f * std::sin(frame * 0.05f);
  SetColour(kGlow, uint8_t(70 * glow), uint8_t(40 * glow), uint8_t(10 * glow));
  CallGuest(ctx, kGxSetTevColor, {1, kGlow});
  CallGuest(ctx, kGxSetNumTevStages, {2});
  CallGuest(ctx, kGxSetTevOrder, {0, 0, 0, 4});            // TEXCOORD0, TEXMAP0, COLOR0A0
  CallGuest(ctx, kGxSetTevOp, {0, 0});                     // modulate
  CallGuest(ctx, kGxSetTevOrder, {1, 0xFF, 0xFF, 0xFF});
  CallGuest(ctx, kGxSetTevColorIn, {1, 15, 2, 13, 0});     // previous + C0 x 1/2
  CallGuest(ctx, kGxSetTevColorOp, {1, 0, 0, 0, 1, 0});
  CallGuest(ctx, kGxSetTevAlphaIn, {1, 7, 7, 7, 0});       // previous alpha
  CallGuest(ctx, kGxSetTevAlphaOp, {1, 0, 0, 0, 1, 0});
  CallGuest(ctx, kGxCallDisplayList, {kList, LoadWord(kModel + 20)});
}

// The small cube: one stage passing an unlit magenta channel.
void DrawSmallCube(CpuContext* ctx, uint32_t frame, float x, float y) {
  float r[9];
  Rotation(frame * 0.04f, 0.6f, r);
  StoreAffine(kPosition, r, 0.28f, x, y, kSmallDepth);
  StoreAffine(kNormal, r, 1.0f, 0, 0, 0);
  CallGuest(ctx, kGxLoadPosMtxImm, {kPosition, 3});
  CallGuest(ctx, kGxLoadNrmMtxImm, {kNormal, 3});
  CallGuest(ctx, kGxSetCurrentMtx, {3});
  CallGuest(ctx, kGxSetChanCtrl, {4, 0, 0, 0, 0, 0, 2});
  CallGuest(ctx, kGxSetChanMatColor, {4, kMagenta});
  CallGuest(ctx, kGxSetNumTevStages, {1});
  CallGuest(ctx, kGxSetTevOrder, {0, 0xFF, 0xFF, 4});
  CallGuest(ctx, kGxSetTevOp, {0, 4});  // pass the channel's colour
  CallGuest(ctx, kGxCallDisplayList, {kList, LoadWord(kModel + 20)});
}

void StartNote(uint32_t voice, uint32_t aram, uint32_t samples, uint32_t counter) {
  using namespace ExampleAudio;
  const uint32_t next = LoadWord(voice + 2 * kNext);  // the voice list stays linked
  PcmVoice(voice, aram, samples, 0x0003, kVolMainLeft, 0x4000);
  SetVoiceWord(voice, kVolMainRight, 0x4000);
  SetVoiceWord(voice, kSrcType, 2);
  SetVoiceLong(voice, kNext, next);
  SetAudioWord(counter, kNoteBlocks);
}

void StartAudio(CpuContext* ctx, ExampleAudio::Tones& tones) {
  using namespace ExampleAudio;
  uint32_t firstMail, secondMail;
  StartUp(ctx, firstMail, secondMail);
  ResetCounts(0xFFFFFFFF);  // no resume count wakes anyone
  tones = LoadTones(ctx);
  SetVoiceLong(kLowVoice, kNext, Physical(kHighVoice));
  for (uint32_t i = 0; i < 3; ++i) SetAudioWord(i, 0);
  StartNote(kLowVoice, kAramPcm, tones.pcmSamples, kLowNoteLeft);
  MixVoicesInto(ctx, kDmaBuffers);
  ctx->r[3] = kDmaCallback;
  InvokeDirectCpu<kAiRegisterDmaCallback>(ctx);  // bl AIRegisterDMACallback
  ctx->r[3] = Physical(kDmaBuffers);
  ctx->r[4] = kBlockBytes;
  InvokeDirectCpu<kAiInitDma>(ctx);  // bl AIInitDMA
  func_801488DC(ctx);                // bl AIStartDMA
}

}  // namespace

// The disc reads' completion callback (r3 = result).
void func_80021200(CpuContext* ctx) { StoreWord(kDoneResult, ctx->r[3]); }

// DMA callback: a note that has had its blocks stops; the next block is mixed.
void func_80021100(CpuContext* ctx) {
  using namespace ExampleAudio;
  const uint32_t savedLr = ctx->lr;
  const uint32_t blocks = AudioWord(kBlocksMixed) + 1;
  SetAudioWord(kBlocksMixed, blocks);
  const uint32_t voices[2] = {kLowVoice, kHighVoice};
  for (uint32_t i = 0; i < 2; ++i) {
    const uint32_t left = AudioWord(kLowNoteLeft + i);
    if (left == 0) continue;
    SetAudioWord(kLowNoteLeft + i, left - 1);
    if (left == 1) SetVoiceWord(voices[i], kRunning, 0);
  }
  PlayNextBlock(ctx, kDmaBuffers + (blocks & 1) * kBlockBytes);
  ctx->lr = savedLr;
}

// Showcase: r3 = 0 when a test driver's variable is set and nothing ran.
void func_80021000(CpuContext* ctx) {
  const uint32_t savedLr = ctx->lr;
  InvokeDirectCpu<kSelected>(ctx);
  if (ctx->r[3] == 0) {
    ctx->lr = savedLr;
    return;
  }
  InvokeDirectCpu<kNetplayDemo>(ctx);  // bl netplay_demo: under a session it runs instead
  if (ctx->r[3] != 0) {
    ctx->r[3] = 1;
    ctx->lr = savedLr;
    return;
  }
  InvokeDirectCpu<kStart>(ctx);
  const uint32_t limit = ctx->r[3];  // 0xFFFFFFFF without a limit

  CallGuest(ctx, kViInit, {});
  CallGuest(ctx, kGxInit, {kFifo, kFifoBytes});
  CallGuest(ctx, kViSetBlack, {0});
  CallGuest(ctx, kPadInit, {});
  CallGuest(ctx, kDvdInit, {});
  ReadFile(ctx, "showcase/model.bin", kModel);
  StoreWord(kModel + 20, ReadFile(ctx, "showcase/cube.dl", kList));  // the list's length, after the offsets
  ReadFile(ctx, "showcase/tiles.tex", kTexture);
  CallGuest(ctx, kGxInitTexObj, {kTexObj, kTexture, 64, 64, 5, 1, 1, 0});  // RGB5A3, repeat, no mipmap
  StoreLight();
  SetColour(kAmbient, 72, 72, 84);
  SetColour(kMagenta, 255, 0, 255);
  ExampleAudio::Tones tones;
  StartAudio(ctx, tones);

  const uint8_t clear[4] = {18, 22, 38, 255};
  float x = 0.0f, y = -1.0f;
  bool atSide = false, atEnd = false;
  for (uint32_t frame = 0; limit == 0xFFFFFFFF || frame < limit; ++frame) {
    const float fieldX = kFieldX * StoreProjection(ctx);
    SetCopyClear(clear, 0xFFFFFF);
    SetUpFrame(ctx);
    SetUpVertices(ctx);
    DrawBigCube(ctx, frame);
    DrawSmallCube(ctx, frame, x, y);
    CallGuest(ctx, kGxSetDispCopySrc, {0, 0, 640, 480});
    CallGuest(ctx, kGxSetDispCopyDst, {640, 480});
    CallGuest(ctx, kGxCopyDisp, {kFrameBuffer, 1});
    CallGuest(ctx, kViSetNextFrameBuffer, {kFrameBuffer});
    CallGuest(ctx, kViFlush, {});
    CallGuest(ctx, kViWaitForRetrace, {});
    CallGuest(ctx, kPadRead, {kRecords});
    InvokeDirectCpu<kEnded>(ctx);
    if (ctx->r[3] != 0) break;

    // Port 0's main stick, up positive; a note when the cube reaches an edge.
    const float sx = float(int8_t(LoadByte(kRecords + 2))) / 127.0f;
    const float sy = float(int8_t(LoadByte(kRecords + 3))) / 127.0f;
    x = std::fmax(-fieldX, std::fmin(fieldX, x + sx * 0.06f));
    y = std::fmax(-kFieldY, std::fmin(kFieldY, y + sy * 0.06f));
    const bool side = std::fabs(x) >= fieldX, end = std::fabs(y) >= kFieldY;
    if (side && !atSide) StartNote(kHighVoice, ExampleAudio::kAramSrc, tones.tone2kSamples, kHighNoteLeft);
    if (end && !atEnd) StartNote(kLowVoice, ExampleAudio::kAramPcm, tones.pcmSamples, kLowNoteLeft);
    atSide = side;
    atEnd = end;
  }
  InvokeDirectCpu<ExampleAudio::kOsStopAudioSystem>(ctx);  // bl OSStopAudioSystem
  ctx->r[3] = 1;
  ctx->lr = savedLr;
}

namespace {

std::atomic<uint32_t> g_escapes{0};
uint32_t g_escapesSeen = 0;
bool g_openBefore = false;

int CountEscapes(void*, SDL_Event* e) {
  if (e->type == SDL_KEYDOWN && !e->key.repeat && e->key.keysym.scancode == SDL_SCANCODE_ESCAPE)
    g_escapes.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void Selected(CpuContext* ctx) {
  bool other = false;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("EXAMPLE_")) continue;
    const std::string_view name = entry.substr(0, entry.find('='));
    other = other || (name != "EXAMPLE_SHOWCASE_FRAMES" && name != "EXAMPLE_PADS");
  }
  ctx->r[3] = other ? 0 : 1;
}

void Start(CpuContext* ctx) {
  const char* frames = std::getenv("EXAMPLE_SHOWCASE_FRAMES");
  ctx->r[3] = frames ? uint32_t(std::strtoul(frames, nullptr, 10)) : 0xFFFFFFFF;
  if (std::getenv("EXAMPLE_PADS")) ExamplePads::AttachFromEnvironment();  // the tests' virtual gamepads
  SDL_AddEventWatch(CountEscapes, nullptr);
}

// An Escape that closed the overlay or its prompt ends nothing: the frame
// before it and the frame it arrived in both had nothing open.
void Ended(CpuContext* ctx) {
  const uint32_t escapes = g_escapes.load(std::memory_order_relaxed);
  const bool open = InputBindings::InputBlocked();
  ctx->r[3] = escapes != g_escapesSeen && !open && !g_openBefore;
  g_escapesSeen = escapes;
  g_openBefore = open;
}

const bool kRegistered = RegisterNative(kSelected, "ExampleShowcaseSelected", Selected) &&
                         RegisterNative(kStart, "ExampleShowcaseStart", Start) &&
                         RegisterNative(kEnded, "ExampleShowcaseEnded", Ended);

}  // namespace
