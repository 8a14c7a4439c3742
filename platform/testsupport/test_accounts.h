// Running part of a test as another account, to see what that account may
// open: a forked child drops to the account's ids (root only).
#pragma once
#include <sys/types.h>

#include <functional>
#include <vector>

namespace qktest {

// The unprivileged account every Debian machine has.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Forks a child that sets exactly the supplementary groups, then gid and
// uid, and exits with fn's result. The child's exit code; 100 when the ids
// could not be dropped, 128 + the signal when it was killed.
int run_as(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<int()>& fn);

}  // namespace qktest
