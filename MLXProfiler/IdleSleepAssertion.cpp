/*
 * Holds off idle sleep by running an inhibitor program whose own child, cat, blocks on a pipe. The
 * constructor spawns it and keeps the write end; closing that end gives cat end of file, so cat
 * and then the inhibitor exit. release() does this, reaps the child and reports a failed exit.
 */
#include "MLXProfiler/IdleSleepAssertion.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "MLXProfiler/ChildProcess.h"
#include "MLXProfiler/ProfilerLog.h"

extern char** environ;

namespace mlxprofiler {

std::optional<std::string> IdleSleepAssertion::defaultInhibitor() {
  return ChildProcess::findOnPath("systemd-inhibit");
}

IdleSleepAssertion::IdleSleepAssertion(const std::string& reason, std::optional<std::string> inhibitor) {
  const auto waiter = ChildProcess::findOnPath("cat");
  if (!inhibitor || !waiter) {
    // One notice per process, however many assertions are made.
    static std::once_flag told;
    std::call_once(told,
                   [] { ProfilerLog::environment.notice("systemd-inhibit not found; idle sleep is not held off"); });
    return;
  }
  int hold[2];
  // Close-on-exec keeps the write end out of the spawned programs; a copy there would stop cat
  // from ever seeing end of file. The dup2 onto stdin below does not carry the flag, so the read
  // end survives.
  if (pipe2(hold, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, hold[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The waiter reads the pipe until this process closes it or ends.
  const std::vector<std::string> args{*inhibitor,        "--what=idle:sleep", "--who=MLXProfiler",
                                      "--why=" + reason, "--mode=block",      *waiter};
  // The pointers refer into args, which must outlive the spawn call.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, inhibitor->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copy of the read end, so the parent's is closed whether or not the spawn
  // worked.
  close(hold[0]);
  if (spawned != 0) {
    close(hold[1]);
    ProfilerLog::environment.notice("systemd-inhibit could not be started; idle sleep is not held off");
    return;
  }
  child_ = pid;
  holdFd_ = hold[1];
}

IdleSleepAssertion::~IdleSleepAssertion() { release(); }

bool IdleSleepAssertion::isHeld() const {
  std::lock_guard<std::mutex> guard(lock_);
  return child_ > 0;
}

void IdleSleepAssertion::release() {
  std::lock_guard<std::mutex> guard(lock_);
  // Covers a hold that never started as well as a repeated release, such as the destructor after
  // an explicit call.
  if (child_ <= 0) return;
  // Must come before the wait: the child ends only after this close.
  close(holdFd_);
  holdFd_ = -1;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Polls every 2 ms for up to a second; a waitpid error also leaves the loop, with status still
  // 0.
  while (waitpid(child_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child_, SIGTERM);
      waitpid(child_, &status, 0);
      // A child ended by our own signal must not be reported below as a failed lock.
      status = 0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  child_ = -1;
  // The inhibitor ends with an error when it could not take the lock (no login manager).
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    ProfilerLog::environment.notice("systemd-inhibit could not take the lock; idle sleep was not held off");
  }
}

}  // namespace mlxprofiler
