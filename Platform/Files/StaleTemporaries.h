#pragma once

#include <filesystem>
#include <string>

namespace platform::files {

// Temporaries that a writer killed midway left beside its target. Their names carry the writer's
// process id right after a fixed prefix ("<prefix><pid>" then the end of the name or a character
// that is not a digit); those of processes that no longer run belong to nobody and go, files and
// folders alike, while a running process's own are left to it.
struct StaleTemporaries {
  // True while a process of that id exists (one this process may not signal counts).
  static bool processRuns(int pid);
  // Removes such entries of `folder`. Quiet: an entry that cannot be removed stays, and a folder
  // that cannot be listed is left as it is.
  static void remove(const std::filesystem::path& folder, const std::string& prefix);
};

}  // namespace platform::files
