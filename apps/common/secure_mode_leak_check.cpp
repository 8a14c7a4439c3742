// Linked into the sanitizer builds of the programs the service starts in
// the user's session. Started with the group as their effective group only,
// they run in the kernel's secure mode: the sanitizer runtime cannot read
// its options (the process's environment file is root's), and the leak
// check cannot stop the process's threads (the kernel refuses a tracer
// whose real group differs from the target's effective one). The check
// would end every such run with a fatal error, exit status 1 and its
// message in the program's output, so there it is off; any other start
// keeps it and the options as given.
#include <sys/auxv.h>

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return ::getauxval(AT_SECURE) != 0 ? "detect_leaks=0" : "";
}
