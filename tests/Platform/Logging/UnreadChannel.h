#pragma once
// Where diagnostics go and nobody reads them: a pipe, a stream socket or a pseudo-terminal, whose
// far end the test holds; a terminal's output can also be stopped, as Ctrl-S in it does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace testlogging {

enum class ChannelKind { pipe, socket, terminal };

inline const char* nameOf(ChannelKind kind) {
  return kind == ChannelKind::pipe ? "pipe" : kind == ChannelKind::socket ? "socket" : "terminal";
}

// Two connected descriptors: `reader`, read by the test (non-blocking), and `writer`, written by
// the code (a terminal's side that a program is given, in raw mode, so that its bytes arrive as
// written).
class UnreadChannel {
 public:
  explicit UnreadChannel(ChannelKind kind) : kind_(kind) {
    int ends[2] = {-1, -1};
    if (kind == ChannelKind::terminal) {
      ends[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      EXPECT_GE(ends[0], 0);
      EXPECT_EQ(::grantpt(ends[0]), 0);
      EXPECT_EQ(::unlockpt(ends[0]), 0);
      const char* name = ::ptsname(ends[0]);
      ends[1] = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
      EXPECT_GE(ends[1], 0);
      termios raw{};
      EXPECT_EQ(::tcgetattr(ends[1], &raw), 0);
      ::cfmakeraw(&raw);
      EXPECT_EQ(::tcsetattr(ends[1], TCSANOW, &raw), 0);
    } else {
      EXPECT_EQ(kind == ChannelKind::socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends)
                                            : ::pipe2(ends, O_CLOEXEC),
                0);
    }
    reader = ends[0];
    writer = ends[1];
    ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) | O_NONBLOCK);
  }
  ~UnreadChannel() {
    ::close(reader);
    ::close(writer);
  }
  UnreadChannel(const UnreadChannel&) = delete;
  UnreadChannel& operator=(const UnreadChannel&) = delete;

  ChannelKind kind() const { return kind_; }

  // A terminal's output stopped and started again, as Ctrl-S and Ctrl-Q do.
  void stop() const { EXPECT_EQ(::tcflow(writer, TCOOFF), 0); }
  void start() const { EXPECT_EQ(::tcflow(writer, TCOON), 0); }

  std::string drain() const {
    std::string out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(reader, buffer, sizeof buffer);
      if (n <= 0) return out;
      out.append(buffer, static_cast<size_t>(n));
    }
  }

  int reader = -1;
  int writer = -1;

 private:
  ChannelKind kind_;
};

// Runs the work, which nobody reads; should it still be waiting after the time, the channel is
// started and drained until the work ends, so that a failing case fails instead of hanging. The
// failure is told after that: the channel may be the test's own standard output.
inline void expectDoneWithoutReader(const UnreadChannel& channel, const std::function<void()>& work) {
  std::packaged_task<void()> task(work);
  auto done = task.get_future();
  std::thread worker(std::move(task));
  const bool waited = done.wait_for(std::chrono::seconds(20)) != std::future_status::ready;
  if (waited) {
    if (channel.kind() == ChannelKind::terminal) channel.start();
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) channel.drain();
  }
  worker.join();
  EXPECT_FALSE(waited) << "the writes waited for a reader";
}

}  // namespace testlogging
