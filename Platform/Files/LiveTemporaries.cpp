#include "Platform/Files/LiveTemporaries.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform::files {
namespace {

// Fixed storage, so that a signal handler can read it without allocating or locking: a slot's
// path is complete before its state says so, and a released slot keeps valid bytes.
struct Slot {
  std::atomic<bool> live{false};
  char path[PATH_MAX];
};

constexpr int kSlots = 64;
std::array<Slot, kSlots> slots;
std::mutex lock;
bool exiting = false;  // guarded by lock

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction previous[3];

void onSignal(int signal, siginfo_t* info, void* context) {
  LiveTemporaries::removeAll();
  for (int i = 0; i < 3; ++i) {
    if (kSignals[i] != signal) continue;
    const struct sigaction& before = previous[i];
    if (before.sa_flags & SA_SIGINFO) {
      if (before.sa_sigaction != nullptr) before.sa_sigaction(signal, info, context);
    } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
      before.sa_handler(signal);
    } else {
      // End the process as the signal would have, with the same status.
      ::signal(signal, SIG_DFL);
      ::raise(signal);
    }
  }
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

}  // namespace

int LiveTemporaries::create(const std::string& path) {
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
  // With every slot taken the file is still written; only the clean-up at exit misses it.
  if (slot != nullptr) {
    std::memcpy(slot->path, path.c_str(), path.size() + 1);
    slot->live.store(true, std::memory_order_release);
  }
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  // Held for as long as the descriptor is open: a sweep of another process sees that the
  // temporary is being written (StaleTemporaries), whatever the process ids say.
  if (descriptor >= 0) ::flock(descriptor, LOCK_EX | LOCK_NB);
  if (descriptor < 0 && slot != nullptr) {
    const int error = errno;
    slot->live.store(false, std::memory_order_release);
    errno = error;
  }
  return descriptor;
}

void LiveTemporaries::release(const std::string& path) noexcept {
  std::lock_guard<std::mutex> hold(lock);
  for (Slot& slot : slots)
    if (slot.live.load(std::memory_order_acquire) && path == slot.path) {
      slot.live.store(false, std::memory_order_release);
      return;
    }
}

void LiveTemporaries::removeAll() noexcept {
  for (Slot& slot : slots)
    if (slot.live.load(std::memory_order_acquire)) ::unlink(slot.path);
}

void LiveTemporaries::removeForExit() noexcept {
  // Never unlocked: the process ends right after, and a writer must not start another file.
  lock.lock();
  exiting = true;
  removeAll();
}

}  // namespace platform::files
