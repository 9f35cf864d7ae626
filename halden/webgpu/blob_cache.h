// Dawn's persistent blob cache: compiled shaders and pipelines kept between
// runs in dawn_cache.db (SQLite, zstd values) in the renderer's cache folder.
#pragma once
#include <cstdint>

namespace halden::webgpu {

struct BlobCacheStats {
  std::uint64_t lookups, hits, stores, hitBytes;
};

// Dawn's load and store functions; Dawn calls them from any thread.
std::uint64_t load_from_cache(const void* key, std::uint64_t keySize, void* value, std::uint64_t valueSize,
                              void* userdata);
void store_to_cache(const void* key, std::uint64_t keySize, const void* value, std::uint64_t valueSize,
                    void* userdata);
// Writes the queued last-use dates and closes the file; the next load or store opens it again.
void cache_shutdown();
BlobCacheStats blob_cache_stats();
// The 16 stored key bytes: XXH128 (seed 0), low half first, little-endian.
void blob_cache_key(const void* key, std::uint64_t keySize, std::uint8_t out[16]);

}  // namespace halden::webgpu
