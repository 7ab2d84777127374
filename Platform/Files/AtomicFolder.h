#pragma once

#include <filesystem>
#include <string>

namespace platform::files {

// A folder written whole or not at all: its contents go into a hidden folder beside the target,
// ".<name>.<purpose>-<pid>-<n>", which commit() puts in the target's place in one step (an old
// folder there leaves in that same step and is removed after), so the target holds the complete
// old contents or the complete new ones, never a mix. Dropped uncommitted, the object removes its
// folder; so do an exit and SIGTERM, SIGINT and SIGHUP (see LiveTemporaries). The folder is locked
// while it is written; a process killed outright before the commit leaves only the hidden folder,
// which the next AtomicFolder of that target and purpose removes (with any other of its naming
// that no writer holds, see StaleTemporaries). The target's parent folders are created; a target
// that exists and is not a folder (a link to one counts as one) is refused. Every failure throws
// FileError.
//
// Used for the converters' model folders ("partial") and their scratch space ("extract", never
// committed).
class AtomicFolder {
 public:
  explicit AtomicFolder(const std::filesystem::path& target, const std::string& purpose = "partial");
  ~AtomicFolder();
  AtomicFolder(const AtomicFolder&) = delete;
  AtomicFolder& operator=(const AtomicFolder&) = delete;

  // The folder to write into.
  const std::filesystem::path& path() const { return temporary_; }
  const std::filesystem::path& target() const { return target_; }
  // Puts the folder in the target's place. Throws FileError (notFolder, replace); the target is
  // then as it was and the temporary is removed.
  void commit();
  // Removes the folder now; the object is then spent.
  void discard() noexcept;

  // The name prefix of a target's temporaries of a purpose, up to the process id.
  static std::string temporaryPrefix(const std::string& targetName, const std::string& purpose);

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int lock_ = -1;  // the folder's, held while it is written
  bool done_ = false;
};

}  // namespace platform::files
