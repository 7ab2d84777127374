#include "Platform/Logging/DiagnosticWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "Platform/Logging/ProgressLog.h"
#include "tests/Platform/Logging/UnreadChannel.h"

namespace platform::logging {
namespace {

using testlogging::ChannelKind;
using testlogging::expectDoneWithoutReader;
using testlogging::UnreadChannel;

std::string numbered(int i) { return "line " + std::to_string(i) + " of the diagnostics, long enough to fill up\n"; }

std::string droppedNote(int count) {
  return "[" + std::string(program_invocation_short_name) + "] " + std::to_string(count) +
         " diagnostic lines dropped\n";
}

TEST(DiagnosticWriterTest, AFullPipeSocketOrTerminalDropsWholeLinesAndSaysHowMany) {
  for (const auto kind : {ChannelKind::pipe, ChannelKind::socket, ChannelKind::terminal}) {
    SCOPED_TRACE(testlogging::nameOf(kind));
    UnreadChannel channel(kind);
    DiagnosticWriter writer(channel.writer);
    const int lines = 40000;  // some 2 MB, more than a pipe, a socket or a terminal buffers
    expectDoneWithoutReader(channel, [&] {
      for (int i = 0; i < lines; ++i) writer.write(numbered(i));
    });
    // The parent's description is left blocking.
    EXPECT_FALSE(::fcntl(channel.writer, F_GETFL) & O_NONBLOCK);

    // Every line whole and in order, each gap told by a note of its size (the rest of a line taken
    // in part goes out first); a terminal takes more as its buffers move on, though nobody reads.
    std::string taken = channel.drain();
    writer.write("after\n");
    taken += channel.drain();
    int next = 0, gaps = 0;
    size_t at = 0;
    const std::string note = droppedNote(1).substr(0, droppedNote(1).find("1 "));
    while (at < taken.size() && taken.compare(at, std::string::npos, "after\n") != 0) {
      if (next < lines && taken.compare(at, numbered(next).size(), numbered(next)) == 0) {
        at += numbered(next++).size();
        continue;
      }
      ASSERT_EQ(taken.compare(at, note.size(), note), 0) << "at byte " << at << " of " << taken.size();
      const int gap = std::atoi(taken.c_str() + at + note.size());
      ASSERT_EQ(taken.compare(at, droppedNote(gap).size(), droppedNote(gap)), 0) << "at byte " << at;
      at += droppedNote(gap).size();
      next += gap;
      ++gaps;
    }
    EXPECT_EQ(taken.substr(at), "after\n");
    EXPECT_EQ(next, lines);
    EXPECT_GT(gaps, 0);
    writer.write("then\n");
    EXPECT_EQ(channel.drain(), "then\n");
  }
}

// Ctrl-S in the terminal: nothing goes out until Ctrl-Q, and nothing waits for it.
TEST(DiagnosticWriterTest, AStoppedTerminalDropsLinesUntilItStartsAgain) {
  UnreadChannel channel(ChannelKind::terminal);
  DiagnosticWriter writer(channel.writer);
  writer.write("before\n");
  channel.stop();
  expectDoneWithoutReader(channel, [&] {
    for (int i = 0; i < 10; ++i) writer.write(numbered(i));
  });
  channel.start();
  writer.write("after\n");
  EXPECT_EQ(channel.drain(), "before\n" + droppedNote(10) + "after\n");
}

TEST(DiagnosticWriterTest, ALineLongerThanThePipeTakesGoesOutWhole) {
  UnreadChannel channel(ChannelKind::pipe);
  ASSERT_GT(::fcntl(channel.writer, F_SETPIPE_SZ, 4096), 0);
  DiagnosticWriter writer(channel.writer);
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
  UnreadChannel channel(ChannelKind::pipe);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(::dup2(channel.writer, STDERR_FILENO), 0);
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
