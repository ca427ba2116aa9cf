// Defaults of the ThreadSanitizer build of fmcorr.
//
// The metrics endpoint's HTTP library (the distribution's civetweb, below
// prometheus-cpp) formats its Date headers with gmtime() from each of its
// worker threads, and gmtime() returns one static buffer: two answers at
// once may race on that buffer. That race is the library's, and it can at
// worst garble a Date header; it is not reported, so that the reports of
// this build are about the program's own code.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcivetweb.so\n";
}
#endif
