#pragma once
// A run's own folder in a shared temporary folder, told live from a killed run's by
// a lock that its run holds for as long as it lives.
#include <optional>
#include <string>

namespace tarvelo {

// Takes the lock of the run's new folder: the descriptor to keep open while the run
// lives, -1 when there is none. The lock takes its name only once held, so that no
// other run's sweep finds it free in between.
int HoldFolderLock(const std::string& folder);

// Whether the folder's run is gone: its lock is free. Nothing when the folder has no
// lock (being made, or its run died before it took one).
std::optional<bool> FolderLockFree(const std::string& folder);

// Removes the folder and all in it, trying again briefly: a dying run's helpers may
// still be writing there.
void RemoveTree(const std::string& dir);

}  // namespace tarvelo
