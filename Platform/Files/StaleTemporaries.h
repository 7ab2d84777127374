#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace platform::files {

// The hidden temporaries of the atomic writer (".<stem>.partial-<pid>-<n><extension>") that a
// writer killed mid-write left behind: removed from a folder when something is next written into
// it, unless a live process may still be writing them. A temporary is live while its writer holds
// the lock LiveTemporaries takes on it, or while its process id names a process that started
// before the file was last written; anything else of that naming is stale. Files of other names
// are never touched.
struct StaleTemporaries {
  // Removes the stale temporaries directly in `folder` ("" is the working folder). Looks at one
  // folder at most once a minute in a process; never fails.
  static void sweep(const std::string& folder);
  // The process id in a name of the hidden naming; none for any other name.
  static std::optional<pid_t> ownerOf(const std::string& name);
};

}  // namespace platform::files
