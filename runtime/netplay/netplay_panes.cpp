// The game's own menu panes in guest memory: walked, read, moved and hidden
// while its menus run, and a Settings entry drawn inside its course menu.
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "runtime/core/memory.h"
#include "runtime/netplay/netplay_screens.h"
#include "runtime/netplay/netplay_ui.h"

namespace NetplayUi {

namespace {

struct LivePane {
  uint32_t address = 0, parent = 0;
  float y = 0, height = 0;
};

// One reading of the menu's panes, indexed both ways: by name to find a pane to move, by address
// to climb to a parent's name. y and height stay as they were read when the menu was attached. An
// object of 0 means that nothing is attached.
struct MenuLayout {
  uint32_t object = 0;
  std::map<std::string, LivePane> panes;
  std::map<uint32_t, std::string> names;
};
MenuLayout g_menuLayout;
// Roots whose visible bit HideGameCursor cleared, kept so that showing sets it on the same panes
// even if the cursor object is gone by then.
std::vector<uint32_t> g_hidden;

float ReadFloat(uint32_t a) {
  const uint32_t bits = Memory::Read32(a);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

bool InMainMemory(uint32_t a) {
  return (a >= 0x80000000u && a <= 0x817FFFFFu) || (a >= 0x90000000u && a <= 0x93FFFFFFu);
}

// Guest addresses of root panes among the words of a game object.
std::vector<uint32_t> RootPanes(uint32_t object, uint32_t from, uint32_t to, bool firstOnly) {
  std::vector<uint32_t> roots;
  for (uint32_t off = from; off <= to; off += 4) {
    // Each word has its own try, so an unreadable one is skipped and the scan goes on with the
    // next.
    try {
      const uint32_t word = Memory::Read32(object + off);
      if (InMainMemory(word) && LivePaneName(word) == "RootPane") {
        roots.push_back(word);
        if (firstOnly) break;
      }
    } catch (const Memory::AccessViolation&) {
    }
  }
  return roots;
}

bool Visible(uint32_t pane) {
  try {
    return (Memory::Read32(pane + 0xB8) & 1) != 0;
  } catch (const Memory::AccessViolation&) {
    return false;
  }
}

// How far each named pane moves in total, up being positive. Rows one to three rise by 32 and the
// last row drops by 33, which opens a gap of 65 between them; AttachCourseMenu adds the same 65 to
// the height of the window panes.
const std::unordered_map<std::string, float>& Shifts() {
  static const std::unordered_map<std::string, float> shifts = [] {
    std::unordered_map<std::string, float> m;
    for (const char* prefix : {"P_SBBase_0", "T_corseSelectS0", "T_corseSelect_0", "W_SButton_0", "P_shadow_0"}) {
      for (const char* digit : {"1", "2", "3"}) m[std::string(prefix) + digit] = 32;
    }
    for (const char* name : {"P_SBBase_04", "T_corseSelectS04", "T_corseSelect_05", "W_SButton_04", "P_shadow_04",
                             "P_line_00", "P_winbg_00"}) {
      m[name] = -33;
    }
    for (const char* name : {"N_back", "P_back", "P_backWhite", "T_back"}) m[name] = -29;
    return m;
  }();
  return shifts;
}

// Climbs from a pane through its parents to the nearest one listed in Shifts and returns that
// total, or 0 when the climb leaves the recorded panes. The depth limit ends a climb through
// parent links that form a loop.
float ShiftOf(uint32_t address, int depth = 0) {
  const auto n = g_menuLayout.names.find(address);
  if (n == g_menuLayout.names.end() || depth > 64) return 0;
  float shift;
  if (MenuShift(n->second, shift)) return shift;
  const auto p = g_menuLayout.panes.find(n->second);
  return p == g_menuLayout.panes.end() ? 0 : ShiftOf(p->second.parent, depth + 1);
}

}  // namespace

// Visits a pane before its children. These form a linked ring with its head at pane + 0x14 and the
// links 4 bytes into each child, hence node - 4. The limits on depth and children bound the walk
// when guest memory holds no proper list.
void WalkPanes(uint32_t pane, int depth, const std::function<void(uint32_t)>& visit) {
  if (depth > 12) return;
  visit(pane);
  try {
    const uint32_t head = pane + 0x14;
    uint32_t node = Memory::Read32(head);
    for (int children = 0; node != 0 && node != head && children < 256; ++children) {
      WalkPanes(node - 4, depth + 1, visit);
      node = Memory::Read32(node);
    }
  } catch (const Memory::AccessViolation&) {
  }
}

std::string LivePaneName(uint32_t pane) {
  std::string name;
  try {
    for (uint32_t i = 0; i < 17; ++i) {
      const uint32_t a = pane + 0xBC + i;
      // Guest words are big-endian: the byte at offset 1 of a word is found by shifting right by 8
      // * (3 - 1) = 16.
      const char c = char(Memory::Read32(a & ~3u) >> (8 * (3 - (a & 3))));
      if (c == 0) break;
      name.push_back(c);
    }
  } catch (const Memory::AccessViolation&) {
  }
  return name;
}

bool MenuShift(const std::string& name, float& shift) {
  const auto it = Shifts().find(name);
  if (it == Shifts().end()) return false;
  shift = it->second;
  return true;
}

// Returns the first visible root under which all four corners could be read and N_cursor_00 is
// shown. Roots hidden by HideGameCursor fail the Visible test and yield no rectangle.
CursorRect GameCursorRect() {
  const uint32_t obj = Probes().selectCursorObject();
  if (obj == 0) return {};
  for (uint32_t root : RootPanes(obj, 0, 0xFFC, false)) {
    if (!Visible(root)) continue;
    float x[4] = {}, y[4] = {};
    int found = 0;
    bool cursorShown = false, cursorHidden = false;
    static const char* const corners[] = {"N_LU_00", "N_RU_00", "N_LD_00", "N_RD_00"};
    WalkPanes(root, 0, [&](uint32_t p) {
      const std::string name = LivePaneName(p);
      for (int i = 0; i < 4; ++i) {
        if (name == corners[i]) {
          try {
            x[i] = ReadFloat(p + 0x90);
            y[i] = ReadFloat(p + 0xA0);
            ++found;
          } catch (const Memory::AccessViolation&) {
          }
        }
      }
      if (name == "N_cursor_00") {
        uint32_t flags = 0;
        try {
          flags = Memory::Read32(p + 0xB8);
        } catch (const Memory::AccessViolation&) {
        }
        if ((flags & 1) && (flags >> 24) != 0) cursorShown = true;
        else cursorHidden = true;
      }
    });
    if (found >= 4 && cursorShown && !cursorHidden) {
      return {true, std::min(x[0], x[2]), std::min(y[2], y[3]), std::max(x[1], x[3]), std::max(y[0], y[1])};
    }
  }
  return {};
}

void HideGameCursor(bool hide) {
  // Roots are looked up only while none are remembered. A repeated hide just clears the bit again,
  // and a show without an earlier hide touches nothing.
  if (hide && g_hidden.empty()) {
    const uint32_t obj = Probes().selectCursorObject();
    if (obj != 0) {
      for (uint32_t root : RootPanes(obj, 0, 0xFFC, false)) {
        if (std::find(g_hidden.begin(), g_hidden.end(), root) == g_hidden.end()) g_hidden.push_back(root);
      }
    }
  }
  for (uint32_t pane : g_hidden) {
    try {
      const uint32_t flags = Memory::Read32(pane + 0xB8);
      Memory::Write32(pane + 0xB8, (flags & ~1u) | (hide ? 0u : 1u));
    } catch (const Memory::AccessViolation&) {
    }
  }
  if (!hide) g_hidden.clear();
}

// Records the menu once per object, then writes the new positions on each call. They are computed
// from the recorded values, not from guest memory, so repeated calls do not add up.
void detail::AttachCourseMenu() {
  const uint32_t obj = Probes().courseSelectMenuObject();
  if (obj == 0) {
    g_menuLayout = {};
    return;
  }
  if (obj != g_menuLayout.object) {
    g_menuLayout = {};
    const std::vector<uint32_t> roots = RootPanes(obj, 4, 0x7FC, true);
    if (roots.empty()) return;
    MenuLayout found;
    WalkPanes(roots[0], 0, [&](uint32_t p) {
      const std::string name = LivePaneName(p);
      LivePane pane{p, 0, 0, 0};
      try {
        pane.parent = Memory::Read32(p + 0x0C);
        pane.y = ReadFloat(p + 0x30);
        pane.height = ReadFloat(p + 0x50);
      } catch (const Memory::AccessViolation&) {
      }
      found.panes[name] = pane;
      found.names[p] = name;
    });
    // Without both panes nothing is recorded, so the next call searches again.
    if (!found.panes.count("W_corseSelect_01") || !found.panes.count("P_SBBase_04")) return;
    std::fprintf(stderr, "[runtime] world map menu: %zu panes, adding Settings\n", found.panes.size());
    found.object = obj;
    g_menuLayout = std::move(found);
  }
  for (const auto& [name, pane] : g_menuLayout.panes) {
    float shift;
    if (!MenuShift(name, shift)) continue;
    try {
      // A child moves along with its parent, so the parent's total is taken off. A pane with -33
      // under a parent with 32 is written as y - 65 and ends up 33 lower overall.
      Memory::WriteFloat32(pane.address + 0x30, double(pane.y + shift - ShiftOf(pane.parent)));
    } catch (const Memory::AccessViolation&) {
    }
  }
  for (const char* name : {"W_corseSelect_01", "P_winbg_01"}) {
    const auto it = g_menuLayout.panes.find(name);
    if (it == g_menuLayout.panes.end()) continue;
    try {
      Memory::WriteFloat32(it->second.address + 0x50, double(it->second.height + 65));
    } catch (const Memory::AccessViolation&) {
    }
  }
}

void detail::DrawCourseMenuSettings(const Canvas& c) {
  if (g_menuLayout.object == 0 || g_menuLayout.object != Probes().courseSelectMenuObject()) return;
  const auto it = g_menuLayout.panes.find("W_corseSelect_01");
  if (it == g_menuLayout.panes.end()) return;
  const uint32_t w = it->second.address;
  Canvas menu = c;
  try {
    uint32_t p = w;
    // A hidden ancestor hides the whole menu, so the entry is drawn only if each pane on the way
    // up is visible.
    for (int i = 0; i <= 16 && p != 0; ++i) {
      if (!Visible(p)) return;
      p = Memory::Read32(p + 0x0C);
    }
  } catch (const Memory::AccessViolation&) {
  }
  try {
    const float m = ReadFloat(w + 0x98);
    const float alpha = float((Memory::Read32(w + 0xB8) >> 16) & 0xFF) / 255.0f;
    // Written as negated comparisons so that a NaN is turned away too.
    if (!(m > 0.01f) || !(alpha > 0)) return;
    uint32_t kBits = 0;
    float k = 1;
    if (Memory::TryRead32(0x8042B084, kBits)) {
      std::memcpy(&k, &kBits, 4);
      if (!(k > 0.1f)) k = 1;
    }
    // The pane's position becomes the origin of the button's canvas. y is subtracted because it
    // grows upwards in the guest and downwards on the canvas.
    menu.view.x = c.view.x + ReadFloat(w + 0x90) * c.view.scale / k;
    menu.view.y = c.view.y - ReadFloat(w + 0xA0) * c.view.scale;
    menu.view.scale = c.view.scale * m;
    menu.view.scaleY = c.view.scaleY * m;
    menu.alpha = alpha;
  } catch (const Memory::AccessViolation&) {
    return;
  }
  Button(menu, "Settings", 0, -55, 312, detail::g_menuFocus && State().screen == Couch, true, State().frames, 34, 56);
}

}  // namespace NetplayUi
