#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace platform::files {

// Temporaries that a writer killed midway left beside its target. Their names carry the writer's
// process id; a temporary belongs to nobody when no process of that id runs, or when the one that
// does started after the temporary was last written (a later process that got the same number).
// A running writer's own are left to it. The atomic file writer's and the atomic folder's
// temporaries go through here.
struct StaleTemporaries {
  // True while a process of that id exists (one this process may not signal counts).
  static bool processRuns(int pid);

  // Entries of `folder` named "<prefix><pid>" then the end of the name or a character that is not
  // a digit, files and folders alike, that belong to nobody. Quiet: an entry that cannot be
  // removed stays, and a folder that cannot be listed is left as it is.
  static void remove(const std::filesystem::path& folder, const std::string& prefix);

  // The atomic file writer's hidden temporaries (".<stem>.partial-<pid>-<n><extension>", ordinary
  // files only) directly in `folder` ("" is the working folder) that belong to nobody and that no
  // writer holds locked (LiveTemporaries locks each while it is written, so a writer that another
  // pid namespace hides is seen too). Looks at one folder at most once a minute in a process;
  // never fails. Files of other names are never touched.
  static void sweep(const std::string& folder);
  // The process id in a name of that hidden naming; none for any other name.
  static std::optional<pid_t> ownerOf(const std::string& name);
};

}  // namespace platform::files
