/* The SDK's thread records as its headers declare them, laid out by the
   PowerPC compiler; prints each field's offset and each record's size. */
#include <stddef.h>
#include <stdio.h>

/* Prints the layout of thread, mutex and queue records as lines of a name and a number. The
   numbers follow the compiler's ABI, so a build with 8-byte pointers would give different ones.
   OSContext opens OSThread, so a size change there shifts every later thread offset. */
typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef double f64;

typedef struct OSContext {
  u32 gpr[32];
  u32 cr;
  u32 lr;
  u32 ctr;
  u32 xer;
  f64 fpr[32];
  /* fpr ends at 400; this word fills 400 to 403, so fpscr lands at 404. */
  u32 fpscr_pad;
  u32 fpscr;
  u32 srr0;
  u32 srr1;
  u16 mode;
  u16 state;
  u32 gqr[8];
  /* gqr ends at 452, so this word brings psf to 456, a multiple of 8 as f64 needs. */
  u32 psf_pad;
  f64 psf[32];
} OSContext;

typedef struct OSThread OSThread;
typedef struct OSMutex OSMutex;
typedef struct { OSThread* head; OSThread* tail; } OSThreadQueue;
typedef struct { OSThread* next; OSThread* prev; } OSThreadLink;
typedef struct { OSMutex* head; OSMutex* tail; } OSMutexQueue;
typedef struct { OSMutex* next; OSMutex* prev; } OSMutexLink;

struct OSMutex {
  OSThreadQueue queue;
  OSThread* thread;
  s32 count;
  OSMutexLink link;
};

struct OSThread {
  /* With 712 bytes here, state falls at 712, attr at 714 and suspend at 716. */
  OSContext context;
  u16 state;
  u16 attr;
  s32 suspend;
  s32 priority;
  s32 base;
  void* val;
  OSThreadQueue* queue;
  OSThreadLink link;
  OSThreadQueue queueJoin;
  OSMutex* mutex;
  OSMutexQueue queueMutex;
  OSThreadLink linkActive;
  u32* stackBase;
  u32* stackEnd;
  s32 error;
  void* specific[2];
};

/* Stringizing keeps nested paths such as link.next or specific[0] in the printed name, and
   offsetof resolves the same path. The cast makes the argument match %u. */
#define F(type, field) printf(#type "." #field " %u\n", (unsigned)offsetof(type, field))

int main(void) {
  F(OSContext, gpr); F(OSContext, cr); F(OSContext, lr); F(OSContext, ctr); F(OSContext, xer);
  F(OSContext, fpr); F(OSContext, fpscr); F(OSContext, srr0); F(OSContext, srr1); F(OSContext, mode);
  F(OSContext, state); F(OSContext, gqr); F(OSContext, psf);
  printf("OSContext.size %u\n", (unsigned)sizeof(OSContext));
  F(OSThread, state); F(OSThread, attr); F(OSThread, suspend); F(OSThread, priority); F(OSThread, base);
  F(OSThread, val); F(OSThread, queue); F(OSThread, link.next); F(OSThread, link.prev);
  F(OSThread, queueJoin.head); F(OSThread, queueJoin.tail); F(OSThread, mutex); F(OSThread, queueMutex.head);
  F(OSThread, queueMutex.tail); F(OSThread, linkActive.next); F(OSThread, linkActive.prev);
  F(OSThread, stackBase); F(OSThread, stackEnd); F(OSThread, error); F(OSThread, specific[0]);
  F(OSThread, specific[1]);
  printf("OSThread.size %u\n", (unsigned)sizeof(OSThread));
  F(OSThreadQueue, head); F(OSThreadQueue, tail);
  printf("OSThreadQueue.size %u\n", (unsigned)sizeof(OSThreadQueue));
  F(OSMutex, queue.head); F(OSMutex, link.next);
  return 0;
}
