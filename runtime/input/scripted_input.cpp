/*
 * Plays timed button presses from a text script as Wii Remote samples. The script is found and
 * parsed once, on first use, and kept in g_loaded with its start time. ScriptedSample sets that
 * start at its first undeferred call for a scripted port and then combines the events whose time
 * window covers the current moment. ScriptedPadButtons asks it for port 0 and translates the bits,
 * so both views share one time origin.
 */
#include "runtime/input/scripted_input.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>

#include "runtime/config/runtime_config_file.h"
#include "runtime/core/det_clock.h"
#include "runtime/input/input_hooks.h"

namespace WiiRemoteInput {
namespace {

struct Loaded {
  ScriptState script;
  bool started = false;
  uint64_t originMs = 0;
  std::vector<bool> announced;
};
std::unique_ptr<Loaded> g_loaded;
bool g_deferOrigin = false;

// Digits from the front of text (conversion stops at the first other character).
uint64_t Decimal(std::string_view text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const uint64_t d = uint64_t(c - '0');
    // Stops at the largest value instead of wrapping, so a huge start time cannot turn into an
    // early one.
    v = v > (std::numeric_limits<uint64_t>::max() - d) / 10 ? std::numeric_limits<uint64_t>::max() : v * 10 + d;
  }
  return v;
}

uint32_t ButtonBit(std::string_view name) {
  struct Name {
    const char* text;
    uint32_t bit;
  };
  static constexpr Name kNames[] = {
      {"UP", 0x0008},  {"DOWN", 0x0004},   {"LEFT", 0x0001},  {"RIGHT", 0x0002}, {"A", 0x0800},
      {"B", 0x0400},   {"1", 0x0200},      {"ONE", 0x0200},   {"2", 0x0100},     {"TWO", 0x0100},
      {"PLUS", 0x0010}, {"MINUS", 0x1000}, {"HOME", 0x8000},
  };
  for (const Name& n : kNames)
    if (name == n.text) return n.bit;
  return 0;
}

uint64_t ClockMs() {
  // On the deterministic clock 40500 ticks make one millisecond, so 81000 ticks read as 2.
  if (DetClock::detail::g_enabled) return DetClock::Now() / 40500;
  return detail::NowMs();
}

std::string FirstLineOfFile() {
  const auto dir = RuntimeConfigFile::ExecutableDirectory();
  if (!dir) return {};
  std::ifstream in(*dir / "input_script.txt");
  std::string line;
  if (in) std::getline(in, line);
  // Without this, a button name at the end of a line with a CRLF ending would not match.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Everything is decided on the first call: even an empty result is kept, and a session that starts
// later does not switch scripts.
Loaded& Load() {
  if (g_loaded) return *g_loaded;
  g_loaded = std::make_unique<Loaded>();
  const auto sessionActive = InputHooks::GetNeighbours().netplayActive;
  const bool inSession = sessionActive && sessionActive();
  const char* env = std::getenv(inSession ? "PIRROW_SESSION_SCRIPT" : "PIRROW_INPUT_SCRIPT");
  std::string text = env ? env : "";
  if (text.empty()) text = FirstLineOfFile();
  if (text.empty()) return *g_loaded;
  g_loaded->script = ParseScript(text, std::getenv("PIRROW_SCRIPT_REMOTES"));
  std::fprintf(stderr, "[runtime] scripted Wii Remote input on channel 1: %zu event(s)\n",
               g_loaded->script.events.size());
  return *g_loaded;
}

}  // namespace

// Each piece reads start:buttons:duration:channel, the last two optional. "500:A+RIGHT:200:2"
// gives start 500, end 700, buttons 0x0802 and port 1, and raises remoteCount to at least 2.
ScriptState ParseScript(std::string_view text, const char* remotes) {
  ScriptState s;
  if (text.empty()) return s;
  s.active = true;
  if (remotes) {
    const uint64_t n = Decimal(remotes);
    // Zero or text without leading digits gives 1; anything above 4 gives 4.
    s.remoteCount = n == 0 ? 1 : n >= 4 ? 4 : uint32_t(n);
  }
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = text.substr(pos, comma - pos);
    pos = comma + 1;
    const size_t c1 = piece.find(':');
    if (c1 == std::string_view::npos) continue;
    ScriptEvent e{};
    e.start = Decimal(piece.substr(0, c1));
    const size_t c2 = piece.find(':', c1 + 1);
    const std::string_view names = piece.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
    uint64_t duration = 150;
    if (c2 != std::string_view::npos) {
      duration = Decimal(piece.substr(c2 + 1));
      const size_t c3 = piece.find(':', c2 + 1);
      if (c3 != std::string_view::npos) {
        const uint64_t c = Decimal(piece.substr(c3 + 1));
        const bool valid = c >= 1 && c <= 4;
        // A channel outside 1 to 4 falls back to port 0.
        e.channel = valid ? uint32_t(c - 1) : 0;
        s.remoteCount = std::max(s.remoteCount, valid ? uint32_t(c) : 1u);
      }
    }
    // A wrapped end would lie before the start and hide the press.
    e.end = e.start > std::numeric_limits<uint64_t>::max() - duration ? std::numeric_limits<uint64_t>::max()
                                                                       : e.start + duration;
    size_t n = 0;
    while (n <= names.size()) {
      size_t plus = names.find('+', n);
      if (plus == std::string_view::npos) plus = names.size();
      e.buttons |= ButtonBit(names.substr(n, plus - n));
      n = plus + 1;
    }
    // Unknown names add no bits, so a piece with no known name is dropped, though its channel has
    // already counted towards remoteCount.
    if (e.buttons == 0) continue;
    e.text = std::string(piece);
    s.events.push_back(std::move(e));
  }
  return s;
}

const ScriptState& Script() { return Load().script; }

bool ScriptedSample(uint32_t port, KpadSample& sample) {
  Loaded& l = Load();
  if (!l.script.active || port >= l.script.remoteCount) return false;
  // While deferred, the remote reads as present with no buttons down, but the script's clock has
  // not begun, so no event is missed.
  if (!l.started && g_deferOrigin) {
    sample = KpadSample{};
    sample.accelY = -1.0f;
    return true;
  }
  const uint64_t now = ClockMs();
  if (!l.started) {
    l.started = true;
    l.originMs = now;
    l.announced.assign(l.script.events.size(), false);
  }
  const uint64_t elapsed = now - l.originMs;
  sample = KpadSample{};
  sample.accelY = -1.0f;
  for (size_t i = 0; i < l.script.events.size(); ++i) {
    const ScriptEvent& e = l.script.events[i];
    // The end is exclusive: a press from 500 to 700 shows at 699 but not at 700, and a zero
    // duration never shows.
    if (e.channel != port || elapsed < e.start || elapsed >= e.end) continue;
    sample.buttons |= uint16_t(e.buttons);
    if (!l.announced[i]) {
      l.announced[i] = true;
      std::fprintf(stderr, "[runtime] scripted input at %llu ms: %s\n", static_cast<unsigned long long>(elapsed),
                   e.text.c_str());
    }
  }
  return true;
}

// True whenever port 0 is scripted, even between presses, when buttons is 0. A with RIGHT, 0x0802,
// becomes 0x0102; HOME has no pad bit here and is left out.
bool ScriptedPadButtons(uint16_t& buttons) {
  KpadSample s;
  if (!ScriptedSample(0, s)) return false;
  const uint16_t b = s.buttons;
  uint16_t pad = b & 0x000F;
  if (b & 0x0800) pad |= 0x0100;
  if (b & 0x0400) pad |= 0x0200;
  if (b & 0x0200) pad |= 0x0400;
  if (b & 0x0100) pad |= 0x0800;
  if (b & 0x0010) pad |= 0x1000;
  if (b & 0x1000) pad |= 0x0010;
  buttons = pad;
  return true;
}

namespace detail {
void DeferScriptOrigin(bool defer) { g_deferOrigin = defer; }
// The next use looks for the script again and takes a new time origin.
void ResetScriptForTesting() { g_loaded.reset(); }
}  // namespace detail

}  // namespace WiiRemoteInput
