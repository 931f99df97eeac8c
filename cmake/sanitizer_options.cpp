// Linked into every test program of the sanitizer builds (KT_SANITIZE): the sanitizers'
// default options, so that ctest and a test run by hand behave alike. Environment
// variables (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS, TSAN_OPTIONS) still override them.
//
// A report from a library's own code that is not ours to fix gets an exact entry in
// the suppressions below (one function or type, never a whole library), with a
// comment saying why. There are none.

#define KT_SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used)) const char*

// Stop at the first report, with its stack; check for leaks at exit; also catch a
// local used after its function returned and a global read before it is set up.
KT_SANITIZER_HOOK __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:"
         "strict_init_order=1";
}

KT_SANITIZER_HOOK __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

// One `leak:<function>` per line.
KT_SANITIZER_HOOK __lsan_default_suppressions() { return ""; }

// The ThreadSanitizer build (KT_SANITIZE=thread): stop at the first race, with the stack
// of the other access too.
KT_SANITIZER_HOOK __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1:history_size=4"; }

// One `race:<function>` (or `deadlock:`, `mutex:`) per line.
KT_SANITIZER_HOOK __tsan_default_suppressions() { return ""; }
