// Scripted Wii Remote input for unattended runs: timed presses from
// PIRROW_SESSION_SCRIPT while a netplay session feeds the latch, else from
// PIRROW_INPUT_SCRIPT. The scripted ports are Wii Remotes whatever is
// connected; channel 1's presses also reach GameCube port 0.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/core/det_clock.h"
#include "runtime/input/input_services.h"

namespace WiiRemoteInput {

namespace {

// Times are ms after the origin and the window is half open, so a press with start 1000 and end
// 1150 shows at 1000 and is gone at 1150.
struct ScriptEvent {
  uint64_t start = 0, end = 0;
  uint32_t buttons = 0;
  uint32_t channel = 0;
  std::string text;
};

// The parsed text plus its playback state. originMs means nothing until started is set, and
// announced runs parallel to events, so it is sized once parsing is done.
struct Script {
  bool active = false;
  uint32_t remotes = 1;
  std::vector<ScriptEvent> events;
  bool started = false;
  uint64_t originMs = 0;
  std::vector<bool> announced;
};

// Splits at each plus sign and ORs the bits of the names it knows, matching case exactly. "A+ONE"
// gives 0x0800 | 0x0200 = 0x0A00; an unknown or empty name adds nothing, so the result can be 0.
uint32_t ButtonBits(const std::string& names) {
  static const struct {
    const char* name;
    uint32_t bits;
  } kNames[] = {{"UP", 0x0008},   {"DOWN", 0x0004}, {"LEFT", 0x0001},  {"RIGHT", 0x0002}, {"A", 0x0800},
                {"B", 0x0400},    {"1", 0x0200},    {"ONE", 0x0200},   {"2", 0x0100},     {"TWO", 0x0100},
                {"PLUS", 0x0010}, {"MINUS", 0x1000}, {"HOME", 0x8000}};
  uint32_t bits = 0;
  size_t at = 0;
  while (at <= names.size()) {
    const size_t plus = names.find('+', at);
    const std::string name = names.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
    for (const auto& n : kNames)
      if (name == n.name) bits |= n.bits;
    if (plus == std::string::npos) break;
    at = plus + 1;
  }
  return bits;
}

Script Load() {
  Script s;
  // The variable is chosen once, when the script is first asked for; a session that starts later
  // does not switch it.
  const char* text = std::getenv(FrameInput::Active() ? "PIRROW_SESSION_SCRIPT" : "PIRROW_INPUT_SCRIPT");
  if (!text || !*text) return s;
  s.active = true;
  if (const char* n = std::getenv("PIRROW_SCRIPT_REMOTES")) {
    const unsigned long count = std::strtoul(n, nullptr, 10);
    // Zero or text that is no number counts as 1, and 9 is cut to 4.
    s.remotes = count == 0 ? 1 : count >= 4 ? 4 : uint32_t(count);
  }
  const std::string all(text);
  size_t at = 0;
  while (at <= all.size()) {
    const size_t comma = all.find(',', at);
    const std::string piece = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    // Advanced before the early continue below. The last piece moves past all.size(), because the
    // loop still runs when the two are equal.
    at = comma == std::string::npos ? all.size() + 1 : comma + 1;
    const size_t c1 = piece.find(':');
    if (c1 == std::string::npos) continue;
    // "1000:A+B:200:2" becomes start 1000, end 1200, buttons 0x0C00 and channel 1. Without a third
    // field the press lasts 150 ms.
    ScriptEvent e;
    e.text = piece;
    e.start = std::strtoull(piece.c_str(), nullptr, 10);
    const size_t c2 = piece.find(':', c1 + 1);
    e.buttons = ButtonBits(piece.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1));
    uint64_t duration = 150;
    if (c2 != std::string::npos) {
      duration = std::strtoull(piece.c_str() + c2 + 1, nullptr, 10);
      const size_t c3 = piece.find(':', c2 + 1);
      if (c3 != std::string::npos) {
        const unsigned long c = std::strtoul(piece.c_str() + c3 + 1, nullptr, 10);
        e.channel = c >= 1 && c <= 4 ? uint32_t(c - 1) : 0;
        // Naming a higher channel widens the covered ports, so its events are reachable without
        // PIRROW_SCRIPT_REMOTES.
        if (c >= 1 && c <= 4 && c > s.remotes) s.remotes = uint32_t(c);
      }
    }
    e.end = e.start + duration;
    if (e.buttons != 0) s.events.push_back(e);
  }
  std::fprintf(stderr, "[runtime] scripted Wii Remote input on channel 1: %zu event(s)\n", s.events.size());
  return s;
}

Script& TheScript() {
  static Script s = Load();
  return s;
}

// Gives the script's ms unit from whichever clock is in force; the deterministic count is divided
// by 40500.
uint64_t NowMs() {
  if (DetClock::detail::g_enabled) return DetClock::Now() / 40500;
  return SDL_GetTicks();
}

// The first call for a covered port fixes the origin for all ports, whoever makes it. A false
// return leaves the sample untouched.
bool ScriptedSample(uint32_t port, KpadSample& sample) {
  Script& s = TheScript();
  if (!s.active || port >= s.remotes) return false;
  const uint64_t now = NowMs();
  if (!s.started) {
    s.started = true;
    s.originMs = now;
    s.announced.assign(s.events.size(), false);
  }
  const uint64_t elapsed = now - s.originMs;
  sample = KpadSample{};
  sample.accY = -1.0f;
  for (size_t i = 0; i < s.events.size(); ++i) {
    const ScriptEvent& e = s.events[i];
    if (e.channel != port || elapsed < e.start || elapsed >= e.end) continue;
    // Overlapping events on one port combine their buttons.
    sample.buttons |= e.buttons;
    if (!s.announced[i]) {
      s.announced[i] = true;
      std::fprintf(stderr, "[runtime] scripted input at %llu ms: %s\n", static_cast<unsigned long long>(elapsed),
                   e.text.c_str());
    }
  }
  return true;
}

}  // namespace

uint32_t EffectiveKind(uint32_t port) {
  const Script& s = TheScript();
  return s.active && port < s.remotes ? 1 : 0;
}

bool ReadKpadSample(uint32_t port, KpadSample& sample) { return port < 4 && ScriptedSample(port, sample); }

// Goes through ScriptedSample, so this call can fix the origin too. The four direction bits carry
// over as they are and the rest are remapped: 0x0810 becomes 0x1100. HOME has no counterpart here
// and is dropped.
bool ScriptedPadButtons(uint16_t& buttons) {
  KpadSample scratch;
  if (!ScriptedSample(0, scratch)) return false;
  const uint32_t b = scratch.buttons;
  uint16_t pad = uint16_t(b & 0x000F);
  if (b & 0x0800) pad |= 0x0100;
  if (b & 0x0400) pad |= 0x0200;
  if (b & 0x0200) pad |= 0x0400;
  if (b & 0x0100) pad |= 0x0800;
  if (b & 0x0010) pad |= 0x1000;
  if (b & 0x1000) pad |= 0x0010;
  buttons = pad;
  return true;
}

}  // namespace WiiRemoteInput
