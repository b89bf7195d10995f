//
// Sanitizer settings built into every program of the sanitizer build, so
// that the programs the tests start (also under the scheduler) stop at the
// first report and the tests see it, whatever their environment holds.
//

extern "C" const char *__asan_default_options();
extern "C" const char *__ubsan_default_options();
extern "C" const char *__lsan_default_suppressions();

extern "C" const char *
__asan_default_options()
{
  // The slow unwinder follows stacks through libcups, which is built without
  // frame pointers, so a leak inside it shows its own functions and the
  // exact suppression below applies.
  return "detect_leaks=1:halt_on_error=1:abort_on_error=0:fast_unwind_on_malloc=0";
}

extern "C" const char *
__ubsan_default_options()
{
  return "halt_on_error=1:print_stacktrace=1";
}

// libcups 2.4 keeps strings and option arrays of its PPD cache that
// ppdClose() does not free once cupsMarkOptions() has mapped IPP media,
// sides or finishings: not our memory.
extern "C" const char *
__lsan_default_suppressions()
{
  return "leak:_ppdCacheCreateWithPPD\n";
}
