// Entry point of ostrevan and ostrevan-example. The processor check and the
// registration tables have run during static construction.
#include "runtime/app/runtime_startup.h"

int main(int argc, char** argv) { return RuntimeMain(argc, argv); }
