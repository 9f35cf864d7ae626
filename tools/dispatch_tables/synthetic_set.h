// A synthetic translation with this game's real table shape: 60,508 rows in 16
// registration tables, 60,505 dispatch entries over segments 0x80, 0x81 and
// 0x82 with the real page spans, and three addresses that natives take over.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tools/dispatch_tables/tablegen.h"

namespace corvath::tablegen {

inline constexpr std::array<size_t, 16> kRealTableSizes = {3735, 3867, 3731, 3874, 3886, 3789, 3760, 3758,
                                                           3846, 3715, 3767, 3716, 3831, 3790, 3749, 3694};
inline constexpr std::array<uint32_t, 3> kSyntheticNativeAddresses = {0x8014B12C, 0x81800000, 0x81800008};

std::vector<ManifestRow> SyntheticRealCountRows();

}  // namespace corvath::tablegen
