#include "Platform/Logging/DiagnosticWriter.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "Platform/Logging/ProgressLog.h"

namespace platform::logging {
namespace {

// Two connected descriptors, [0] read by the test (non-blocking), [1] written by the code.
struct Channel {
  int ends[2] = {-1, -1};
  explicit Channel(bool socket) {
    const int made = socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : ::pipe(ends);
    EXPECT_EQ(made, 0);
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  }
  ~Channel() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  std::string drain() const {
    std::string out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
      if (n <= 0) return out;
      out.append(buffer, static_cast<size_t>(n));
    }
  }
};

// Runs the work, which nobody reads; should it still be waiting after the time, the reader drains
// the channel until it ends, so that a failing case fails instead of hanging.
void expectDoneWithoutReader(const Channel& channel, const std::function<void()>& work) {
  std::packaged_task<void()> task(work);
  auto done = task.get_future();
  std::thread worker(std::move(task));
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the writes waited for a reader";
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) channel.drain();
  }
  worker.join();
}

std::string numbered(int i) { return "line " + std::to_string(i) + " of the diagnostics, long enough to fill up\n"; }

std::string droppedNote(int count) {
  return "[" + std::string(program_invocation_short_name) + "] " + std::to_string(count) +
         " diagnostic lines dropped\n";
}

TEST(DiagnosticWriterTest, AFullPipeOrSocketDropsWholeLinesAndSaysHowMany) {
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    Channel channel(socket);
    DiagnosticWriter writer(channel.ends[1]);
    const int lines = 40000;  // some 2 MB, more than a pipe or a socket's buffer holds
    expectDoneWithoutReader(channel, [&] {
      for (int i = 0; i < lines; ++i) writer.write(numbered(i));
    });
    // The parent's description is left blocking.
    EXPECT_FALSE(::fcntl(channel.ends[1], F_GETFL) & O_NONBLOCK);

    const std::string taken = channel.drain();
    int whole = 0;
    std::string expected;
    for (; expected.size() < taken.size(); ++whole) expected += numbered(whole);
    ASSERT_EQ(taken, expected);  // the first lines, whole and in order
    ASSERT_LT(whole, lines);

    writer.write("after\n");
    EXPECT_EQ(channel.drain(), droppedNote(lines - whole) + "after\n");
    writer.write("then\n");
    EXPECT_EQ(channel.drain(), "then\n");
  }
}

TEST(DiagnosticWriterTest, ALineLongerThanThePipeTakesGoesOutWhole) {
  Channel channel(false);
  ASSERT_GT(::fcntl(channel.ends[1], F_SETPIPE_SZ, 4096), 0);
  DiagnosticWriter writer(channel.ends[1]);
  const std::string longLine = std::string(10000, 'x') + "\n";
  std::string taken;
  writer.write(longLine);
  taken += channel.drain();
  writer.write("dropped: the rest of the long line still waits\n");
  taken += channel.drain();
  writer.write("after\n");
  taken += channel.drain();
  EXPECT_EQ(taken, longLine + droppedNote(1) + "after\n");
}

// What the libraries log goes through the writer: progress lines on standard error that nobody
// reads do not stop the work.
TEST(DiagnosticWriterTest, ProgressLinesOnAnUnreadStandardErrorDoNotWait) {
  Channel channel(false);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(::dup2(channel.ends[1], STDERR_FILENO), 0);
  ProgressLog::channel.enabled.store(true);
  expectDoneWithoutReader(channel, [] {
    for (int i = 0; i < 20000; ++i) ProgressLog::line("download org/repo/model.safetensors: 1.0 MB of 4.0 MB (25%)");
  });
  ProgressLog::channel.enabled.store(false);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_FALSE(channel.drain().empty());
}

}  // namespace
}  // namespace platform::logging
