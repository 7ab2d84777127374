#pragma once

#include <functional>
#include <string>

namespace platform::files {

// The temporaries of this process that are being written, files and folders, so that none
// outlives the process: they are removed at exit (std::exit), on SIGTERM, SIGINT and SIGHUP
// (unless the process ignores the signal; the signal then ends the process as it would have), and
// by removeForExit() in front of a quick exit (_exit, std::_Exit) that skips exit handlers.
struct LiveTemporaries {
  // Creates `path` exclusively (O_EXCL, mode 0666 less the umask) and records it, both under
  // one lock so that an exit in progress cannot miss it, and takes the writer's lock on it
  // (StaleTemporaries::holdAsWriter), which lasts as long as the descriptor. Returns the
  // descriptor, or -1 with errno set (EEXIST also when a sweep took the name first; ECANCELED
  // once the process is exiting).
  static int create(const std::string& path);
  // Creates the folder `path` (mode 0777 less the umask; EEXIST when it exists) and records it
  // the same way: it is removed with everything in it, links inside it removed and not followed.
  // Returns a descriptor of the folder that holds its writer's lock while it is open, or -1 with
  // errno set.
  static int createFolder(const std::string& path);
  // Takes the signals now rather than at the first temporary, so that a handler installed after
  // this one (a stop asked by the first Ctrl-C) comes first and hands the signal on to it.
  static void watchSignals();
  // Forgets the path: it was renamed over its target or removed.
  static void release(const std::string& path) noexcept;

  // Runs `moves`, renames of recorded temporaries and what they replace, with SIGTERM, SIGINT and
  // SIGHUP held off on this thread; one that reaches another thread meanwhile waits there until
  // the moves are done, and moves wait for a clean-up that began before them. So the clean-up
  // never meets a folder half swapped: the old one stepped aside, the new one not yet in its place.
  static void whileMoving(const std::function<void()>& moves);

  // Removes every recorded temporary. Async-signal-safe.
  static void removeAll() noexcept;
  // Removes every recorded temporary and refuses new ones for good; call right before _exit.
  // Safe from any thread; a thread creating a temporary at that moment is finished first.
  static void removeForExit() noexcept;
};

}  // namespace platform::files
