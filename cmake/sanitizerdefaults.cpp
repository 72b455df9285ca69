// The address sanitizer's options built into every sanitized program and
// test; the environment's ASAN_OPTIONS are read after them and may change
// them.
//
// intercept_tls_get_addr=0: the sanitizer runtime of GCC up to 13 hooks
// __tls_get_addr and takes a thread's dynamic TLS block for one carrying a
// glibc 2.19 header whenever the block happens to start that header's length
// (16 bytes) into a page; it then records a range read from before the block.
// The leak check at the program's exit reads that range in its stop-the-world
// thread, faults ("Tracer caught signal 11") and ends the program with
// "LeakSanitizer has encountered a fatal error" although nothing leaked. No
// glibc since 2.25 has that header.

extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options()
{
    return "intercept_tls_get_addr=0";
}
