// No blob cache is attached to the device yet: every counter reads zero.
#include "halden/webgpu/device.h"

namespace halden::webgpu {
BlobCacheStats blob_cache_stats() { return {}; }
}  // namespace halden::webgpu
