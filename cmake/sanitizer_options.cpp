// Linked into every program of the sanitizer build, so that a program run by
// hand reports as it does under ctest. The environment's *SAN_OPTIONS still
// override these.
extern "C" {

const char* __asan_default_options() { return "detect_leaks=1:allow_user_segv_handler=1:print_suppressions=0"; }

const char* __ubsan_default_options() { return "print_stacktrace=1"; }

// Leaks of third-party libraries only: what they keep for the process's life.
const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n"    // the buffer its connection keeps
         "leak:swrast_dri.so\n";  // Mesa's llvmpipe: its screen and shader caches at exit
}

}
