/*
 * Exercises the serving helpers through real pipes, threads, signals and child processes. Where a
 * call would block or end the process, the other side runs on a second thread or in a forked
 * child, and results are checked once that thread is joined or that child is reaped. Children
 * report through their wait status alone, since a gtest failure recorded in a child would not
 * reach the parent. Folders for unfinished writes carry the pid, which keeps runs going on side by
 * side apart.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "Platform/Files/AtomicFile.h"
#include "Platform/Serving/BlockingQueue.h"
#include "Platform/Serving/CancellationToken.h"
#include "Platform/Serving/EventChannel.h"
#include "Platform/Serving/LineReader.h"
#include "Platform/Serving/MemoryFailure.h"
#include "Platform/Serving/QuickExit.h"
#include "Platform/Serving/SerialWorker.h"
#include "Platform/Serving/StandardDescriptors.h"
#include "Platform/Serving/StopSignals.h"
#include "tests/Platform/System/ProcessProbe.h"

namespace platform::serving {

namespace fs = std::filesystem;

namespace {

// Writes from a second thread because a pipe holds a limited amount: the 600001-byte input would
// block a writer that had no reader yet.
std::vector<std::string> linesOf(const std::string& input) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  std::thread writer([&] {
    // In small pieces, so that lines cross the reads.
    for (size_t at = 0; at < input.size(); at += 3)
      EXPECT_GT(write(ends[1], input.data() + at, std::min<size_t>(3, input.size() - at)), 0);
    // Gives the reader its end of input. Without it, input that holds no "stop" line would leave
    // the read waiting.
    close(ends[1]);
  });
  std::vector<std::string> lines;
  LineReader::run(ends[0], [&](std::string&& line) {
    lines.push_back(std::move(line));
    // Returning false ends the run, after the line is stored, so "stop" itself is in the result.
    // The comparison reads lines.back() because `line` has been moved from.
    return lines.back() != "stop";
  });
  // Join before closing the read end: after "stop" the writer may still have bytes to send, and
  // writing to a pipe without a reader raises SIGPIPE.
  writer.join();
  close(ends[0]);
  return lines;
}

TEST(LineReader, SplitsLinesAndDropsEmptyOnes) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(linesOf(""), Lines{});
  EXPECT_EQ(linesOf("\n\n\r\n"), Lines{});
  // One CR before the line feed goes with it, a line of one space is not empty, and the last line
  // counts without a line feed.
  EXPECT_EQ(linesOf("one\ntwo\r\n\n \nlast"), (Lines{"one", "two", " ", "last"}));
  EXPECT_EQ(linesOf("a\rb\n"), Lines{"a\rb"});
  const std::string big(300000, 'x');  // longer than one read
  EXPECT_EQ(linesOf(big + "\n" + big), (Lines{big, big}));
  EXPECT_EQ(linesOf("a\nstop\nb\n"), (Lines{"a", "stop"}));
}

TEST(CancellationToken, ConsumeClearsAndCheckThrows) {
  CancellationToken token;
  EXPECT_NO_THROW(token.check());
  EXPECT_FALSE(token.consume());
  token.cancel();
  // The request is a flag, not a count: the single consume() below clears both calls.
  token.cancel();
  EXPECT_TRUE(token.isCancelled());
  // Throwing leaves the flag set, which the consume() after it still finds.
  EXPECT_THROW(token.check(), Cancelled);
  EXPECT_TRUE(token.consume());
  EXPECT_FALSE(token.isCancelled());
  token.cancel();
  token.reset();
  EXPECT_FALSE(token.isCancelled());
}

TEST(Queues, FinishedQueueHandsOutWhatIsLeftAndWorkerRunsInOrder) {
  BlockingQueue<int> queue;
  queue.push(1);
  queue.push(2);
  // Finishing closes the queue without discarding: 1 and 2 still come out, and nullopt follows
  // only then.
  queue.finish();
  EXPECT_EQ(queue.next(), 1);
  EXPECT_EQ(queue.next(), 2);
  EXPECT_EQ(queue.next(), std::nullopt);

  std::vector<int> order;
  SerialWorker worker;
  // The tasks share `order` without a lock, relying on the worker to run them one at a time and on
  // drain() to wait for the last.
  for (int i = 0; i < 20; ++i) worker.submit([&order, i] { order.push_back(i); });
  worker.drain();
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(EventChannel, LinesFromManyThreadsStayWhole) {
  std::vector<std::string> lines;
  // The sink appends without a lock, so the test depends on the channel calling it from one thread
  // at a time.
  EventChannel::shared().setSink([&](const std::string& line) { lines.push_back(line); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) EventChannel::shared().emit({{"event", "step"}, {"t", t}, {"path", "/a/b"}});
    });
  for (auto& thread : threads) thread.join();
  EventChannel::shared().emit({{"bad", std::string("\xFF")}});  // no JSON text: dropped
  // The channel is shared and outlives this test, while the sink refers to the local `lines`; it
  // must be detached before they go.
  EventChannel::shared().setSink({});
  ASSERT_EQ(lines.size(), 200u);
  // Keys come out sorted, not in the order emitted, and slashes are escaped. The check stops
  // before the value of "t", which differs by thread.
  for (const auto& line : lines)
    EXPECT_EQ(line.rfind("{\"event\":\"step\",\"path\":\"\\/a\\/b\",\"t\":", 0), 0u) << line;
}

TEST(QuickExit, EndsAtOnceAndRemovesUnfinishedWrites) {
  const fs::path folder = fs::path(::testing::TempDir()) / ("quick-exit-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Left unfinished on purpose: quickExit must remove what was written, as the parent expects an
    // empty folder.
    platform::files::AtomicFile file((folder / "out.png").string());
    file.write("x", 1);
    // A reader blocked on input must not hold the exit up.
    std::thread([] {
      char byte;
      (void)!read(STDIN_FILENO, &byte, 1);
    }).detach();
    quickExit(7);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // WEXITSTATUS means something only after a normal exit, so that is asserted first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_TRUE(fs::is_empty(folder));
  fs::remove_all(folder);
}

// While a StopSignals lives, the first SIGINT or SIGTERM asks for a stop and the process goes on;
// the next ends it as the signal would, its unfinished writes removed. Before and after, and for a
// signal the process ignores, nothing changes. Each case runs in a child process.
TEST(StopSignals, TheFirstAsksTheNextEnds) {
  const fs::path folder = fs::path(::testing::TempDir()) / ("stop-signals-" + std::to_string(getpid()));
  // Polls every 5 ms for up to 10 s, so the callback need not have run by the time kill() returns.
  // The value is read once more after the loop, so a late arrival still counts.
  const auto askedWithin = [](std::atomic<int>& asked, int signal) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (asked.load() != signal && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return asked.load() == signal;
  };
  // Builds a child body. `signal` is captured by value because the returned function outlives this
  // call.
  const auto asks = [&](int signal) {
    return [&, signal] {
      std::atomic<int> asked{0};
      StopSignals stop([&](int received) { asked = received; });
      ::kill(getpid(), signal);
      if (!askedWithin(asked, signal)) _exit(1);
    };
  };
  const struct {
    const char* name;
    std::function<void()> child;  // _exit(0) after it
    int killedBy;                 // 0: it exits with 0
  } cases[] = {
      {"a SIGINT asks", asks(SIGINT), 0},
      {"a SIGTERM asks", asks(SIGTERM), 0},
      {"a second one ends the process, its writes removed",
       [&] {
         platform::files::AtomicFile file((folder / "out.png").string());
         file.write("x", 1);
         std::atomic<int> asked{0};
         StopSignals stop([&](int signal) { asked = signal; });
         ::kill(getpid(), SIGINT);
         // The first signal must have been taken before the second is sent, or the two would not
         // be told apart.
         if (!askedWithin(asked, SIGINT)) _exit(1);
         ::kill(getpid(), SIGTERM);
         // Time for the signal to end the process. If it does not, the child goes on to exit with
         // 0, which the parent sees as a mismatch with SIGTERM.
         std::this_thread::sleep_for(std::chrono::seconds(10));
       },
       SIGTERM},
      {"once it has ended, a signal ends the process",
       [&] {
         {
           // A callback still active after the scope would exit with 1, which the parent can tell
           // from death by SIGINT.
           StopSignals stop([](int) { _exit(1); });
         }
         ::kill(getpid(), SIGINT);
         std::this_thread::sleep_for(std::chrono::seconds(10));
       },
       SIGINT},
      {"an ignored signal stays ignored",
       [&] {
         ::signal(SIGINT, SIG_IGN);
         // Built after SIG_IGN is set, since what is tested is that the constructor respects a
         // signal already ignored.
         StopSignals stop([](int) { _exit(1); });
         ::kill(getpid(), SIGINT);
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
       },
       0},
  };
  for (const auto& c : cases) {
    // Start each case with an empty folder, so that remains of an earlier one cannot fail the
    // check below.
    fs::remove_all(folder);
    fs::create_directories(folder);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      c.child();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child) << c.name;
    EXPECT_EQ(testprocess::ending(status), c.killedBy ? "signal " + std::to_string(c.killedBy) : "exit 0") << c.name;
    EXPECT_TRUE(fs::is_empty(folder)) << c.name;
  }
  fs::remove_all(folder);
}

// Whatever standard descriptors the parent closed, each ends on /dev/null and the next file the
// process opens gets a number above them; descriptors left open are kept.
TEST(StandardDescriptors, ClosedOnesAreReservedOnDevNull) {
  // For {0, 2}, descriptors 0 and 2 must lead to /dev/null and 1 must still be the pipe. The empty
  // list checks that nothing open is replaced.
  const std::vector<std::vector<int>> closings = {{0}, {1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}, {}};
  for (const auto& closed : closings) {
    std::string name;
    for (int d : closed) name += std::to_string(d);
    SCOPED_TRACE("closed: " + name);
    int keep[2];
    ASSERT_EQ(pipe(keep), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int d = 0; d <= 2; ++d) dup2(keep[1], d);  // every descriptor open on something known
      for (int d : closed) close(d);
      // The exit codes name the failed step: 10 the call itself, 20 + d an unreadable link, 30 + d
      // a wrong target, 40 a file number too low. So 31 means descriptor 1.
      if (!reserveStandardDescriptors()) _exit(10);
      for (int d = 0; d <= 2; ++d) {
        char target[64] = {};
        // readlink adds no terminator; the zeroed buffer with one byte held back supplies it.
        if (readlink(("/proc/self/fd/" + std::to_string(d)).c_str(), target, sizeof target - 1) < 0) _exit(20 + d);
        const bool wasClosed = std::find(closed.begin(), closed.end(), d) != closed.end();
        if (wasClosed != (std::string(target) == "/dev/null")) _exit(30 + d);
      }
      const int file = open("/proc/self/stat", O_RDONLY);
      _exit(file > 2 ? 0 : 40);
    }
    close(keep[0]);
    close(keep[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(MemoryFailure, OnlyMemoryThatCouldNotBeHadReadsAsSuch) {
  struct Sized : std::bad_alloc {
    const char* what() const noexcept override { return "could not allocate 1.50 GB"; }
  };
  // The last two cases show that the type and error code decide, not the wording: a runtime_error
  // reading "Cannot allocate memory" gives no text.
  const std::vector<std::pair<std::exception_ptr, std::optional<std::string>>> cases = {
      {std::make_exception_ptr(std::bad_alloc()), "not enough memory: an allocation failed"},
      {std::make_exception_ptr(Sized()), "not enough memory: could not allocate 1.50 GB"},
      {std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category(), "thread")),
       "not enough memory: thread: Resource temporarily unavailable"},
      {std::make_exception_ptr(std::system_error(ENOMEM, std::system_category(), "map")),
       "not enough memory: map: Cannot allocate memory"},
      {std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "open")), std::nullopt},
      {std::make_exception_ptr(std::runtime_error("Cannot allocate memory")), std::nullopt},
  };
  for (const auto& [error, text] : cases) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      EXPECT_EQ(memoryFailureText(e), text) << e.what();
      EXPECT_EQ(isMemoryFailure(e), text.has_value()) << e.what();
    }
  }
}

}  // namespace

}  // namespace platform::serving
