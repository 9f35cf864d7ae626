// Untrusted sys/main.dol bytes through the header checks, the look-up of the
// two call sites, the patching and the copy of the sections: each file is
// refused with the loader's own texts or accepted, and nothing is read outside
// the file or written outside a section (the guest memory here is two
// exact-size heap blocks, so AddressSanitizer sees any stray access).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/core/logic_image.h"

namespace {

using LogicImage::Bytes;

constexpr LogicImage::ExpectedCallWords kWords{0xAAAA0001, 0xBBBB0001};
constexpr const char* kNotExpected = "main.dol is not the expected game executable";
constexpr const char* kOutside = "address outside main.dol";

struct GuestBlock {
  uint32_t base;
  uint32_t size;
  std::unique_ptr<uint8_t[]> bytes;
};

GuestBlock g_blocks[] = {
    {0x80000000u, 2u << 20, std::make_unique<uint8_t[]>(2u << 20)},  // MEM1's first 2 MiB
    {0x81800000u, 0x10000, std::make_unique<uint8_t[]>(0x10000)},    // the overlay's first 64 KiB
};

const GuestBlock* BlockOf(uint32_t address, uint64_t size) {
  for (const GuestBlock& b : g_blocks)
    if (address >= b.base && uint64_t{address} - b.base + size <= b.size) return &b;
  return nullptr;
}

int Load(std::span<const uint8_t> dol) {
  return LogicImage::LoadSections(
      dol, [](uint32_t a, uint64_t n) { return BlockOf(a, n) != nullptr; },
      [](uint32_t a, uint64_t n) {
        const GuestBlock* b = BlockOf(a, n);
        if (!b) std::abort();  // only ranges it was told are guest memory
        return b->bytes.get() + (a - b->base);
      });
}

void ExpectError(const std::runtime_error& e, bool notExpectedToo) {
  const std::string what = e.what();
  if (what != kOutside && !(notExpectedToo && what == kNotExpected)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> dol(data, size);
  for (uint32_t site : {LogicImage::kAllocCallSite, LogicImage::kFreeCallSite}) {
    try {
      LogicImage::DolOffsetOf(dol, site);
    } catch (const std::runtime_error& e) {
      ExpectError(e, false);
    }
  }
  Load(dol);

  const Bytes overlay(0x44, 0x77);
  try {
    const Bytes out = LogicImage::AttachOverlay(Bytes(data, data + size), overlay, kWords);
    // Accepted: the file as it was (but for the two patched words), padded, then the overlay as text 2.
    const uint64_t padded = (uint64_t{size} + 31) & ~uint64_t{31};
    if (out.size() != padded + overlay.size()) std::abort();
    if (std::memcmp(out.data() + padded, overlay.data(), overlay.size()) != 0) std::abort();
    const auto be32 = [&](size_t at) {
      return uint32_t(out[at]) << 24 | uint32_t(out[at + 1]) << 16 | uint32_t(out[at + 2]) << 8 | out[at + 3];
    };
    if (be32(0x08) != padded || be32(0x50) != 0x81800000u || be32(0x98) != overlay.size()) std::abort();
    Load(out);
  } catch (const std::runtime_error& e) {
    ExpectError(e, true);
  }
  return 0;
}
