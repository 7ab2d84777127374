#pragma once
// The ways a writer's process ends, for the tests that check what each leaves behind: the three
// signals that stop a program (each with its usual status), an exit, and a quick exit that skips
// the exit handlers once the temporaries are removed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "Platform/Files/LiveTemporaries.h"

namespace processending {

enum class Ending { signalTerm, signalInt, signalHup, exitCall, quickExit };

inline const auto kEndings = ::testing::Values(Ending::signalTerm, Ending::signalInt, Ending::signalHup,
                                               Ending::exitCall, Ending::quickExit);

// Ends this (child) process so.
[[noreturn]] inline void endAs(Ending ending) {
  switch (ending) {
    case Ending::signalTerm:
      ::raise(SIGTERM);
      break;
    case Ending::signalInt:
      ::raise(SIGINT);
      break;
    case Ending::signalHup:
      ::raise(SIGHUP);
      break;
    case Ending::exitCall:
      std::exit(5);
    case Ending::quickExit:
      platform::files::LiveTemporaries::removeForExit();
      ::_exit(5);
  }
  ::_exit(99);
}

// Waits for the child and checks that it ended so.
inline void expectEndedAs(pid_t child, Ending ending) {
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  switch (ending) {
    case Ending::signalTerm:
    case Ending::signalInt:
    case Ending::signalHup:
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), ending == Ending::signalTerm ? SIGTERM : ending == Ending::signalInt ? SIGINT : SIGHUP);
      break;
    default:
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 5);
  }
}

}  // namespace processending
