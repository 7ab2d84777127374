#include "Platform/Files/LiveTemporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Platform/Files/StaleTemporaries.h"

namespace platform::files {
namespace {

// Fixed storage, so that a signal handler can read it without allocating or locking: a slot's
// path is complete before its state says so, and a released slot keeps valid bytes.
struct Slot {
  std::atomic<bool> live{false};
  bool folder = false;
  char path[PATH_MAX];
};

constexpr int kSlots = 64;
std::array<Slot, kSlots> slots;
std::mutex lock;
bool exiting = false;  // guarded by lock

// A folder is removed from inside the signal handler, with descriptors alone (openat, getdents64,
// unlinkat, close: no allocation, no lock, nothing a handler may not call). Handling the signals
// on a thread of their own with sigwait would allow ordinary code, but only in a process that
// blocks them in every thread before its first one starts (an engine has threads before its first
// temporary), and the blocked mask would pass on to every program it starts. The handler runs on
// the thread the signal interrupts, in the writers here the one writing; a writer on another
// thread could add a file in the moment before the signal ends the process, which the next
// writer's sweep of stale temporaries then removes.
constexpr int kDeepest = 16;  // folders nested deeper stay, for the next writer's sweep

// Removes what the open folder `folder` holds. The listing is read again after every pass that
// removed something: a listing read while its entries go may skip some.
void emptyFolder(int folder, int depth) {
  alignas(8) char listing[1024];
  for (int pass = 0; pass < 64; ++pass) {
    bool removed = false;
    if (::lseek(folder, 0, SEEK_SET) != 0) return;
    for (;;) {
      const ssize_t got = ::getdents64(folder, listing, sizeof listing);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(listing + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        if (::unlinkat(folder, name, 0) == 0) {
          removed = true;
          continue;
        }
        if (errno != EISDIR && errno != EPERM) continue;
        // O_NOFOLLOW: a link is unlinked above, never walked into.
        const int inner = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) continue;
        if (depth < kDeepest) emptyFolder(inner, depth + 1);
        ::close(inner);
        if (::unlinkat(folder, name, AT_REMOVEDIR) == 0) removed = true;
      }
    }
    if (!removed) return;
  }
}

void removeFolder(const char* path) {
  const int folder = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  emptyFolder(folder, 0);
  ::close(folder);
  ::rmdir(path);
}

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction previous[3];
std::atomic<int> moving{0};         // threads inside whileMoving's moves
std::atomic<bool> cleaning{false};  // a handler is removing the temporaries

void sleepAMillisecond() {
  const timespec millisecond{0, 1000000};
  ::nanosleep(&millisecond, nullptr);
}

void onSignal(int signal, siginfo_t* info, void* context) {
  // Moves under way are finished first, and none starts until the clean-up is done (sequentially
  // consistent, so that of a mover and a handler at least one sees the other). A rename that
  // hangs (a file system gone) holds the clean-up up for a few seconds at most.
  cleaning.store(true);
  for (int waited = 0; moving.load() > 0 && waited < 5000; ++waited) sleepAMillisecond();
  LiveTemporaries::removeAll();
  for (int i = 0; i < 3; ++i) {
    if (kSignals[i] != signal) continue;
    const struct sigaction& before = previous[i];
    if (before.sa_flags & SA_SIGINFO) {
      if (before.sa_sigaction != nullptr) before.sa_sigaction(signal, info, context);
    } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
      before.sa_handler(signal);
    } else {
      // End the process as the signal would have, with the same status, once this returns; no
      // move starts meanwhile.
      ::signal(signal, SIG_DFL);
      ::raise(signal);
      return;
    }
  }
  cleaning.store(false);  // a handler of the process's own let it go on
}

void installOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit([] { LiveTemporaries::removeAll(); });
    for (int i = 0; i < 3; ++i) {
      if (sigaction(kSignals[i], nullptr, &previous[i]) != 0) continue;
      // A process started to ignore the signal (nohup) keeps ignoring it.
      if (!(previous[i].sa_flags & SA_SIGINFO) && previous[i].sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_sigaction = onSignal;
      action.sa_flags = SA_SIGINFO | SA_RESTART;
      sigemptyset(&action.sa_mask);
      sigaction(kSignals[i], &action, nullptr);
    }
  });
}

// Records `path` and makes it with `make` (a descriptor or 0, or -1 with errno set), both under the
// lock. The path is recorded first, so that a signal that comes while it is made removes it.
template <typename Make>
int recordAndMake(const std::string& path, bool folder, Make make) {
  installOnce();
  if (path.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::lock_guard<std::mutex> hold(lock);
  if (exiting) {
    errno = ECANCELED;
    return -1;
  }
  Slot* slot = nullptr;
  for (Slot& candidate : slots)
    if (!candidate.live.load(std::memory_order_acquire)) {
      slot = &candidate;
      break;
    }
  // With every slot taken the temporary is still written; only the clean-up at exit misses it.
  if (slot != nullptr) {
    std::memcpy(slot->path, path.c_str(), path.size() + 1);
    slot->folder = folder;
    slot->live.store(true, std::memory_order_release);
  }
  const int made = make();
  if (made < 0 && slot != nullptr) {
    const int error = errno;
    slot->live.store(false, std::memory_order_release);
    errno = error;
  }
  return made;
}

// The temporary just made at `path` and open as `descriptor`, locked for as long as the descriptor
// is open: a sweep of another process sees that it is being written (StaleTemporaries), whatever
// the process ids say. A sweep that got there first is left the name (EEXIST: make another).
int held(int descriptor, const std::string& path) {
  if (descriptor < 0 || StaleTemporaries::holdAsWriter(descriptor, path.c_str())) return descriptor;
  ::close(descriptor);
  errno = EEXIST;
  return -1;
}

}  // namespace

void LiveTemporaries::watchSignals() { installOnce(); }

int LiveTemporaries::create(const std::string& path) {
  return recordAndMake(path, false, [&] {
    return held(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666), path);
  });
}

int LiveTemporaries::createFolder(const std::string& path) {
  return recordAndMake(path, true, [&] {
    if (::mkdir(path.c_str(), 0777) != 0) return -1;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
      const int error = errno;
      ::rmdir(path.c_str());
      errno = error;
    }
    return held(descriptor, path);
  });
}

void LiveTemporaries::release(const std::string& path) noexcept {
  std::lock_guard<std::mutex> hold(lock);
  for (Slot& slot : slots)
    if (slot.live.load(std::memory_order_acquire) && path == slot.path) {
      slot.live.store(false, std::memory_order_release);
      return;
    }
}

void LiveTemporaries::whileMoving(const std::function<void()>& moves) {
  sigset_t handled, before;
  sigemptyset(&handled);
  for (const int signal : kSignals) sigaddset(&handled, signal);
  ::pthread_sigmask(SIG_BLOCK, &handled, &before);
  for (moving.fetch_add(1); cleaning.load(); moving.fetch_add(1)) {
    moving.fetch_sub(1);
    sleepAMillisecond();  // until the signal has ended the process
  }
  struct Restore {
    sigset_t mask;
    ~Restore() {
      moving.fetch_sub(1);
      ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);  // a signal held off is handled now
    }
  } restore{before};
  moves();
}

void LiveTemporaries::removeAll() noexcept {
  for (Slot& slot : slots) {
    if (!slot.live.load(std::memory_order_acquire)) continue;
    if (slot.folder)
      removeFolder(slot.path);
    else
      ::unlink(slot.path);
  }
}

void LiveTemporaries::removeForExit() noexcept {
  // Never unlocked: the process ends right after, and a writer must not start another file.
  lock.lock();
  exiting = true;
  removeAll();
}

}  // namespace platform::files
