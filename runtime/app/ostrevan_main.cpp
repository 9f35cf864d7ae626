// Entry point of ostrevan and ostrevan-example. The real start-up replaces this.
#include <cstdio>

int main() {
  std::printf("ostrevan %s\n", CORVATH_VERSION);
  return 0;
}
