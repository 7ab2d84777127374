/*
 * Starts a program with its output on a pipe and collects that output until the program ends or a
 * deadline passes. A single loop alternates between draining the pipe and polling for exit, and
 * each way out closes the read end. findOnPath can supply the executable path that run expects, as
 * run does no lookup itself.
 */
#include "MLXProfiler/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "Platform/Text/UnicodeScalars.h"

extern char** environ;

namespace mlxprofiler {

namespace {

// Text passes when decoding it to scalars and encoding it again gives back the same bytes.
bool validUtf8(const std::string& text) { return platform::text::toUtf8(platform::text::scalars(text)) == text; }

}  // namespace

std::optional<std::string> ChildProcess::run(const std::string& executable, const std::vector<std::string>& arguments,
                                             double timeoutSeconds) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the new program; the dup2 copy on standard output
  // does not inherit the flag and stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // By convention the first argument is the program itself. The pointers borrow from the caller's
  // strings, which outlive the spawn call.
  std::vector<char*> argv{const_cast<char*>(executable.c_str())};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child holds its own copy, so the parent drops the write end whether or not the spawn
  // succeeded.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return std::nullopt;
  }
  // Read while waiting, so a chatty child never blocks on a full pipe.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  int status = 0;
  bool exited = false;
  while (true) {
    char buffer[4096];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, size_t(got));
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!exited) {
    kill(pid, SIGTERM);
    // Waiting after the signal reaps the child so that no zombie remains; partial output is
    // discarded.
    waitpid(pid, &status, 0);
    close(out[0]);
    return std::nullopt;
  }
  // The child may have written between the last read and its exit, so the pipe is drained once
  // more. The exit status is not examined: output is returned even after a non-zero exit.
  char buffer[4096];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, size_t(got));
  close(out[0]);
  if (!validUtf8(output)) return std::nullopt;
  return output;
}

std::optional<std::string> ChildProcess::findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty() || dir.front() != '/') continue;  // a relative entry would depend on the working folder
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace mlxprofiler
