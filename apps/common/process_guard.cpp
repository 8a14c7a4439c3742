#include <sys/prctl.h>

#include "user_session.h"

namespace helper {

void MarkNotDumpable() {
  // Cannot fail with these arguments; the flag holds until the program ends
  // (it has no exec of its own to reset it).
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace helper
