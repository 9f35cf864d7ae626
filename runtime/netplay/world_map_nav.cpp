/*
 * Turns a chosen map point into direction button presses, working from point records, player
 * position and camera matrices read out of guest memory. WalkTo and Cancel only leave a value in
 * an atomic; Buttons picks it up on its next call, so the walk state is touched by Buttons alone.
 * Each step waits until the player stands still on a point, finds the first link of the shortest
 * open route, projects both ends to the screen and holds the button that points along that line.
 * The walk ends on arrival, when no route is left, when guest data can't be read, or at the poll
 * limit.
 */
#include "runtime/netplay/world_map_nav.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "runtime/core/memory.h"

namespace WorldMapNav {

namespace {

constexpr uint32_t kManagerPointer = 0x8042A18C;
constexpr uint32_t kPlayerPointer = 0x8042A1A0;
constexpr uint32_t kCameraPointer = 0x8042A3CC;
constexpr uint32_t kWorldIndex = 0x338C;
constexpr uint32_t kWorldStride = 0x3F08;
constexpr uint32_t kPointsOffset = 0x5C7F8;
// 192 records of 84 bytes take 0x3F00 bytes, which fits inside one world's stride of 0x3F08.
constexpr int kPointCount = 192;
constexpr uint32_t kPointSize = 84;

struct Vec3 {
  float x = 0, y = 0, z = 0;
};

// Links are indices into the vector from ReadPoints, with -1 for no usable link.
struct Point {
  bool valid = false;
  char name[6] = {};
  Vec3 position;
  int links[6] = {-1, -1, -1, -1, -1, -1};
};

// A default-built Walk is the idle state, so Reset also forgets the blocked links. The pairs in
// blocked are directed: {a, b} closes the way from a to b but not the way back.
struct Walk {
  bool active = false;
  int target = -1;
  int polls = 0;
  int stillPolls = 0;
  Vec3 lastPosition;
  int lastFrom = -1, lastNext = -1;
  int repeats = 0;
  uint32_t button = 0;
  int hold = 0;
  std::set<std::pair<int, int>> blocked;
};

Walk g_walk;
// One slot, with -1 for no request; a later WalkTo replaces one that Buttons has not taken yet.
std::atomic<int> g_request{-1};
std::atomic<bool> g_cancel{false};

bool ValidPointer(uint32_t p) { return p >= 0x80000000u && p <= 0x817FFFFFu; }

// Guest records are read only once their whole range is mapped; a range
// reaching past mapped memory counts as missing data.
bool Readable(uint32_t address, uint64_t length) { return Memory::Contains(address, length); }

bool ReadPointer(uint32_t at, uint32_t& out) {
  if (!Readable(at, 4)) return false;
  out = Memory::Read32(at);
  return ValidPointer(out);
}

// Finds the first record of the current world. The range check covers all four worlds, so
// ReadPoints can read any record of the table without checking again. For world 2 the offset is 2
// * 0x3F08 + 0x5C7F8 = 0x64608.
bool FirstPoint(uint32_t& first) {
  uint32_t manager;
  // The manager is one record from its start to the end of its last world.
  if (!ReadPointer(kManagerPointer, manager) || !Readable(manager, kPointsOffset + 4 * kWorldStride)) return false;
  const uint32_t world = Memory::Read32(manager + kWorldIndex);
  if (world > 3) return false;
  first = manager + world * kWorldStride + kPointsOffset;
  return true;
}

// Empty when the table can't be located, otherwise always 192 entries. Unnamed slots stay in as
// invalid entries, because links and callers use the record number as the index.
std::vector<Point> ReadPoints() {
  uint32_t first;
  if (!FirstPoint(first)) return {};
  std::vector<Point> points(kPointCount);
  for (int i = 0; i < kPointCount; ++i) {
    const uint32_t r = first + uint32_t(i) * kPointSize;
    Point& p = points[i];
    // Five characters go into a six-byte array, so the last byte stays zero and the name can be
    // printed with %s.
    for (int k = 0; k < 5; ++k) p.name[k] = char(MemoryInline::ReadResolvedFallback<uint8_t>(r + 4 + k));
    p.valid = p.name[0] != 0;
    if (!p.valid) continue;
    p.position = {Memory::ReadFloat32(r + 12), Memory::ReadFloat32(r + 16), Memory::ReadFloat32(r + 20)};
    for (int k = 0; k < 6; ++k) {
      const uint32_t link = Memory::Read32(r + 24 + 4 * k);
      // A guest pointer becomes an index only if it hits the start of a record in this table. With
      // first + 168 the index is 2; first + 100 is not a multiple of 84 and leaves -1.
      const uint64_t delta = uint64_t(link) - first;
      if (link >= first && delta % kPointSize == 0 && delta / kPointSize < kPointCount)
        p.links[k] = int(delta / kPointSize);
    }
  }
  return points;
}

bool PlayerPos(Vec3& out) {
  uint32_t player;
  if (!ReadPointer(kPlayerPointer, player) || !Readable(player, 0xB8)) return false;
  out = {Memory::ReadFloat32(player + 0xAC), Memory::ReadFloat32(player + 0xB0), Memory::ReadFloat32(player + 0xB4)};
  return true;
}

// Applies the 3x4 view matrix, then the projection, and scales to units with the origin at the
// screen centre and 228 at the top edge. Callers must not use x and y after a false return.
bool Project(const Vec3& v, float& x, float& y) {
  uint32_t camera;
  if (!ReadPointer(kCameraPointer, camera) || !Readable(camera, 428)) return false;
  float view[12];
  for (int k = 0; k < 12; ++k) view[k] = Memory::ReadFloat32(camera + 248 + 4 * k);
  const float vx = view[0] * v.x + view[1] * v.y + view[2] * v.z + view[3];
  const float vy = view[4] * v.x + view[5] * v.y + view[6] * v.z + view[7];
  const float vz = view[8] * v.x + view[9] * v.y + view[10] * v.z + view[11];
  float p[16] = {};
  if (Memory::Read32(camera + 360) & 0x80) {
    for (int k = 0; k < 16; ++k) p[k] = Memory::ReadFloat32(camera + 296 + 4 * k);
  } else {
    // The factor is pi / 360, which halves an angle in degrees and turns it into radians: 90 gives
    // tan(45 degrees) = 1.
    const float j = std::tan(Memory::ReadFloat32(camera + 420) * 0.008726647f);
    const float a = Memory::ReadFloat32(camera + 424);
    // Written as negated comparisons so that NaN is refused along with zero and negative values.
    if (!(j > 0) || !(a > 0)) return false;
    p[0] = 1 / (j * a);
    p[5] = 1 / j;
    p[14] = -1;
  }
  const float clipX = p[0] * vx + p[1] * vy + p[2] * vz + p[3];
  const float clipY = p[4] * vx + p[5] * vy + p[6] * vz + p[7];
  const float clipW = p[12] * vx + p[13] * vy + p[14] * vz + p[15];
  if (!(std::fabs(clipW) > 0.00001f) || p[0] == 0) return false;
  // p[5] / p[0] is the aspect ratio, so a ratio of 1.5 puts the right edge at 228 * 1.5 = 342.
  x = 228 * (p[5] / p[0]) * clipX / clipW;
  y = 228 * clipY / clipW;
  return true;
}

// Nearest valid point less than 6 units away on the ground plane (36 is the square), or -1. Height
// is ignored, and on a tie the lower index stays.
int PointAt(const std::vector<Point>& points, const Vec3& player) {
  int best = -1;
  float bestDistance = 36;
  for (size_t i = 0; i < points.size(); ++i) {
    if (!points[i].valid) continue;
    const float dx = points[i].position.x - player.x, dz = points[i].position.z - player.z;
    const float d = dx * dx + dz * dz;
    if (d < bestDistance) best = int(i), bestDistance = d;
  }
  return best;
}

// Breadth-first search, so the route has the fewest links rather than the shortest distance.
// Returns -1 for a bad index, no open route, or from equal to to. In parent, -2 means not visited
// and -1 marks the start.
int FirstHop(const std::vector<Point>& points, int from, int to, const std::set<std::pair<int, int>>& blocked) {
  const int n = int(points.size());
  if (from < 0 || from >= n || to < 0 || to >= n) return -1;
  std::vector<int> parent(n, -2);
  std::deque<int> queue{from};
  parent[from] = -1;
  bool reached = false;
  while (!queue.empty()) {
    const int at = queue.front();
    queue.pop_front();
    if (at == to) {
      reached = true;
      break;
    }
    for (int link : points[at].links) {
      if (link < 0 || link >= n || parent[link] != -2 || blocked.count({at, link})) continue;
      parent[link] = at;
      queue.push_back(link);
    }
  }
  if (!reached) return -1;
  // Walks back from the target to the point whose parent is the start. For the route 3, 7, 9 it
  // goes from 9 to 7, sees parent 3 and returns 7.
  int hop = to;
  while (parent[hop] != from) {
    if (parent[hop] < 0) return -1;
    hop = parent[hop];
  }
  return hop;
}

bool IsStop(const Point& p) { return p.name[0] == 'W'; }

void Reset() { g_walk = Walk{}; }

}  // namespace

// Picks the nearest stop less than 30 units from the tap (900 is the square), or -1. Points that
// can't be projected are passed over.
int PointAtTap(float x, float y) {
  const std::vector<Point> points = ReadPoints();
  int best = -1;
  float bestDistance = 900;
  for (size_t i = 0; i < points.size(); ++i) {
    if (!points[i].valid || !IsStop(points[i])) continue;
    float px, py;
    if (!Project(points[i].position, px, py)) continue;
    const float d = (px - x) * (px - x) + (py - y) * (py - y);
    if (d < bestDistance) best = int(i), bestDistance = d;
  }
  if (best >= 0) std::fprintf(stderr, "[runtime] map tap: point %d %s\n", best, points[best].name);
  return best;
}

void WalkTo(int point) { g_request.store(point); }

void Cancel() { g_cancel.store(true); }

bool PlayerOn(int point) {
  const std::vector<Point> points = ReadPoints();
  Vec3 player;
  if (points.empty() || !PlayerPos(player)) return false;
  return PointAt(points, player) == point;
}

uint32_t Buttons(bool& active) {
  // The cancel is taken first, so its Reset can't wipe a request that starts in the same call.
  if (g_cancel.exchange(false)) Reset();
  if (const int request = g_request.exchange(-1); request >= 0) {
    Reset();
    g_walk.active = true;
    g_walk.target = request;
  }
  active = g_walk.active;
  if (!active) return 0;
  auto end = [&] {
    Reset();
    active = false;
    return 0u;
  };
  // The planning call returns the button itself, then hold values 7, 6 and 5 repeat it and 4 to 1
  // return nothing: four calls pressed, four released. These calls don't count towards the poll
  // limit.
  if (g_walk.hold >= 1) {
    const int hold = g_walk.hold--;
    return hold > 4 ? g_walk.button : 0;
  }
  if (g_walk.polls >= 3600) return end();
  ++g_walk.polls;

  const std::vector<Point> points = ReadPoints();
  Vec3 player;
  if (points.empty() || !PlayerPos(player) || g_walk.target >= int(points.size())) return end();
  const float movement = std::fabs(player.x - g_walk.lastPosition.x) + std::fabs(player.y - g_walk.lastPosition.y) +
                         std::fabs(player.z - g_walk.lastPosition.z);
  g_walk.lastPosition = player;
  // Twelve still polls in a row are needed before a new hop is planned, so no press is sent while
  // the player is moving.
  g_walk.stillPolls = movement < 0.01f ? g_walk.stillPolls + 1 : 0;
  if (g_walk.stillPolls <= 11) return 0;

  const int m = PointAt(points, player);
  // Standing still away from any point just waits; the poll limit ends it if nothing changes.
  if (m < 0) return 0;
  const int target = g_walk.target;
  if (m == target) {
    std::fprintf(stderr, "[runtime] map walk: arrived at %s\n", points[m].name);
    return end();
  }
  // Planning again from the same point means the last press did not move the player on. After
  // three such presses the link is blocked, and FirstHop below looks for a way round it.
  if (m == g_walk.lastFrom) {
    if (g_walk.repeats++ >= 2) {
      g_walk.blocked.insert({m, g_walk.lastNext});
      g_walk.repeats = 0;
    }
  } else {
    g_walk.repeats = 0;
  }
  const int next = FirstHop(points, m, target, g_walk.blocked);
  if (next < 0) {
    std::fprintf(stderr, "[runtime] map walk: no open way from %s to %s\n", points[m].name, points[target].name);
    return end();
  }
  float mx, my, nx, ny;
  if (!Project(points[m].position, mx, my) || !Project(points[next].position, nx, ny)) return end();
  const float dx = nx - mx, dy = ny - my;
  // The longer screen axis decides, and a tie goes to the horizontal: dx 40, dy -10 gives 0x0004,
  // while dx -5, dy 20 gives 0x0002.
  const uint32_t button = std::fabs(dx) >= std::fabs(dy) ? (dx > 0 ? 0x0004u : 0x0008u) : (dy > 0 ? 0x0002u : 0x0001u);
  g_walk.lastFrom = m;
  g_walk.lastNext = next;
  g_walk.button = button;
  g_walk.stillPolls = 0;
  g_walk.hold = 7;
  std::fprintf(stderr, "[runtime] map walk: %s -> %s (towards %s), button 0x%X\n", points[m].name,
               points[next].name, points[target].name, button);
  return button;
}

void Dump() {
  uint32_t connect = 0;
  // Stays zero when the table can't be located. Positions that can't be projected are likewise
  // printed as 0 0.
  if (uint32_t first; FirstPoint(first)) connect = first - 4;
  const std::vector<Point> points = ReadPoints();
  Vec3 player;
  const bool known = PlayerPos(player);
  const int at = known && !points.empty() ? PointAt(points, player) : -1;
  float sx = 0, sy = 0;
  if (!known || !Project(player, sx, sy)) sx = sy = 0;
  std::fprintf(stderr, "[runtime] wmap: connect 0x%08X player (%.1f %.1f %.1f) at point %d, screen (%.0f %.0f)\n",
               connect, known ? player.x : 0.0f, known ? player.y : 0.0f, known ? player.z : 0.0f, at, sx, sy);
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    if (!p.valid) continue;
    float px = 0, py = 0;
    if (!Project(p.position, px, py)) px = py = 0;
    std::fprintf(stderr,
                 "[runtime] wmap: %3d %-5s (%7.1f %6.1f %7.1f) screen (%4.0f %4.0f) links %d %d %d %d %d %d%s\n",
                 int(i), p.name, p.position.x, p.position.y, p.position.z, px, py, p.links[0], p.links[1],
                 p.links[2], p.links[3], p.links[4], p.links[5], IsStop(p) ? " stop" : "");
  }
}

}  // namespace WorldMapNav
