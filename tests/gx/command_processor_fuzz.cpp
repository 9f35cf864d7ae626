// Arbitrary bytes through the command processor in both byte orders, with a
// small staging batch so that refusals and resumes are exercised too.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "halden/guest_memory.h"
#include "halden/gfx/copy_textures.h"
#include "halden/gx/gx_fifo.h"
#include "tests/gx/gx_test_device.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static gxtest::TestDevice* dev = [] {
    // Packets may point into guest memory; give the reservation readable pages.
    const halden::HostRange g = halden::guest_memory_reservation();
    mmap(reinterpret_cast<void*>(g.base), g.size, PROT_READ,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    auto* d = new gxtest::TestDevice;
    halden::set_log_callback([](HaldenLogLevel, const char*, const char*, std::size_t) {});
    return d;
  }();
  if (size == 0) return 0;
  halden::gx::g_gxState = halden::gx::GXState{};
  dev->commands.clear();
  dev->vertices.clear();
  dev->indices.clear();
  dev->storage.clear();
  dev->uniformUsed = 0;
  dev->batchUsed = 0;
  dev->vertexCapacity = 256;
  // The first byte picks the order (bit 0) and arms the bounding box (bit 1),
  // so garbage positions meet the projection; the rest is the stream, copied
  // so that a read past its end is a read past an exact-size allocation.
  const bool be = data[0] & 1;
  halden::gx::g_qxmBBoxArmed = (data[0] & 2) ? 1 : 0;
  std::vector<std::uint8_t> stream(data + 1, data + size);
  std::uint32_t n = 0;
  const auto total = static_cast<std::uint32_t>(stream.size());
  while (n < total) {
    const std::uint32_t r = halden::gx::fifo::process(stream.data() + n, total - n, be);
    if (r == 0) break;  // one draw larger than the batch
    dev->split_staging_batch();
    n += r;
  }
  // The same bytes through the command buffer.
  halden::gx::fifo::init();
  halden::gx::fifo::write_bytes(stream.data(), total);
  try {
    halden::gx::fifo::drain();
  } catch (const halden::gfx::StagingCapacityError&) {
  }
  return 0;
}
