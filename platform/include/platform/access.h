// Who takes part in the system on a machine shared by several accounts:
// root, the console user and the members of the group named by the setting
// QORVAK_GROUP (default "qorvak"). Where that group does not exist, the
// console user's primary group takes its place. The service's named
// objects, the registry file and the users' files belong to that group, and
// only callers who take part may call the commands that change state or
// return a user's data.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::access {

// The name of the group: $QORVAK_GROUP, else "qorvak".
std::string group_name();

// The group's id: the named group when it exists, else the console user's
// primary group (logged once to stderr); nothing when neither exists.
std::optional<gid_t> group();

// The console user's account id, when a user is logged on and the name is
// an account of this machine.
std::optional<uid_t> console_uid();

// True for root, the console user and a process whose primary or
// supplementary groups hold the group.
bool takes_part(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);

// Gives an open file or folder to owner (uid -1 keeps it) with the group and
// the mode. Changing the owner or group needs the rights to do so: as
// another account that part is left as it is (the mode still applies).
// When no group resolves, the group's bits of mode are dropped: what was
// meant for the group must not go to whatever group the file has.
// False when the mode could not be set.
bool give_to_group(int fd, uid_t owner, mode_t mode);

// The same for a regular file named by path (a link is left alone), keeping
// its owner, without opening the file for reading or writing: closing such
// a descriptor would drop every POSIX lock this process holds on the file
// (SQLite's, for one). Nothing is changed that is already so.
void give_path_to_group(const std::string& path, mode_t mode);

}  // namespace platform::access
