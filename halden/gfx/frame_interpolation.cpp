// Frame interpolation: each draw's transforms are recorded per frame, the
// draws of the newer frame paired with the older frame's, and for each extra
// frame a copy of every eligible draw's uniform block rewritten with blended
// transforms. Recording and finalisation are serialised by the renderer's
// GPU-recording lock; only the pacing flag and the counters cross threads.
#include <absl/container/flat_hash_map.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "halden/gfx/frame_interpolation_internal.h"
#include "halden/gfx/interpolation_blend.h"
#include "halden/gfx/draw_data.h"
#include "halden/log.h"

namespace halden::gx {
namespace detail {
// The requested output rate; 0 turns interpolation off. The setter stores only 0, 120, 180 or 240.
std::uint32_t g_frameInterpolationFps = 0;
}

namespace {

const Module Log{"halden::gx::interp"};

using u64 = std::uint64_t;
using u32 = std::uint32_t;
using u16 = std::uint16_t;
using IndexMap = absl::flat_hash_map<u64, std::vector<u64>>;

// Larger than any vector index, so a plain "index >= size" test also rejects it.
constexpr u64 kUnpaired = ~u64{0};
constexpr float kMaxDistance2 = 2250000.0f;  // 1500 units
// Upper bound on spare matrix buffers; drop_entries frees those beyond it instead of keeping them.
constexpr std::size_t kIndexedPoolLimit = 4096;
constexpr std::size_t kRewriteOnCallerBelow = 64;
constexpr u64 kChunk = 16;

// One uniform block still to be written: the draw it belongs to, the newer frame's bytes to start
// from, the reserved staging bytes to fill and where the matrices lie inside. source and target
// are raw pointers, so both must stay valid until finalisation has run or the list is cleared.
struct PendingUniformInterpolation {
  u64 entry = 0;
  const std::uint8_t* source = nullptr;
  std::uint8_t* target = nullptr;
  u64 size = 0, projOffset = 0, positionOffset = 0, normalOffset = 0, matrixIndex = 0;
  u32 sample = 0, divisor = 0;
  bool indexed = false;
};

struct MatchEdge {
  float distance;
  u64 previous;
  u64 current;
};

// What rewrite() needs for one draw, shared by all its samples. pair and slotPairs index the
// position half in s_pairs, with the normal half right after it. ok is used for indexed draws
// only; a draw with a single matrix leaves it false.
struct PreparedTransformInterpolation {
  u64 pair = kNoPreparedPair;
  u64 slotPairs[10];
  u64 previous = kNoPreparedPair;
  bool ok = false;
};

// Points into the older frame's matrix buffers, so it must not be used once finalisation has
// dropped those entries.
struct ResolvedSlot {
  const Mat3x4* position = nullptr;
  const Mat3x4* normal = nullptr;
};

struct PaletteSlotKey {
  u64 key;
  u32 draw;
  u32 slot;
};

// The frame being recorded and the one before it. Finalisation swaps them, so the newer frame
// becomes the older side of the next pairing.
std::vector<FrameTransformEntry> s_currentFrameTransforms, s_previousFrameTransforms;
// Draw indices by identity. Cleared keys can stay behind with an empty list, so a key being found
// does not mean that a draw exists; has_key checks for both.
IndexMap s_currentTransformIndices, s_previousTransformIndices;
IndexMap s_currentStableTransformIndices, s_previousStableTransformIndices;
std::vector<std::unique_ptr<IndexedMatrices>> s_indexedMatricesPool;
std::vector<PendingUniformInterpolation> s_pendingUniformInterpolations;
u32 s_perspectiveCandidates = 0, s_perspectiveMatchable = 0, s_perspectiveMatches = 0;
bool s_previousFrameHasIndexedMatrices = false;
std::atomic<bool> s_frameInterpolationReplaySafe{true};
// Samples per draw of the current frame, fixed when the frame begins. The target below may change
// while a frame is recorded and takes effect at the next begin.
std::atomic<u32> s_activeInterpolationSamples{0};
std::atomic<u32> s_interpolationSampleTarget{0};
std::atomic<bool> s_hasInterpolatedFrame{false};
// Set by the pacing report when the producer overran; finalisation consumes it and skips the extra
// frames once.
std::atomic<bool> s_dropInterpolationAtSeal{false};
u32 s_pacingWindowFrames = 0, s_pacingWindowMisses = 0;
// A frame whose extra frames the late drop took: the next report measured its
// cycle, which fits for that reason alone.
std::atomic<bool> s_strippedFrameSealed{false};
// Game-thread presenting: each counted frame's work and image cost in the
// window, and the hold that keeps a restore that did not last from repeating.
std::vector<u64> s_windowWork, s_windowImage;
// Windows that must pass after a reduction before a restore is allowed. It doubles each time a
// restore is directly followed by a reduction, up to 64.
u32 s_restoreHoldWindows = 1, s_windowsSinceReduction = 0;
bool s_lastWindowRestored = false;
u32 s_previousRate = 0;
std::atomic<u64> s_diagFramesSealed{0}, s_diagFramesLowMatch{0}, s_diagFramesReplayUnsafe{0},
    s_diagSlotReductions{0}, s_diagLateSealDrops{0};
std::atomic<u32> s_diagCandidates{0}, s_diagMatchable{0}, s_diagMatches{0};
std::atomic<bool> s_diagEligible{false}, s_diagReplaySafe{false};

// Matching scratch, kept between frames.
std::vector<u64> s_currentToPrevious;
// Flags that keep pairing one to one: both matching passes skip draws already taken on either
// side.
std::vector<char> s_previousMatched, s_currentMatched;
std::vector<u64> s_groupCurrent, s_groupPrevious;
std::vector<MatchEdge> s_edges;
// Older draws by 1500-unit cell, used for large groups only. The buckets are emptied through
// s_gridKeysUsed, so their storage is reused.
absl::flat_hash_map<u64, std::vector<u32>> s_gridCells;
std::vector<u64> s_gridKeysUsed;

// Finalisation tables, kept between frames.
std::vector<PreparedTransformInterpolation> s_prepared;
// Position and normal entries alternate: append_pair returns the position's index and the normal
// is at that index plus one.
std::vector<PreparedAffinePair> s_pairs;
std::vector<char> s_preparedFlag;
std::vector<u32> s_paletteDraws;
// Maps a draw of the newer frame to its row in the palette tables, or -1 when it has no indexed
// matrices in use.
std::vector<std::int32_t> s_paletteDrawIndex;
std::vector<PaletteSlotKey> s_paletteSlotKeys;
std::vector<ResolvedSlot> s_resolvedSlots;
std::vector<u64> s_resolvedProjectionEntry;

unsigned g_hardwareThreadsOverride = 0;

// Extra frames for each 60 Hz frame: 120 gives 1, 180 gives 2, 240 gives 3. A non-zero target
// below 60 would wrap around, which the values accepted by the setter rule out.
u32 max_samples(u32 target) { return target == 0 ? 0 : std::min<u32>(target / 60 - 1, 3); }

void reset_pacing_window() {
  s_pacingWindowFrames = s_pacingWindowMisses = 0;
  s_windowWork.clear();
  s_windowImage.clear();
}

void reset_pacing() {
  s_dropInterpolationAtSeal = false;
  s_strippedFrameSealed = false;
  reset_pacing_window();
  s_restoreHoldWindows = 1;
  s_windowsSinceReduction = 0;
  s_lastWindowRestored = false;
}

// Takes a copy because nth_element reorders its input. With an even count it returns the upper
// middle: 4, 1, 3, 2 gives 3.
u64 median(std::vector<u64> values) {
  if (values.empty()) return 0;
  const auto mid = values.begin() + std::ptrdiff_t(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

// Presented on the game thread, an image more is time the game loses: restore
// only when the window's typical frame work and one more image fit the period,
// and not before the hold since the last reduction has passed.
bool restore_fits(const frames::GameThreadCycle& cost) {
  // Without a measured cycle there is no cost to weigh, so the miss rate alone decides and the
  // hold does not apply.
  if (!cost.valid) return true;
  // With a hold of 2, the first window after a reduction gives 0 + 1 < 2 and is refused; the
  // second gives 1 + 1 and may restore.
  if (s_windowsSinceReduction + 1 < s_restoreHoldWindows) return false;
  if (s_windowWork.empty() || cost.periodNanos == 0) return false;
  return median(s_windowWork) + median(s_windowImage) < cost.periodNanos;
}

u64 mix(u64 word, u64 viewportHash) { return XXH3_64bits_withSeed(&viewportHash, 8, word); }

// Chains the pipeline, bind group and matrix index hashes, leaving out identity[0]. Draws whose
// combined hash changed between frames can still meet under this key. The viewport is included
// through identity[1].
u64 stable_key(const u64 (&identity)[4]) {
  const u64 inner = XXH3_64bits_withSeed(&identity[2], 8, identity[1]);
  return XXH3_64bits_withSeed(&identity[3], 8, inner);
}

u64 slot_hash(const Mat3x4& position, const Mat3x4& normal) {
  return XXH3_64bits_withSeed(&position, sizeof(Mat3x4), XXH3_64bits_withSeed(&normal, sizeof(Mat3x4), 0));
}

// Recycled buffers are reset to defaults, so slots that the new draw does not use hold nothing
// from an earlier one.
std::unique_ptr<IndexedMatrices> take_indexed_buffer() {
  if (s_indexedMatricesPool.empty()) return std::make_unique<IndexedMatrices>();
  auto buffer = std::move(s_indexedMatricesPool.back());
  s_indexedMatricesPool.pop_back();
  *buffer = IndexedMatrices{};
  return buffer;
}

// Returns the matrix buffers to the pool before the entries go. Calling entries.clear() alone
// would free them and force new allocations next frame.
void drop_entries(std::vector<FrameTransformEntry>& entries) {
  for (FrameTransformEntry& e : entries)
    if (e.indexed && s_indexedMatricesPool.size() < kIndexedPoolLimit)
      s_indexedMatricesPool.push_back(std::move(e.indexed));
  entries.clear();
}

void clear_map(IndexMap& map, std::size_t entryCount) {
  // Keys from draws that no longer appear would pile up. Once there are over 256 more keys than
  // entries, the whole map is dropped; otherwise only the lists are emptied and keep their
  // capacity.
  if (map.size() > entryCount + 256) {
    map.clear();
    return;
  }
  for (auto& [key, indices] : map) indices.clear();
}

void rebuild_previous_maps() {
  clear_map(s_previousTransformIndices, s_previousFrameTransforms.size());
  clear_map(s_previousStableTransformIndices, s_previousFrameTransforms.size());
  for (u64 i = 0; i < s_previousFrameTransforms.size(); ++i) {
    const FrameTransformEntry& e = s_previousFrameTransforms[i];
    s_previousTransformIndices[e.identity[0]].push_back(i);
    s_previousStableTransformIndices[stable_key(e.identity)].push_back(i);
  }
}

bool has_key(const IndexMap& map, u64 key) {
  const auto it = map.find(key);
  return it != map.end() && !it->second.empty();
}

// Where the older draw was expected to be in the newer frame, if it had a motion to continue, else
// where it was.
const Mat3x4& translation_source(const FrameTransformEntry& e) {
  return e.hasExtrapolation ? e.extrapolated : e.position;
}

float translation_distance2(const Mat3x4& a, const Mat3x4& b) {
  float d2 = 0;
  for (int i = 0; i < 3; ++i) {
    const float d = a[i][3] - b[i][3];
    d2 += d * d;
  }
  return d2;
}

// A finite edge score of previous p against current c, or +infinity.
float score(const FrameTransformEntry& p, const FrameTransformEntry& c) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const bool pi = p.indexed != nullptr, ci = c.indexed != nullptr;
  if (!pi && !ci) {
    const Mat3x4& pm = translation_source(p);
    const float d2 = translation_distance2(pm, c.position);
    // Written as a negated comparison so that a NaN distance is rejected too.
    if (!(d2 <= kMaxDistance2)) return kInf;
    return transform_match_distance_squared(pm, c.position);
  }
  if (pi != ci) return kInf;
  // Indexed draws are comparable only if they use the same slots. The zero test also keeps the
  // mean below from dividing by zero.
  if (p.slotMask != c.slotMask || p.slotMask == 0) return kInf;
  double sum = 0;
  int slots = 0;
  for (int i = 0; i < 10; ++i) {
    if (!(p.slotMask & (1u << i))) continue;
    const float d = transform_match_distance_squared(p.indexed->position[i], c.indexed->position[i]);
    if (!std::isfinite(d)) return kInf;
    sum += d;
    ++slots;
  }
  const double mean = sum / slots;
  return mean > std::numeric_limits<float>::max() ? kInf : float(mean);
}

void pair(u64 previous, u64 current) {
  s_currentToPrevious[current] = previous;
  s_currentMatched[current] = 1;
  s_previousMatched[previous] = 1;
}

void add_edge(u64 previous, u64 current) {
  const float d = score(s_previousFrameTransforms[previous], s_currentFrameTransforms[current]);
  if (std::isfinite(d)) s_edges.push_back({d, previous, current});
}

// Puts a translation into a cube 1500 units wide: x = 3200 falls in cell 2, x = -10 in cell -1.
// False for coordinates that are not finite or too far out, which leaves the draw without edges.
bool grid_cell(const Mat3x4& m, std::int64_t (&cell)[3]) {
  constexpr float kCellScale = 1.0f / 1500.0f;
  for (int i = 0; i < 3; ++i) {
    const float v = m[i][3];
    if (!std::isfinite(v)) return false;
    // Range-tested as a float: converting a far coordinate first is undefined.
    const float c = std::floor(v * kCellScale);
    if (!(c > -1048576.0f && c < 1048575.0f)) return false;
    cell[i] = std::int64_t(c);
  }
  return true;
}

// Packs three 21-bit fields. Adding 1048576 (2 to the 20th) makes each coordinate non-negative, so
// the bounds checked by the callers keep one field from spilling into the next.
u64 cell_key(std::int64_t x, std::int64_t y, std::int64_t z) {
  return (u64(x + 1048576) << 42) | (u64(y + 1048576) << 21) | u64(z + 1048576);
}

// Collects the group's edges; false when scoring was abandoned (order fallback or unpaired).
bool collect_edges() {
  const u64 nC = s_groupCurrent.size(), nP = s_groupPrevious.size();
  s_edges.clear();
  // Up to 1024 combinations, such as 32 by 32, each pair is scored directly and no grid is built.
  if (nC * nP <= 1024) {
    for (u64 p : s_groupPrevious)
      for (u64 c : s_groupCurrent) add_edge(p, c);
    return true;
  }
  bool anyIndexed = false;
  for (u64 c : s_groupCurrent) anyIndexed = anyIndexed || s_currentFrameTransforms[c].indexed;
  for (u64 p : s_groupPrevious) anyIndexed = anyIndexed || s_previousFrameTransforms[p].indexed;
  // Indexed draws never record a single position, so the grid cannot place them.
  if (anyIndexed) {
    // Limits the product to 16384 by division, so it cannot overflow: for nC = 128 up to 128 older
    // draws are allowed. nC is not zero here because match_pass skips empty groups.
    if (nC > 16384 || 16384 / nC < nP) return false;
    for (u64 p : s_groupPrevious)
      for (u64 c : s_groupCurrent) add_edge(p, c);
    return true;
  }
  for (u64 key : s_gridKeysUsed) s_gridCells[key].clear();
  s_gridKeysUsed.clear();
  if (s_gridCells.size() > 4096) s_gridCells.clear();
  for (u64 p : s_groupPrevious) {
    std::int64_t cell[3];
    if (!grid_cell(translation_source(s_previousFrameTransforms[p]), cell)) continue;
    const u64 key = cell_key(cell[0], cell[1], cell[2]);
    auto& bucket = s_gridCells[key];
    // Recorded only while the bucket is empty, so each used key is listed once for the next
    // clearing.
    if (bucket.empty()) s_gridKeysUsed.push_back(key);
    bucket.push_back(u32(p));
  }
  for (u64 c : s_groupCurrent) {
    std::int64_t cell[3];
    if (!grid_cell(s_currentFrameTransforms[c].position, cell)) continue;
    // Two draws within 1500 units differ by at most one cell on each axis, so these 27 cells hold
    // every older draw that could pass the distance test in score().
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dz = -1; dz <= 1; ++dz) {
          const std::int64_t x = cell[0] + dx, y = cell[1] + dy, z = cell[2] + dz;
          // A neighbour of an outermost cell can leave the range that grid_cell accepts. No draw
          // is stored there, and its key would not be a valid one.
          if (x <= -1048576 || x >= 1048575 || y <= -1048576 || y >= 1048575 || z <= -1048576 || z >= 1048575)
            continue;
          const auto it = s_gridCells.find(cell_key(x, y, z));
          if (it == s_gridCells.end()) continue;
          for (u32 p : it->second) {
            add_edge(p, c);
            // Crowded cells could bring back the quadratic cost that the grid avoids. Past 65536
            // edges the group is given up and the caller decides what happens to it.
            if (s_edges.size() > 65536) return false;
          }
        }
  }
  return true;
}

// Pairs the leftovers by recording order, first with first, up to the shorter list. Single-matrix
// draws more than 1500 units apart stay unpaired; a pair with an indexed draw is taken without a
// distance test.
void order_fallback() {
  const std::size_t n = std::min(s_groupCurrent.size(), s_groupPrevious.size());
  for (std::size_t i = 0; i < n; ++i) {
    const FrameTransformEntry& c = s_currentFrameTransforms[s_groupCurrent[i]];
    const FrameTransformEntry& p = s_previousFrameTransforms[s_groupPrevious[i]];
    if (c.indexed || p.indexed || translation_distance2(c.position, p.position) <= kMaxDistance2)
      pair(s_groupPrevious[i], s_groupCurrent[i]);
  }
}

// Pairs the draws that share a key in both maps. A draw is listed under one key per map, so groups
// do not compete and the map's iteration order does not matter.
void match_pass(const IndexMap& currentMap, const IndexMap& previousMap, bool fallback) {
  for (const auto& [key, currents] : currentMap) {
    if (currents.empty()) continue;
    const auto it = previousMap.find(key);
    if (it == previousMap.end()) continue;
    s_groupCurrent.clear();
    s_groupPrevious.clear();
    for (u64 c : currents)
      if (!s_currentMatched[c]) s_groupCurrent.push_back(c);
    for (u64 p : it->second)
      if (!s_previousMatched[p]) s_groupPrevious.push_back(p);
    if (s_groupCurrent.empty() || s_groupPrevious.empty()) continue;
    // One candidate on each side is paired on identity alone, with no limit on distance.
    if (s_groupCurrent.size() == 1 && s_groupPrevious.size() == 1) {
      pair(s_groupPrevious[0], s_groupCurrent[0]);
      continue;
    }
    if (!collect_edges()) {
      if (fallback) order_fallback();
      continue;
    }
    std::sort(s_edges.begin(), s_edges.end(),
              [](const MatchEdge& a, const MatchEdge& b) { return a.distance < b.distance; });
    // Greedy, nearest first: with edges A-X 1, A-Y 2 and B-X 3, A takes X, both of B's and A's
    // other edges through X or A are skipped, and B stays unpaired unless it has an edge to Y.
    for (const MatchEdge& e : s_edges)
      if (!s_previousMatched[e.previous] && !s_currentMatched[e.current]) pair(e.previous, e.current);
  }
}

u32 pair_draws() {
  const std::size_t nC = s_currentFrameTransforms.size(), nP = s_previousFrameTransforms.size();
  s_currentToPrevious.assign(nC, kUnpaired);
  s_currentMatched.assign(nC, 0);
  s_previousMatched.assign(nP, 0);
  // The exact identity goes first so that the looser key cannot take its partners. This pass has
  // no order fallback, which leaves its abandoned groups to the second one.
  match_pass(s_currentTransformIndices, s_previousTransformIndices, false);
  match_pass(s_currentStableTransformIndices, s_previousStableTransformIndices, true);
  u32 matches = 0;
  for (u64 p : s_currentToPrevious) matches += p != kUnpaired;
  return matches;
}

// Predicts each paired draw's next transform by repeating its last step: x going from 10 to 13
// gives 16. The prediction serves only the next frame's scoring, so that a fast object is matched
// by where it was heading.
void extrapolate() {
  for (u64 c = 0; c < s_currentFrameTransforms.size(); ++c) {
    const u64 p = s_currentToPrevious[c];
    if (p == kUnpaired) continue;
    FrameTransformEntry& ce = s_currentFrameTransforms[c];
    const FrameTransformEntry& pe = s_previousFrameTransforms[p];
    // Beyond 1500 units the move counts as a jump, not a motion to continue. The negated test also
    // excludes NaN.
    if (ce.indexed || pe.indexed || !(translation_distance2(ce.position, pe.position) <= kMaxDistance2)) continue;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) ce.extrapolated[i][j] = 2 * ce.position[i][j] - pe.position[i][j];
    ce.hasExtrapolation = true;
  }
}

// Finds the older matrix for each palette slot by matrix content, not draw by draw. Draws that
// share a matrix under the same viewport form one group and get the same older matrix, so the
// parts of a model split over several draws move together.
void resolve_indexed_slots() {
  const std::size_t nC = s_currentFrameTransforms.size();
  s_paletteDraws.clear();
  s_paletteDrawIndex.assign(nC, -1);
  for (u32 c = 0; c < nC; ++c) {
    const FrameTransformEntry& e = s_currentFrameTransforms[c];
    if (e.indexed && e.slotMask) {
      s_paletteDrawIndex[c] = std::int32_t(s_paletteDraws.size());
      s_paletteDraws.push_back(c);
    }
  }
  s_paletteSlotKeys.clear();
  s_resolvedSlots.assign(s_paletteDraws.size() * 10, ResolvedSlot{});
  s_resolvedProjectionEntry.assign(s_paletteDraws.size(), kUnpaired);
  for (u32 d = 0; d < s_paletteDraws.size(); ++d) {
    const FrameTransformEntry& e = s_currentFrameTransforms[s_paletteDraws[d]];
    for (u32 i = 0; i < 10; ++i)
      if (e.slotMask & (1u << i))
        s_paletteSlotKeys.push_back({XXH3_64bits_withSeed(&e.viewportHash, 8, e.indexed->slotHash[i]), d, i});
  }
  // Brings equal keys together. Draw and slot break ties, so the first usable source in a group is
  // the same on every run.
  std::sort(s_paletteSlotKeys.begin(), s_paletteSlotKeys.end(), [](const PaletteSlotKey& a, const PaletteSlotKey& b) {
    return a.key != b.key ? a.key < b.key : a.draw != b.draw ? a.draw < b.draw : a.slot < b.slot;
  });
  for (std::size_t begin = 0; begin < s_paletteSlotKeys.size();) {
    std::size_t end = begin;
    while (end < s_paletteSlotKeys.size() && s_paletteSlotKeys[end].key == s_paletteSlotKeys[begin].key) ++end;
    const FrameTransformEntry* source = nullptr;
    u64 sourceEntry = kUnpaired, sourceHash = 0;
    u32 sourceSlot = 0;
    bool conflict = false;
    for (std::size_t m = begin; m < end && !conflict; ++m) {
      const PaletteSlotKey& k = s_paletteSlotKeys[m];
      const FrameTransformEntry& e = s_currentFrameTransforms[s_paletteDraws[k.draw]];
      const u64 p = s_currentToPrevious[s_paletteDraws[k.draw]];
      // An unpaired draw offers no source, but it can still receive the one found through another
      // draw of its group.
      if (p == kUnpaired) continue;
      const FrameTransformEntry& pe = s_previousFrameTransforms[p];
      if (!pe.indexed || pe.slotMask != e.slotMask) continue;
      if (!source) {
        source = &pe;
        sourceEntry = p;
        sourceSlot = k.slot;
        sourceHash = pe.indexed->slotHash[k.slot];
      } else if (pe.indexed->slotHash[k.slot] != sourceHash) {
        conflict = true;
      }
    }
    if (source && !conflict) {
      for (std::size_t m = begin; m < end; ++m) {
        const PaletteSlotKey& k = s_paletteSlotKeys[m];
        s_resolvedSlots[k.draw * 10 + k.slot] = {&source->indexed->position[sourceSlot],
                                                 &source->indexed->normal[sourceSlot]};
        // The first slot resolved decides which older draw supplies the projection to blend from.
        if (s_resolvedProjectionEntry[k.draw] == kUnpaired) s_resolvedProjectionEntry[k.draw] = sourceEntry;
      }
    }
    begin = end;
  }
}

u64 append_pair(PreparedAffinePair position, PreparedAffinePair normal) {
  const u64 index = s_pairs.size();
  s_pairs.push_back(position);
  s_pairs.push_back(normal);
  return index;
}

void prepare_blends() {
  const std::size_t nC = s_currentFrameTransforms.size();
  s_prepared.resize(nC);
  for (PreparedTransformInterpolation& p : s_prepared) {
    p.pair = p.previous = kNoPreparedPair;
    std::fill(std::begin(p.slotPairs), std::end(p.slotPairs), kNoPreparedPair);
    p.ok = false;
  }
  s_preparedFlag.assign(nC, 0);
  s_pairs.clear();
  for (const PendingUniformInterpolation& item : s_pendingUniformInterpolations) {
    // A draw has one pending item per sample, up to three, but its matrices are prepared only
    // once.
    if (item.entry >= nC || s_preparedFlag[item.entry]) continue;
    s_preparedFlag[item.entry] = 1;
    PreparedTransformInterpolation& prepared = s_prepared[item.entry];
    const FrameTransformEntry& c = s_currentFrameTransforms[item.entry];
    if (!item.indexed) {
      const u64 p = s_currentToPrevious[item.entry];
      // Leaves previous at its empty value, so rewrite() stops after copying the newer uniforms.
      if (p == kUnpaired) continue;
      const FrameTransformEntry& pe = s_previousFrameTransforms[p];
      prepared.previous = p;
      prepared.pair = append_pair(prepare_affine_pair(pe.position, c.position), prepare_affine_pair(pe.normal, c.normal));
      continue;
    }
    const std::int32_t draw = s_paletteDrawIndex[item.entry];
    if (draw < 0) continue;
    prepared.previous = s_resolvedProjectionEntry[draw];
    prepared.ok = true;
    for (u32 i = 0; i < 10 && prepared.ok; ++i) {
      if (!(c.slotMask & (1u << i))) continue;
      const ResolvedSlot& slot = s_resolvedSlots[std::size_t(draw) * 10 + i];
      // One slot without an older matrix rules out the whole draw: blending only some of its slots
      // would mix vertices from two points in time.
      if (!slot.position) {
        prepared.ok = false;
        break;
      }
      const u64 index = append_pair(prepare_indexed_pair(*slot.position, c.indexed->position[i]),
                                    prepare_indexed_pair(*slot.normal, c.indexed->normal[i]));
      prepared.slotPairs[i] = index;
      if (!s_pairs[index].valid || !s_pairs[index + 1].valid) prepared.ok = false;
    }
  }
}

// Skips a matrix that would run past the block, so an offset or index that does not fit cannot
// write into neighbouring staging bytes.
void write_matrix(std::uint8_t* target, u64 size, u64 offset, const Mat3x4& m) {
  if (offset + sizeof(Mat3x4) <= size) std::memcpy(target + offset, &m, sizeof(Mat3x4));
}

void rewrite(const PendingUniformInterpolation& item) {
  if (item.entry >= s_currentFrameTransforms.size() || !item.target || !item.source) return;
  // The copy comes first so that each later early return leaves a complete block with the newer
  // frame's values. The blended parts only overwrite it.
  std::memcpy(item.target, item.source, item.size);
  const PreparedTransformInterpolation& prepared = s_prepared[item.entry];
  if (item.indexed && !prepared.ok) return;
  if (prepared.previous >= s_previousFrameTransforms.size()) return;
  // Position between the older and newer frame: with three samples the divisor is 4 and t is 0.25,
  // 0.5 and 0.75. Neither end is reached, since sample runs from 1 to divisor - 1.
  const float t = float(item.sample) / float(item.divisor);
  const FrameTransformEntry& c = s_currentFrameTransforms[item.entry];
  const FrameTransformEntry& p = s_previousFrameTransforms[prepared.previous];
  if (item.projOffset + sizeof(Mat4x4) <= item.size) {
    float projection[16];
    for (int k = 0; k < 16; ++k) {
      const float prev = p.projection[k / 4][k % 4], cur = c.projection[k / 4][k % 4];
      // Blends element by element; where either side is not finite, the newer value is kept.
      projection[k] = std::isfinite(prev) && std::isfinite(cur) ? prev + (cur - prev) * t : cur;
    }
    std::memcpy(item.target + item.projOffset, projection, sizeof projection);
  }
  Mat3x4 out;
  if (!item.indexed) {
    if (prepared.pair == kNoPreparedPair) return;
    evaluate_affine_pair(s_pairs[prepared.pair], t, out);
    // 48 is the size of one 3x4 float matrix, so matrix index 2 lies 96 bytes into the array.
    write_matrix(item.target, item.size, item.positionOffset + 48 * item.matrixIndex, out);
    evaluate_affine_pair(s_pairs[prepared.pair + 1], t, out);
    write_matrix(item.target, item.size, item.normalOffset + 48 * item.matrixIndex, out);
    return;
  }
  for (u32 i = 0; i < 10; ++i) {
    if (!(c.slotMask & (1u << i)) || prepared.slotPairs[i] == kNoPreparedPair) continue;
    evaluate_affine_pair(s_pairs[prepared.slotPairs[i]], t, out);
    write_matrix(item.target, item.size, item.positionOffset + 48 * i, out);
    evaluate_affine_pair(s_pairs[prepared.slotPairs[i] + 1], t, out);
    write_matrix(item.target, item.size, item.normalOffset + 48 * i, out);
  }
}

// The rewrite workers: created on first need; stopped and joined at renderer
// shutdown, so no joinable thread outlives the process's static destructors.
class InterpolationWorkerPool {
 public:
  // Runs job(0) to job(count - 1) across the workers and the calling thread, and returns once all
  // have finished. The job must tolerate concurrent calls in any order. The pool holds one job at
  // a time, so calls to run() must not overlap.
  void run(u64 count, const std::function<void(u64)>& job) {
    ensure_started();
    if (workers_.empty()) {
      for (u64 i = 0; i < count; ++i) job(i);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // All of the job's state is set under the lock before the generation changes. A waiting
      // worker therefore sees either no new job or a complete one.
      job_ = &job;
      itemCount_ = count;
      next_.store(0);
      notDone_.store(count);
      ++generation_;
    }
    cv_.notify_all();
    // The caller works too, so the job finishes even if no worker wakes in time.
    claim_and_run();
    while (notDone_.load() != 0 || busy_.load() != 0) std::this_thread::yield();
    {
      std::lock_guard lock(mutex_);
      job_ = nullptr;
    }
    // A worker that counted itself busy between that check and the clearing
    // finds nothing left to claim, but it must be out before the next job
    // resets the counters, or it claims a chunk of that job twice.
    while (busy_.load() != 0) std::this_thread::yield();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    // Joined without holding the lock, since each worker needs it to wake up and see stopping_.
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    started_ = false;
    // Reset so that a later run() can start fresh workers; they would otherwise exit at once.
    stopping_ = false;
  }

  bool started() const { return started_; }
  std::size_t worker_count() const { return workers_.size(); }

 private:
  void ensure_started() {
    if (started_) return;
    started_ = true;
    const unsigned h = g_hardwareThreadsOverride ? g_hardwareThreadsOverride : std::thread::hardware_concurrency();
    // One thread is left for the caller, and below three hardware threads there are no workers: 2
    // gives 0, 4 gives 3, 8 or more gives 6.
    const unsigned n = h < 3 ? 0 : std::min(h - 1, 6u);
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { worker(); });
  }

  void claim_and_run() {
    for (;;) {
      // Claims 16 items at a time. With 100 items the seventh claim covers 96 to 99, and later
      // ones start past the end and return.
      const u64 start = next_.fetch_add(kChunk);
      if (start >= itemCount_) return;
      const u64 end = std::min(start + kChunk, itemCount_);
      for (u64 i = start; i < end; ++i) (*job_)(i);
      // Subtracted after the items have run, not when they are claimed, because run() takes zero
      // to mean that all the work is done.
      notDone_.fetch_sub(end - start);
    }
  }

  void worker() {
    u64 served = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // The job_ test matters for a worker that wakes late or was started after a stop: its
        // served count is behind, but with no job published it goes on sleeping.
        cv_.wait(lock, [&] { return stopping_ || (generation_ != served && job_); });
        if (stopping_) return;
        served = generation_;
        // Counted as busy while still holding the lock, so once run() has cleared job_ under that
        // lock, no further worker can join the finished job.
        busy_.fetch_add(1);
      }
      claim_and_run();
      busy_.fetch_sub(1);
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  u64 generation_ = 0;
  const std::function<void(u64)>* job_ = nullptr;
  u64 itemCount_ = 0;
  std::atomic<u64> next_{0}, notDone_{0}, busy_{0};
  bool stopping_ = false, started_ = false;
};

InterpolationWorkerPool& pool() {
  static InterpolationWorkerPool* s_pool = new InterpolationWorkerPool;  // stopped at shutdown, never destroyed
  return *s_pool;
}

void rewrite_all() {
  const std::size_t n = s_pendingUniformInterpolations.size();
  if (n < kRewriteOnCallerBelow) {
    for (const PendingUniformInterpolation& item : s_pendingUniformInterpolations) rewrite(item);
    return;
  }
  // Safe to run in parallel because the prepared tables are only read and each item writes to its
  // own target block.
  const std::function<void(u64)> job = [](u64 i) { rewrite(s_pendingUniformInterpolations[i]); };
  pool().run(n, job);
}

// Turns a staging range into the plain 64-bit word that a draw record stores, byte for byte.
u64 pack(const gfx::Range& r) {
  u64 word = 0;
  static_assert(sizeof(gfx::Range) == sizeof(u64));
  std::memcpy(&word, &r, sizeof r);
  return word;
}

}  // namespace

void set_frame_interpolation_fps(std::uint32_t fps) {
  // Any other rate, such as 60 or 144, turns interpolation off.
  const u32 target = fps == 120 || fps == 180 || fps == 240 ? fps : 0;
  detail::g_frameInterpolationFps = target;
  s_interpolationSampleTarget = max_samples(target);
  reset_pacing();
  s_diagFramesSealed = s_diagFramesLowMatch = s_diagFramesReplayUnsafe = s_diagSlotReductions = s_diagLateSealDrops =
      0;
}

void report_producer_paced(bool paced) { report_producer_paced(paced, frames::game_thread_cycle()); }

void report_producer_paced(bool paced, const frames::GameThreadCycle& cost) {
  const u32 target = detail::g_frameInterpolationFps;
  const u32 maximum = max_samples(target);
  if (maximum == 0) {
    s_dropInterpolationAtSeal = false;
    s_pacingWindowFrames = s_pacingWindowMisses = 0;
    s_interpolationSampleTarget = 0;
    return;
  }
  // An overrun makes the next finalisation drop its extra frames. If a paced report arrives before
  // that, the drop is withdrawn.
  s_dropInterpolationAtSeal = !paced;
  // Frames alternate under the late drop: one overruns with its extra frame,
  // the next, stripped, fits. Counting the stripped one would hide the misses.
  if (s_strippedFrameSealed.exchange(false) && paced) return;
  const u32 frames = s_pacingWindowFrames + 1, misses = s_pacingWindowMisses + (paced ? 0 : 1);
  if (cost.valid) {
    s_windowWork.push_back(cost.frameWorkNanos);
    s_windowImage.push_back(cost.imageNanos);
  }
  // A decision is taken on the 60th counted report; until then only the totals move on.
  if (frames <= 59) {
    s_pacingWindowFrames = frames;
    s_pacingWindowMisses = misses;
    return;
  }
  const u32 current = s_interpolationSampleTarget;
  u32 count = std::min(maximum, current);
  bool reduced = false, restored = false;
  // At least 75% misses, 45 of 60, takes one extra frame away; at most 25%, 15 of 60, may add one.
  // Between the two the count stays, so it does not flip on small changes.
  if (misses * 100 >= frames * 75 && current > 0) {
    count = count - 1;
    reduced = true;
    ++s_diagSlotReductions;
    Log.report(HALDEN_LOG_INFO, "interpolation slots reduced to {}: {}/{} frames overran their retrace budget", count,
               misses, frames);
  } else if (misses * 100 <= frames * 25 && current < maximum && restore_fits(cost)) {
    count = count + 1;
    restored = true;
    Log.report(HALDEN_LOG_INFO, "interpolation slots restored to {}: {}/{} frames overran their retrace budget", count,
               misses, frames);
  }
  if (reduced) {
    // The restore did not last a single window, so the next attempt has to wait twice as long.
    if (s_lastWindowRestored) s_restoreHoldWindows = std::min<u32>(s_restoreHoldWindows * 2, 64);
    s_windowsSinceReduction = 0;
  } else {
    // A restored count that got through a full window without a reduction ends the penalty.
    if (s_lastWindowRestored) s_restoreHoldWindows = 1;
    ++s_windowsSinceReduction;
  }
  s_lastWindowRestored = restored;
  s_interpolationSampleTarget = count;
  reset_pacing_window();
}

void begin_frame_interpolation() {
  const u32 target = detail::g_frameInterpolationFps;
  // After a rate change the older frame is dropped, so the first frame at the new rate has nothing
  // to pair with.
  if (target != s_previousRate) {
    drop_entries(s_previousFrameTransforms);
    s_previousFrameHasIndexedMatrices = false;
    s_previousRate = target;
  }
  s_activeInterpolationSamples = target == 0 ? 0 : std::min({target / 60 - 1, s_interpolationSampleTarget.load(), 3u});
  drop_entries(s_currentFrameTransforms);
  // Has to follow the drop above, since the maps store indices into the older frame's entries.
  rebuild_previous_maps();
  clear_map(s_currentTransformIndices, s_previousFrameTransforms.size());
  clear_map(s_currentStableTransformIndices, s_previousFrameTransforms.size());
  s_pendingUniformInterpolations.clear();
  s_perspectiveCandidates = s_perspectiveMatchable = s_perspectiveMatches = 0;
  s_hasInterpolatedFrame = false;
  s_frameInterpolationReplaySafe = true;
}

// Stores the draw's transforms and, when it may be blended, reserves one uniform block per extra
// frame. The blocks are filled only at finalisation, when the pairing is known. An empty result
// means the draw has no blended uniforms.
InterpolationRecord record_interpolation_draw(const FrameInterpolationDrawIdentity& identity,
                                              const float (&projection)[4][4], std::uint16_t slotMask,
                                              const InterpolatedUniformLayout& layout) {
  InterpolationRecord result;
  const GXState& state = g_gxState;
  FrameTransformEntry entry;
  const webgpu::Viewport& vp = state.logicalViewport;
  const float viewport[6] = {vp.left, vp.top, vp.width, vp.height, vp.znear, vp.zfar};
  entry.viewportHash = XXH3_64bits(viewport, sizeof viewport);
  // The viewport is mixed into the keys, so the same object drawn into two views is not paired
  // across them.
  entry.identity[0] = mix(identity.combined, entry.viewportHash);
  entry.identity[1] = mix(identity.pipelineHash, entry.viewportHash);
  entry.identity[2] = identity.bindGroupHash;
  entry.identity[3] = identity.matrixIndexHash;
  std::memcpy(&entry.projection, projection, sizeof(Mat4x4));
  entry.slotMask = slotMask;
  if (layout.pnMtxIndexed) {
    entry.indexed = take_indexed_buffer();
    for (int i = 0; i < 10; ++i) {
      if (!(slotMask & (1u << i))) continue;
      entry.indexed->position[i] = state.pnMtx[i].pos;
      entry.indexed->normal[i] = state.pnMtx[i].nrm;
      entry.indexed->slotHash[i] = slot_hash(state.pnMtx[i].pos, state.pnMtx[i].nrm);
    }
  } else {
    const PnMtx& m = state.pnMtx[std::min<u32>(state.currentPnMtx, 9)];
    entry.position = m.pos;
    entry.normal = m.nrm;
  }
  const u64 index = s_currentFrameTransforms.size();
  const u64 primary = entry.identity[0], stable = stable_key(entry.identity);
  // Read before the move below, which empties entry.indexed.
  const bool indexed = entry.indexed != nullptr;
  // Recorded even when no blocks are reserved below: the next frame needs this draw as its older
  // side.
  s_currentFrameTransforms.push_back(std::move(entry));
  s_currentTransformIndices[primary].push_back(index);
  s_currentStableTransformIndices[stable].push_back(index);
  ++s_perspectiveCandidates;
  const bool matchable = has_key(s_previousTransformIndices, primary) || has_key(s_previousStableTransformIndices, stable);
  if (matchable) ++s_perspectiveMatchable;
  // An indexed draw without a matching key may still get its older matrices from another draw that
  // shares them, provided the older frame had any.
  const bool eligible = matchable || (indexed && s_previousFrameHasIndexedMatrices);
  const u32 n = s_activeInterpolationSamples;
  if (!s_frameInterpolationReplaySafe || !eligible || n == 0 || !layout.data || layout.size == 0) return result;
  const std::size_t firstPending = s_pendingUniformInterpolations.size();
  for (u32 k = 1; k <= n; ++k) {
    gfx::MappedUniform mapped = gfx::map_uniform(u32(layout.size));
    if (!mapped.buffer.data || mapped.buffer.capacity < layout.size || mapped.range.size < layout.size) {
      // Not in the staging window: this draw keeps its newer uniforms in every extra frame.
      s_pendingUniformInterpolations.resize(firstPending);
      return InterpolationRecord{};
    }
    PendingUniformInterpolation item;
    item.entry = index;
    item.source = layout.data;
    item.target = mapped.buffer.data;
    item.size = layout.size;
    item.projOffset = layout.projOffset;
    item.positionOffset = layout.postexOffset;
    item.normalOffset = layout.nrmOffset;
    item.matrixIndex = layout.currentPnMtx;
    item.sample = k;
    item.divisor = n + 1;
    item.indexed = layout.pnMtxIndexed;
    s_pendingUniformInterpolations.push_back(item);
    result.words[k - 1] = pack(mapped.range);
  }
  return result;
}

// Adds matrix slots to the draw recorded last, for geometry merged into it. Slots it already holds
// keep their first matrices, and a draw with a single matrix is left alone.
void extend_interpolation_draw(std::uint16_t slotMask) {
  if (s_currentFrameTransforms.empty()) return;
  FrameTransformEntry& e = s_currentFrameTransforms.back();
  if (!e.indexed) return;
  const GXState& state = g_gxState;
  for (int i = 0; i < 10; ++i) {
    const u16 bit = u16(1u << i);
    if (!(slotMask & bit) || (e.slotMask & bit)) continue;
    e.indexed->position[i] = state.pnMtx[i].pos;
    e.indexed->normal[i] = state.pnMtx[i].nrm;
    e.indexed->slotHash[i] = slot_hash(state.pnMtx[i].pos, state.pnMtx[i].nrm);
  }
  // Only the ten real slots are kept, as later loops index ten-element arrays by these bits.
  e.slotMask |= slotMask & 0x3FF;
}

float transform_match_distance_squared(const Mat3x4& a, const Mat3x4& b) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Summed in double, so squares of large floats do not overflow along the way. A total too large
  // for float is returned as infinity, which callers treat as no match.
  double sum = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) {
      if (!std::isfinite(a[i][j]) || !std::isfinite(b[i][j])) return kInf;
      const double d = double(a[i][j]) - double(b[i][j]);
      sum += d * d;
    }
  return std::isfinite(sum) && sum <= std::numeric_limits<float>::max() ? float(sum) : kInf;
}

// Closes the recorded frame. The order matters: pairing feeds the extrapolation and the slot
// lookup, these feed the prepared blends, and the rewrite reads those. Only then may the older
// entries go, because the resolved slots point into them.
void finalize_frame_interpolation() {
  const u32 target = detail::g_frameInterpolationFps;
  const bool eligible = target != 0;
  bool interpolated = eligible;
  if (s_dropInterpolationAtSeal.exchange(false)) {
    ++s_diagLateSealDrops;
    if (s_activeInterpolationSamples.load() != 0) s_strippedFrameSealed = true;
    interpolated = false;
    // A dropped frame is not paired or extrapolated, so the next frame is matched against its
    // plain positions.
    s_currentToPrevious.assign(s_currentFrameTransforms.size(), kUnpaired);
  } else {
    const u32 matches = pair_draws();
    s_perspectiveMatches = matches;
    const bool replaySafe = s_frameInterpolationReplaySafe;
    s_diagReplaySafe = replaySafe;
    s_diagCandidates = s_perspectiveCandidates;
    s_diagMatchable = s_perspectiveMatchable;
    if (eligible) {
      ++s_diagFramesSealed;
      // Counts frames in which under 55% of the matchable draws found a partner: 54 of 100 counts,
      // 55 does not.
      if (s_perspectiveMatchable != 0 && u64(matches) * 100 < u64(s_perspectiveMatchable) * 55) ++s_diagFramesLowMatch;
      if (!replaySafe) ++s_diagFramesReplayUnsafe;
    }
    s_diagMatches = matches;
    s_diagEligible = eligible;
    extrapolate();
    if (eligible) {
      resolve_indexed_slots();
      prepare_blends();
      rewrite_all();
    }
  }
  s_hasInterpolatedFrame = interpolated;
  bool anyIndexed = false;
  for (const FrameTransformEntry& e : s_currentFrameTransforms) anyIndexed = anyIndexed || e.indexed;
  s_previousFrameHasIndexedMatrices = anyIndexed;
  // Dropped before the swap so that its matrix buffers return to the pool and the next frame
  // starts recording into an empty list.
  drop_entries(s_previousFrameTransforms);
  std::swap(s_previousFrameTransforms, s_currentFrameTransforms);
  s_pendingUniformInterpolations.clear();
}

// Queued items hold raw staging pointers; clearing the list keeps finalisation from writing
// through them.
void drop_pending_frame_interpolation_uniforms() { s_pendingUniformInterpolations.clear(); }

// For the rest of the frame no draw reserves blocks, and those already queued are not rewritten.
// Transforms are still recorded, so the next frame can pair with this one.
void mark_frame_interpolation_replay_unsafe() {
  s_frameInterpolationReplaySafe = false;
  s_pendingUniformInterpolations.clear();
}

bool frame_interpolation_replay_safe() { return s_frameInterpolationReplaySafe; }
bool has_interpolated_frame() { return s_hasInterpolatedFrame; }
std::uint32_t interpolated_frame_count() { return s_hasInterpolatedFrame ? s_activeInterpolationSamples.load() : 0; }

void shutdown_frame_interpolation() {
  if (pool().started()) pool().stop();
}

void get_frame_interpolation_diagnostics(HaldenFrameInterpolationDiagnostics& out) {
  const u32 target = detail::g_frameInterpolationFps;
  out.targetFps = target;
  // The number the next frame would get, while extraFrames below was fixed when the latest frame
  // began; the two differ after a pacing change.
  out.allowedExtraFrames = target == 0 ? 0 : std::min({target / 60 - 1, s_interpolationSampleTarget.load(), 3u});
  out.extraFrames = s_activeInterpolationSamples;
  out.candidates = s_diagCandidates;
  out.matchable = s_diagMatchable;
  out.matches = s_diagMatches;
  out.eligible = s_diagEligible ? 1 : 0;
  out.replaySafe = s_diagReplaySafe ? 1 : 0;
  out.framesSealed = s_diagFramesSealed;
  out.lowMatchFrames = s_diagFramesLowMatch;
  out.replayUnsafeFrames = s_diagFramesReplayUnsafe;
  out.slotReductions = s_diagSlotReductions;
  out.lateSealDrops = s_diagLateSealDrops;
}

namespace interp {
void set_hardware_threads_for_testing(unsigned threads) {
  // The worker count is read only when the pool starts, so it is stopped first and the next run
  // picks up the new value.
  shutdown_frame_interpolation();
  g_hardwareThreadsOverride = threads;
}
bool pool_created() { return pool().started(); }
std::size_t pool_worker_count() { return pool().worker_count(); }
void run_on_pool(std::uint64_t count, const std::function<void(std::uint64_t)>& job) { pool().run(count, job); }
const std::vector<FrameTransformEntry>& current_entries() { return s_currentFrameTransforms; }
const std::vector<FrameTransformEntry>& previous_entries() { return s_previousFrameTransforms; }
const std::vector<std::uint64_t>& last_pairing() { return s_currentToPrevious; }
std::size_t pending_uniform_count() { return s_pendingUniformInterpolations.size(); }
std::size_t indexed_pool_size() { return s_indexedMatricesPool.size(); }
}  // namespace interp

}  // namespace halden::gx
