// Replays a fuzz target's inputs without libFuzzer: every file named on the
// command line, and every file inside every folder named, is fed once. As
// libFuzzer does, each input is an exact-size copy on the heap (so a read past
// its end is a heap overflow under AddressSanitizer), the pointer is never
// null, and a folder's seeds follow one empty input.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static void FeedBytes(const std::vector<char>& bytes) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);  // non-null even when empty
  std::copy(bytes.begin(), bytes.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), bytes.size());
}

static void Feed(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  FeedBytes(std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

int main(int argc, char** argv) {
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      FeedBytes({});
      for (const auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) { Feed(e.path()); ++count; }
    } else if (std::filesystem::is_regular_file(p)) {
      Feed(p); ++count;
    } else {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 2;
    }
  }
  std::printf("replayed %zu input(s)\n", count);
  return 0;
}
