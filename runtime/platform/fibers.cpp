#include "runtime/platform/fibers.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/platform/address_sanitizer.h"

#if CORVATH_ADDRESS_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

struct Fiber {
  void* sp = nullptr;           // saved stack pointer while not running
  void* mapping = nullptr;      // null for a converted thread
  size_t mappingSize = 0;
  FiberStartRoutine routine = nullptr;
  void* parameter = nullptr;
  const void* stackBottom = nullptr;  // the usable stack, for AddressSanitizer
  size_t stackSize = 0;
};

constexpr size_t kDefaultStackSize = 1u << 20;

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// AddressSanitizer must be told of every stack switch, or it takes the other
// stack's frames for overflows (and an exception unwinding on a fiber clears
// the wrong stack's shadow).
void BeginSwitch(const Fiber* next, void** fakeStack) {
#if CORVATH_ADDRESS_SANITIZER
  __sanitizer_start_switch_fiber(fakeStack, next->stackBottom, next->stackSize);
#else
  (void)next, (void)fakeStack;
#endif
}
void EndSwitch(void* fakeStack) {
#if CORVATH_ADDRESS_SANITIZER
  __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#else
  (void)fakeStack;
#endif
}

}  // namespace

thread_local constinit void* t_currentFiber = nullptr;

extern "C" {
uint32_t CorvathFiberSwitch(void** saveSp, void* newSp);
void CorvathFiberEntry();

// A fiber's routine must never return: there is no frame to return into.
[[noreturn]] void CorvathFiberStart(Fiber* fiber) {
  EndSwitch(nullptr);
  fiber->routine(fiber->parameter);
  std::fprintf(stderr, "[fiber] host fiber start routine returned\n");
  std::fflush(stderr);
  std::abort();
}
}

void* ConvertThreadToFiber(void* parameter) {
  if (t_currentFiber) return nullptr;
  Fiber* fiber = new Fiber;
  fiber->parameter = parameter;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* bottom = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &bottom, &size) == 0) {
      fiber->stackBottom = bottom;
      fiber->stackSize = size;
    }
    pthread_attr_destroy(&attr);
  }
  t_currentFiber = fiber;
  return fiber;
}

bool ConvertFiberToThread() {
  Fiber* fiber = static_cast<Fiber*>(t_currentFiber);
  if (!fiber || fiber->mapping) return false;
  t_currentFiber = nullptr;
  delete fiber;
  return true;
}

void* CreateFiber(size_t stackSize, FiberStartRoutine routine, void* parameter) {
  const size_t page = PageSize();
  if (stackSize == 0) stackSize = kDefaultStackSize;
  stackSize = (stackSize + page - 1) & ~(page - 1);
  const size_t total = stackSize + page;  // lowest page: guard
  void* mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE,
                       -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  if (mprotect(mapping, page, PROT_NONE) != 0) {
    munmap(mapping, total);
    return nullptr;
  }
  Fiber* fiber = new Fiber;
  fiber->mapping = mapping;
  fiber->mappingSize = total;
  fiber->routine = routine;
  fiber->parameter = parameter;
  fiber->stackBottom = static_cast<char*>(mapping) + page;
  fiber->stackSize = stackSize;

  // The frame CorvathFiberSwitch resumes: MXCSR and x87 control word, r15-r12,
  // rbx, rbp, then the entry as return address. The entry calls with the stack
  // 16-byte aligned.
  auto* top = reinterpret_cast<uint64_t*>(static_cast<char*>(mapping) + total);
  uint64_t* sp = top - 11;
  std::memset(sp, 0, 11 * sizeof(uint64_t));
  uint16_t fpcw;
  asm volatile("fnstcw %0" : "=m"(fpcw));
  const uint32_t mxcsr = _mm_getcsr();
  std::memcpy(reinterpret_cast<char*>(sp), &mxcsr, 4);
  std::memcpy(reinterpret_cast<char*>(sp) + 4, &fpcw, 2);
  sp[5] = reinterpret_cast<uint64_t>(fiber);  // r12
  sp[8] = reinterpret_cast<uint64_t>(&CorvathFiberEntry);
  fiber->sp = sp;
  return fiber;
}

void DeleteFiber(void* handle) {
  Fiber* fiber = static_cast<Fiber*>(handle);
  if (!fiber) return;
  if (fiber == t_currentFiber) {
    // Its own stack would vanish under it.
    std::fprintf(stderr, "[fiber] a fiber cannot delete itself\n");
    std::fflush(stderr);
    std::abort();
  }
  if (fiber->mapping) munmap(fiber->mapping, fiber->mappingSize);
  delete fiber;
}

uint32_t SwitchToFiber(void* handle) {
  Fiber* next = static_cast<Fiber*>(handle);
  Fiber* current = static_cast<Fiber*>(t_currentFiber);
  if (!next || !current || next == current) return _mm_getcsr();
  t_currentFiber = next;
  void* fakeStack = nullptr;
  BeginSwitch(next, &fakeStack);
  [[maybe_unused]] const uint32_t mxcsr = CorvathFiberSwitch(&current->sp, next->sp);
  EndSwitch(fakeStack);
#if CORVATH_ADDRESS_SANITIZER
  return _mm_getcsr();  // the sanitizer's own code ran since
#else
  return mxcsr;
#endif
}
