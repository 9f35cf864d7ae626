/* Runs single PowerPC instructions on operands read from standard input and
 * prints what they leave in registers, one line per input line. The host
 * test compares the lines with the runtime's helpers. */
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

typedef unsigned int u32;
typedef unsigned long long u64;

/* Moves the raw bits through a union, so no numeric conversion happens and NaN payloads, signed
   zeros and denormals go in as given. */
static double d_of(u64 v) { union { u64 u; double d; } x; x.u = v; return x.d; }
static u64 bits_of(double d) { union { u64 u; double d; } x; x.d = d; return x.u; }

/* mtfsf takes its value from the low 32 bits of a floating register, so v is placed there as raw
   bits. The mask 0xff selects all eight 4-bit fields. FEX and VX are summary bits that the
   processor derives from the others, so reading back may give a different word than v. */
static void set_fpscr(u32 v) {
  double d = d_of(v);
  __asm__ volatile("mtfsf 0xff,%0" : : "f"(d));
}
/* mffs leaves the FPSCR in the low word of the register. The cast drops the upper word, which
   carries no status. */
static u32 get_fpscr(void) {
  double d;
  __asm__ volatile("mffs %0" : "=f"(d));
  return (u32)bits_of(d);
}

/* Operands are a and b, and c is the XER going in. Setting XER, running the instruction and
   reading XER back share one asm block, so the compiler cannot place a carry-changing instruction
   between them. Example: "addo 7fffffff 1 0" prints 80000000 c0000000, the wrapped sum with SO and
   OV set. */
#define XOP2(name, insn)                                                                   \
  if (!strcmp(op, name)) {                                                                 \
    u32 r, x;                                                                              \
    __asm__ volatile("mtxer %4\n\t" insn " %0,%2,%3\n\tmfxer %1"                           \
                     : "=&r"(r), "=&r"(x) : "r"(a), "r"(b), "r"(c) : "xer");               \
    printf("%08x %08x\n", r, x);                                                           \
    return;                                                                                \
  }
/* One-operand form: the incoming XER is b here, not c as in XOP2. Example: nego with a = 80000000
   and b = 0 gives 80000000 again and sets SO and OV, so XER reads c0000000. */
#define XOP1(name, insn)                                                                   \
  if (!strcmp(op, name)) {                                                                 \
    u32 r, x;                                                                              \
    __asm__ volatile("mtxer %3\n\t" insn " %0,%2\n\tmfxer %1"                              \
                     : "=&r"(r), "=&r"(x) : "r"(a), "r"(b) : "xer");                       \
    printf("%08x %08x\n", r, x);                                                           \
    return;                                                                                \
  }

/* CR logical and field moves with fixed bit numbers: "crand/5/12/31". */
#define CRL(insn, d, s1, s2)                                                               \
  if (!strcmp(op, #insn "/" #d "/" #s1 "/" #s2)) {                                         \
    u32 r;                                                                                 \
    __asm__ volatile("mtcr %1\n\t" #insn " " #d "," #s1 "," #s2 "\n\tmfcr %0"              \
                     : "=r"(r) : "r"(a) : "cr0", "cr1", "cr2", "cr3", "cr4", "cr5", "cr6", \
                       "cr7");                                                             \
    printf("%08x\n", r);                                                                   \
    return;                                                                                \
  }
/* Expands one bit triple into eight separate tests, one per operation. Bit 0 is the most
   significant bit of CR. Example: crand/5/12/31 with a = 00080001 finds bits 12 and 31 both set,
   so bit 5 (04000000) is set and the line reads 04080001. */
#define CRLALL(d, s1, s2)                                                                  \
  CRL(crnor, d, s1, s2) CRL(crandc, d, s1, s2) CRL(crxor, d, s1, s2) CRL(crnand, d, s1, s2) \
  CRL(crand, d, s1, s2) CRL(creqv, d, s1, s2) CRL(crorc, d, s1, s2) CRL(cror, d, s1, s2)
/* Field 0 is the top nibble of CR. Example: mcrf/5/2 with a = 00300000 copies the 3 from field 2
   to field 5 and prints 00300300, with the source field unchanged. */
#define MCRF(d, s)                                                                         \
  if (!strcmp(op, "mcrf/" #d "/" #s)) {                                                    \
    u32 r;                                                                                 \
    __asm__ volatile("mtcr %1\n\tmcrf " #d "," #s "\n\tmfcr %0"                            \
                     : "=r"(r) : "r"(a) : "cr0", "cr1", "cr2", "cr3", "cr4", "cr5", "cr6", \
                       "cr7");                                                             \
    printf("%08x\n", r);                                                                   \
    return;                                                                                \
  }
/* mcrxr moves the top four XER bits into a CR field and clears them in XER, hence both registers
   are printed. Example: mcrxr/6 with a = 0 and b = e0000000 prints 000000e0 00000000. */
#define MCRXR(d)                                                                           \
  if (!strcmp(op, "mcrxr/" #d)) {                                                          \
    u32 r, x;                                                                              \
    __asm__ volatile("mtcr %2\n\tmtxer %3\n\tmcrxr " #d "\n\tmfcr %0\n\tmfxer %1"          \
                     : "=&r"(r), "=&r"(x) : "r"(a), "r"(b)                                 \
                     : "xer", "cr0", "cr1", "cr2", "cr3", "cr4", "cr5", "cr6", "cr7");     \
    printf("%08x %08x\n", r, x);                                                           \
    return;                                                                                \
  }
/* FPSCR: the state actually reached by mtfsf 0xff, then the instruction. */
#define FPOP(name, insn)                                                                   \
  if (!strcmp(op, name)) {                                                                 \
    u32 before, r, after;                                                                  \
    double fb = d_of(b);                                                                   \
    set_fpscr(a);                                                                          \
    before = get_fpscr();                                                                  \
    __asm__ volatile("mtcr %1\n\t" insn "\n\tmfcr %0"                                      \
                     : "=r"(r) : "r"(c), "f"(fb) : "cr0", "cr1", "cr2", "cr3", "cr4", "cr5", \
                       "cr6", "cr7");                                                      \
    after = get_fpscr();                                                                   \
    set_fpscr(0);                                                                          \
    printf("%08x %08x %08x\n", before, r, after);                                          \
    return;                                                                                \
  }
/* The bit number is encoded in the instruction and cannot come from a register, so each of the 32
   values needs its own copy. M receives a name such as "mtfsb0/5" and the matching text "mtfsb0
   5". */
#define B32(M, name, insn)                                                                 \
  M(name "/0", insn " 0") M(name "/1", insn " 1") M(name "/2", insn " 2") M(name "/3", insn " 3") \
  M(name "/4", insn " 4") M(name "/5", insn " 5") M(name "/6", insn " 6") M(name "/7", insn " 7") \
  M(name "/8", insn " 8") M(name "/9", insn " 9") M(name "/10", insn " 10") M(name "/11", insn " 11") \
  M(name "/12", insn " 12") M(name "/13", insn " 13") M(name "/14", insn " 14") M(name "/15", insn " 15") \
  M(name "/16", insn " 16") M(name "/17", insn " 17") M(name "/18", insn " 18") M(name "/19", insn " 19") \
  M(name "/20", insn " 20") M(name "/21", insn " 21") M(name "/22", insn " 22") M(name "/23", insn " 23") \
  M(name "/24", insn " 24") M(name "/25", insn " 25") M(name "/26", insn " 26") M(name "/27", insn " 27") \
  M(name "/28", insn " 28") M(name "/29", insn " 29") M(name "/30", insn " 30") M(name "/31", insn " 31")
/* Shift and mask are immediates, so they are part of the op name. rlwimi starts with r = b because
   it keeps the bits outside the mask, and rlwnm takes its shift from the low five bits of b, so
   its name has no shift. A mask with mb > me + 1 wraps: 28 to 3 is f000000f. With a = 12345678,
   rlwinm/3/28/3 rotates to 91a2b3c0 and prints 90000000; rlwimi with b = ffffffff prints 9ffffff0. */
#define ROT(sh, mb, me)                                                                    \
  if (!strcmp(op, "rlwinm/" #sh "/" #mb "/" #me)) {                                        \
    u32 r;                                                                                 \
    __asm__("rlwinm %0,%1," #sh "," #mb "," #me : "=r"(r) : "r"(a));                       \
    printf("%08x\n", r);                                                                   \
    return;                                                                                \
  }                                                                                        \
  if (!strcmp(op, "rlwimi/" #sh "/" #mb "/" #me)) {                                        \
    u32 r = b;                                                                             \
    __asm__("rlwimi %0,%1," #sh "," #mb "," #me : "+r"(r) : "r"(a));                       \
    printf("%08x\n", r);                                                                   \
    return;                                                                                \
  }                                                                                        \
  if (!strcmp(op, "rlwnm/" #mb "/" #me)) {                                                 \
    u32 r;                                                                                 \
    __asm__("rlwnm %0,%1,%2," #mb "," #me : "=r"(r) : "r"(a), "r"(b));                     \
    printf("%08x\n", r);                                                                   \
    return;                                                                                \
  }

/* Filled by the "tw" branch of run and used by on_trap. The jump is valid only while that call of
   run is still active. */
static sigjmp_buf trap_jump;
/* Leaves the handler by jumping, because a normal return would resume at the same tw instruction
   and trap again. */
static void on_trap(int sig) { siglongjmp(trap_jump, 1); }
/* The condition mask is an immediate, so a chain of comparisons picks the instruction that matches
   to. Unlike the other op macros this one does not return: when no trap is taken, control falls
   through to the "0" line. Example: to = 4 traps on equality, so a = b = 5 jumps out and prints 1. */
#define TW(n)                                                                              \
  if (to == n) {                                                                           \
    __asm__ volatile("tw " #n ",%0,%1" : : "r"(a), "r"(b));                                \
  }


/* String, reservation and byte-reversed accesses on a buffer filled from a seed. */
static unsigned char buf[64] __attribute__((aligned(8)));
/* A linear congruential generator with 32-bit wraparound; each byte comes from bits 16 to 23 of
   the state. The same seed gives the same 64 bytes, so a host can rebuild the buffer. Seed 0
   starts with 00 dc. Each memory operation refills the buffer first, so stores from earlier input
   lines do not show. */
static void fill(u32 seed) {
  u32 x = seed;
  for (int i = 0; i < 64; ++i) {
    x = x * 1103515245u + 12345u;
    buf[i] = (unsigned char)(x >> 16);
  }
}
static void print_words(const u32* w, int n) {
  for (int i = 0; i < n; ++i) printf("%s%08x", i ? " " : "", w[i]);
  printf("\n");
}
static void print_buf(int n) {
  for (int i = 0; i < n; ++i) printf("%02x", buf[i]);
  printf("\n");
}
/* The string instructions below start at r5, and eight registers hold their largest transfer of 32
   bytes. Listing them as clobbered also keeps the compiler from placing the base addresses in
   them. */
#define REGS "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "memory"
/* Operand %0 must be a base register other than r0, which would be read as address zero; the "b"
   constraint ensures that. */
#define STORE_REGS "stw 5,0(%0)\n\tstw 6,4(%0)\n\tstw 7,8(%0)\n\tstw 8,12(%0)\n\tstw 9,16(%0)\n\tstw 10,20(%0)\n\tstw 11,24(%0)\n\tstw 12,28(%0)"
#define LOAD_REGS "lwz 5,0(%0)\n\tlwz 6,4(%0)\n\tlwz 7,8(%0)\n\tlwz 8,12(%0)\n\tlwz 9,16(%0)\n\tlwz 10,20(%0)\n\tlwz 11,24(%0)\n\tlwz 12,28(%0)"
/* count is the number of registers that n bytes fill, four to a register: 5 bytes need 2, 17 need
   5. A length of 0 means 32 bytes, hence 8. The last register is padded with zeros on the right.
   All eight registers are stored to out, but those past count were not loaded, so they must not be
   printed. */
#define LSWI(n, count)                                                                     \
  if (!strcmp(op, "lswi/" #n)) {                                                           \
    u32 out[8];                                                                            \
    fill(a);                                                                               \
    __asm__ volatile("lswi 5,%1," #n "\n\t" STORE_REGS : : "b"(out), "b"(buf + (b & 7)) : REGS); \
    print_words(out, count);                                                               \
    return;                                                                                \
  }
/* The register contents come from the second half of the seeded buffer. At offset 7 a 32-byte
   store ends at byte 38, so printing 48 bytes also shows that the bytes after it were left alone. */
#define STSWI(n)                                                                           \
  if (!strcmp(op, "stswi/" #n)) {                                                          \
    u32 in[8];                                                                             \
    fill(a);                                                                               \
    memcpy(in, buf + 32, 32);                                                              \
    __asm__ volatile(LOAD_REGS "\n\tstswi 5,%1," #n : : "b"(in), "b"(buf + (b & 7)) : REGS); \
    print_buf(48);                                                                         \
    return;                                                                                \
  }
/* Last stop of the dispatch: a name unmatched here prints an "unknown" line, so such an input
   still yields one output line. */
static void run_memory(const char* op, u32 a, u32 b, u32 c) {
  LSWI(1, 1) LSWI(3, 1) LSWI(4, 1) LSWI(5, 2) LSWI(7, 2) LSWI(12, 3) LSWI(17, 5) LSWI(31, 8) LSWI(0, 8)
  STSWI(1) STSWI(2) STSWI(4) STSWI(6) STSWI(9) STSWI(16) STSWI(23) STSWI(0)
  if (!strcmp(op, "byterev")) { /* b: offset, c: value */
    u32 w, h, *p;
    fill(a);
    p = (u32*)(buf + (b & 7));
    /* The "m" operand tells the compiler that the asm reads this word, so the stores made by fill
       must reach memory first. */
    __asm__ volatile("lwbrx %0,0,%1" : "=r"(w) : "b"(p), "m"(*p));
    __asm__ volatile("lhbrx %0,0,%1" : "=r"(h) : "b"(buf + 8 + (b & 7)), "m"(buf[8]));
    /* With c = 11223344 the word store leaves bytes 44 33 22 11, and the halfword store below
       leaves 44 33. */
    __asm__ volatile("stwbrx %0,0,%1" : : "r"(c), "b"(buf + 16 + (b & 7)) : "memory");
    __asm__ volatile("sthbrx %0,0,%1" : : "r"(c), "b"(buf + 24 + (b & 7)) : "memory");
    printf("%08x %08x ", w, h);
    print_buf(32);
    return;
  }
  if (!strcmp(op, "reserve")) { /* c: value stored; b: XER in */
    u32 w, cr1, cr2;
    fill(a);
    u32* p = (u32*)(buf + 8);
    /* The first stwcx. normally succeeds, stores c and ends the reservation; the second then fails
       and leaves c in place. CR0 holds the success bit (2) and a copy of XER's SO (1), so b = 0
       gives 2 and 0, while b = 80000000 gives 3 and 1. One asm block keeps compiler-made memory
       accesses out of the sequence. */
    __asm__ volatile("mtxer %5\n\tlwarx %0,0,%3\n\tstwcx. %4,0,%3\n\tmfcr %1\n\tstwcx. %0,0,%3\n\tmfcr %2"
                     : "=&r"(w), "=&r"(cr1), "=&r"(cr2) : "b"(p), "r"(c), "r"(b) : "cr0", "xer", "memory");
    printf("%08x %x %x ", w, cr1 >> 28, cr2 >> 28);
    print_buf(16);
    return;
  }
  printf("unknown %s\n", op);
}

/* a, b and c are the low words of wa, wb and wc: integer operations use the former, floating ones
   the full patterns. A matching test prints one line and returns; run_memory gets the rest. */
static void run(const char* op, u32 a, u32 b, u32 c, u64 wa, u64 wb, u64 wc) {
  /* The extended forms take their carry from c. Example: subfeo computes ~a + b + CA, so a = 1 and
     b = 3 give 2 with c = 20000000 but 1 with c = 0. */
  XOP2("addo", "addo") XOP2("addco", "addco") XOP2("addeo", "addeo")
  XOP2("subfo", "subfo") XOP2("subfco", "subfco") XOP2("subfeo", "subfeo")
  XOP2("mullwo", "mullwo") XOP2("divwo", "divwo") XOP2("divwuo", "divwuo")
  XOP2("adde", "adde") XOP2("subfc", "subfc") XOP2("sraw", "sraw")
  XOP1("addmeo", "addmeo") XOP1("addzeo", "addzeo") XOP1("subfmeo", "subfmeo")
  XOP1("subfzeo", "subfzeo") XOP1("nego", "nego")
  if (!strcmp(op, "cntlzw")) {
    u32 r;
    /* A zero input counts all 32 bits and prints 00000020. */
    __asm__("cntlzw %0,%1" : "=r"(r) : "r"(a));
    printf("%08x\n", r);
    return;
  }
  /* The triples include a destination that is also a source (0, 0, 1) and one bit used as both
     sources (31, 7, 7), where crxor always clears the target and creqv always sets it. */
  CRLALL(5, 12, 31) CRLALL(0, 0, 1) CRLALL(31, 7, 7) CRLALL(18, 30, 2)
  MCRF(0, 7) MCRF(5, 2) MCRF(3, 3)
  MCRXR(0) MCRXR(6)
  FPOP("mcrfs/0/0", "mcrfs 0,0") FPOP("mcrfs/2/5", "mcrfs 2,5") FPOP("mcrfs/7/1", "mcrfs 7,1")
  FPOP("mcrfs/1/3", "mcrfs 1,3") FPOP("mcrfs/4/6", "mcrfs 4,6") FPOP("mcrfs/6/2", "mcrfs 6,2")
  FPOP("mtfsf/255", "mtfsf 0xff,%2") FPOP("mtfsf/128", "mtfsf 0x80,%2")
  FPOP("mtfsf/1", "mtfsf 0x01,%2") FPOP("mtfsf/60", "mtfsf 0x3c,%2")
  FPOP("mtfsf/195", "mtfsf 0xc3,%2") FPOP("mtfsf/127", "mtfsf 0x7f,%2")
  B32(FPOP, "mtfsb0", "mtfsb0") B32(FPOP, "mtfsb1", "mtfsb1")
  FPOP("mtfsfi/0/9", "mtfsfi 0,9") FPOP("mtfsfi/0/15", "mtfsfi 0,15")
  FPOP("mtfsfi/3/5", "mtfsfi 3,5") FPOP("mtfsfi/7/0", "mtfsfi 7,0")
  FPOP("mtfsfi/7/6", "mtfsfi 7,6") FPOP("mtfsfi/5/10", "mtfsfi 5,10")
  ROT(0, 0, 31) ROT(5, 3, 27) ROT(31, 16, 15) ROT(16, 8, 7) ROT(3, 28, 3) ROT(12, 0, 0)
  ROT(27, 31, 31) ROT(8, 24, 31)
  if (!strcmp(op, "tw")) {
    u32 to = c;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_trap;
    sigaction(SIGTRAP, &sa, 0);
    /* The nonzero second argument saves the signal mask. SIGTRAP is blocked while its handler
       runs, and the jump must restore the mask so that a later input line can trap again. */
    if (sigsetjmp(trap_jump, 1)) {
      printf("1\n");
      return;
    }
    TW(0) TW(1) TW(2) TW(3) TW(4) TW(5) TW(6) TW(7) TW(8) TW(9) TW(10) TW(11) TW(12) TW(13)
    TW(14) TW(15) TW(16) TW(17) TW(18) TW(19) TW(20) TW(21) TW(22) TW(23) TW(24) TW(25)
    TW(26) TW(27) TW(28) TW(29) TW(30) TW(31)
    printf("0\n");
    return;
  }
  if (!strcmp(op, "fctiw")) { /* c: RN */
    double x = d_of(wa), r;
    u64 out;
    /* RN is 0 for nearest, 1 toward zero, 2 up and 3 down. Example: 2.5 converts to 2 with RN 0
       and to 3 with RN 2. */
    set_fpscr(c & 3);
    __asm__ volatile("fctiw %0,%1" : "=f"(r) : "f"(x));
    /* Puts rounding back to nearest, which the fused operations on later input lines depend on. */
    set_fpscr(0);
    out = bits_of(r);
    /* The integer sits in the low word of the register, and the high word is not part of the
       result. Values out of range saturate, for example to 7fffffff. */
    printf("%08x\n", (u32)out);
    return;
  }
  if (!strcmp(op, "fcmpu")) {
    double x = d_of(wa), y = d_of(wb);
    u32 r;
    __asm__ volatile("fcmpu 3,%1,%2\n\tmfcr %0" : "=r"(r) : "f"(x), "f"(y) : "cr3");
    set_fpscr(0);
    /* CR field 3 occupies bits 16 to 19 counted from the right. The digit is 8 for less, 4 for
       greater, 2 for equal and 1 when either operand is a NaN. */
    printf("%x\n", (r >> 16) & 0xF);
    return;
  }
/* Computes x * y combined with z in a single rounding; the negated forms flip the sign of the
   rounded result. Example: fnmsub with 2, 3 and 1 gives -(6 - 1) = -5. */
#define FUSED(name)                                                                        \
  if (!strcmp(op, #name)) {                                                                \
    double x = d_of(wa), y = d_of(wb), z = d_of(wc), r;                                    \
    __asm__ volatile(#name " %0,%1,%2,%3" : "=f"(r) : "f"(x), "f"(y), "f"(z));             \
    set_fpscr(0);                                                                          \
    printf("%016llx\n", bits_of(r));                                                       \
    return;                                                                                \
  }
  FUSED(fmadd) FUSED(fmsub) FUSED(fnmadd) FUSED(fnmsub)
  if (!strcmp(op, "lfs")) {
    u32 word = a;
    double r;
    /* Loading widens the single to double format, so 64 bits are printed: 3fc00000 becomes
       3ff8000000000000. */
    __asm__ volatile("lfs %0,0(%1)" : "=f"(r) : "b"(&word), "m"(word));
    printf("%016llx\n", bits_of(r));
    return;
  }
  if (!strcmp(op, "stfs")) {
    double x = d_of(wa);
    u32 word;
    /* stfs selects bits and does not round. Example: 3fefffffffffffff stores 3f7fffff, where
       rounding would give 3f800000. */
    __asm__ volatile("stfs %1,0(%2)" : "=m"(word) : "f"(x), "b"(&word));
    set_fpscr(0);
    printf("%08x\n", word);
    return;
  }
  run_memory(op, a, b, c);
}

int main(void) {
  char op[64];
  u64 wa, wb, wc;
  /* Line buffering sends each answer out as soon as it is complete, even into a pipe. */
  setvbuf(stdout, 0, _IOLBF, 0);
  /* Reading stops at end of input or at the first group that is not a name and three hex numbers,
     so operands an operation ignores must still be supplied. The width 63 leaves room for the
     terminator in op. */
  while (scanf("%63s %llx %llx %llx", op, &wa, &wb, &wc) == 4) {
    run(op, (u32)wa, (u32)wb, (u32)wc, wa, wb, wc);
  }
  return 0;
}
