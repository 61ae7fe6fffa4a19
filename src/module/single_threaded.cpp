// The shared library's own copy of the flag glibc 2.32 added for libstdc++ to skip atomic
// operations in a process with one thread. The copy of libstdc++ linked into the library
// reads it (reference counts, guards of local statics); importing glibc's would raise the
// library's glibc floor to 2.32. Kept at 0, "threads may exist", which is always true
// enough: the runtime then takes its thread-safe path, as it does once a thread has been
// started. Hidden, and only in the shared library: a program that links the archive uses
// its own C library's flag.
extern "C" {
[[gnu::visibility("hidden")]] char __libc_single_threaded = 0;  // NOLINT(bugprone-reserved-identifier)
}
