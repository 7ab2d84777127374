#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace platform::files {

// Temporaries that a writer killed midway left beside its target. A writer holds a lock on each of
// its temporaries, file or folder, for as long as it writes it (LiveTemporaries takes it as it
// makes one), which ends with the writer however it ends: a temporary that no writer holds belongs
// to nobody, whatever its name says. The process id in the name cannot tell it: a number is used
// again (PID 1 of a container always runs), and a writer in another pid namespace has a number of
// its own. It only tells where no lock can be taken or tested (a file system without flock): then
// a temporary belongs to nobody when no process of that id runs, or when the one that does started
// after the temporary was last written. A sweep holds the lock itself while it removes a
// temporary, so that a writer that made the name a moment before cannot lock it meanwhile. The
// atomic file writer's and the atomic folder's temporaries go through here.
struct StaleTemporaries {
  // True while a process of that id exists (one this process may not signal counts).
  static bool processRuns(int pid);

  // The writer's lock on a temporary it has just made at `path`, open as `descriptor` (a folder
  // open for reading); held as long as the descriptor. False when a sweep took the lock first or
  // removed the temporary meanwhile: the writer then makes another. True also where no lock can be
  // taken.
  static bool holdAsWriter(int descriptor, const char* path);

  // Entries of `folder` named "<prefix><pid>" then the end of the name or a character that is not
  // a digit, files and folders alike, that belong to nobody. Quiet: an entry that cannot be
  // removed stays, and a folder that cannot be listed is left as it is.
  static void remove(const std::filesystem::path& folder, const std::string& prefix);

  // The atomic file writer's hidden temporaries (".<stem>.partial-<pid>-<n><extension>", ordinary
  // files only) directly in `folder` ("" is the working folder) that belong to nobody. Looks at
  // one folder at most once a minute in a process; never fails. Files of other names are never
  // touched.
  static void sweep(const std::string& folder);
  // The process id in a name of that hidden naming; none for any other name.
  static std::optional<pid_t> ownerOf(const std::string& name);
};

}  // namespace platform::files
