#pragma once
// The access a replacing file takes over from the file it replaces, so that the name
// gives nobody rights the old file did not give, and takes none away that can be kept.
#include <string>

namespace tarvelo::image {

// Gives the file open as fd what the regular file at `target` has: its access bits
// (less the set-user and set-group bits, which writing into the file clears too), its
// access ACL exactly (none where it had none, whatever the folder's default ACL gave
// fd), its group, and its owner when the process may give files away (as root). A
// group that cannot be kept may do no more than everyone else. Without such a file,
// fd gets a new file's bits, 0666 less the umask. A file system without ACLs is no
// error. False with errno set on failure.
bool TakeOverAccess(int fd, const std::string& target);

}  // namespace tarvelo::image
