// A program whose only code of ours, besides this line, is the processor check.
#include <cstdio>

#include "runtime/core/host_cpu_check.h"

int main() {
  // Referencing the check keeps its object (and its first constructor entry) linked.
  volatile auto keep = &TessaryHostCpuBaselineInit;
  (void)keep;
  std::puts("baseline ok");
  return 0;
}
