// The options of the sanitizer runners, built into each runner so that they hold however it is
// started (from ctest, by hand, or under a debugger).
#if defined(KESTRO_RUNNER_ASAN)
extern "C" const char* __asan_default_options() { return "detect_leaks=1:abort_on_error=0"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
// Leaks of libraries we call but do not own, which LeakSanitizer would otherwise blame on the runners.
// whisper.cpp keeps what it allocated when it refuses a file that is not a model (its error path does
// not free the half-built context, and no handle comes back to free it with); its frames are often
// cut short, so the library's own names are matched wherever they show. fontconfig's caches live
// until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:whisper_vad_init\nleak:ggml_\nleak:libfontconfig.so\n";
}
#elif defined(KESTRO_RUNNER_TSAN)
extern "C" const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }
#endif
