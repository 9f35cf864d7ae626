// The guest functions every program defines; these tests run no guest program.
#include "runtime/core/guest_entry_points.h"

void func_80011C1C(CpuContext*) {}
void func_8014B0AC(CpuContext*) {}
void func_8014FD08(CpuContext*) {}
