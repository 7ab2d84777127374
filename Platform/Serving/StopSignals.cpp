#include "Platform/Serving/StopSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "Platform/Files/LiveTemporaries.h"

namespace platform::serving {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
constexpr int kCount = 2;
struct sigaction previous[kCount];
bool taken[kCount] = {};
std::atomic<bool> anyActive{false};
std::atomic<int> received{0};
// Made once and never closed, so that a handler that runs while a StopSignals ends never writes
// to a descriptor that is gone or taken by another file; both ends never block.
int wake[2] = {-1, -1};
constexpr char kQuit = 0;

bool openWake() {
  static const bool opened = ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0;
  return opened;
}

void onSignal(int signal) {
  if (received.fetch_add(1) == 0) {
    const char byte = static_cast<char>(signal);
    const int saved = errno;
    [[maybe_unused]] const ssize_t n = ::write(wake[1], &byte, 1);
    errno = saved;
    return;
  }
  // Asked twice: the handler from before takes this one (it is blocked until this returns).
  for (int i = 0; i < kCount; ++i)
    if (kSignals[i] == signal) ::sigaction(signal, &previous[i], nullptr);
  ::raise(signal);
}

}  // namespace

StopSignals::StopSignals(std::function<void(int signal)> onStop) : onStop_(std::move(onStop)) {
  if (anyActive.exchange(true)) return;
  if (!openWake()) {
    anyActive.store(false);
    return;
  }
  active_ = true;
  // What an earlier one was sent as it ended is not for this one.
  for (char byte; ::read(wake[0], &byte, 1) > 0;) {
  }
  received.store(0);
  // Theirs first, so that ours comes first and a second signal still removes the temporaries.
  files::LiveTemporaries::watchSignals();
  watcher_ = std::thread([this] {
    for (;;) {
      pollfd ready{wake[0], POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return;
      char byte = kQuit;
      const ssize_t n = ::read(wake[0], &byte, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0 || byte == kQuit) return;
      if (onStop_) onStop_(byte);
    }
  });
  for (int i = 0; i < kCount; ++i) {
    if (::sigaction(kSignals[i], nullptr, &previous[i]) != 0) continue;
    if (!(previous[i].sa_flags & SA_SIGINFO) && previous[i].sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
    taken[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

StopSignals::~StopSignals() {
  if (!active_) return;
  for (int i = 0; i < kCount; ++i)
    if (taken[i]) {
      ::sigaction(kSignals[i], &previous[i], nullptr);
      taken[i] = false;
    }
  const char quit = kQuit;
  while (::write(wake[1], &quit, 1) < 0 && errno == EINTR) {
  }
  watcher_.join();
  anyActive.store(false);
}

}  // namespace platform::serving
