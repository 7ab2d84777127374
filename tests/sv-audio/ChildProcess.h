#pragma once
// The built programs as child processes with pipes to their standard input and output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace testprocess {

// A child process with pipes to its standard input and output; it inherits the test's environment
// without the variables in `unset`, and starts with the descriptors in `closed` closed. Its standard
// error goes to `errorDescriptor` when one is given, else to the file `errorPath`, or is dropped
// when that is empty.
class Child {
 public:
  Child(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& unset = {},
        const std::vector<int>& closed = {}, const std::string& errorPath = {}, int errorDescriptor = -1) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // As a parent starts it, whatever this test process does or was started with (a shell's
      // background job ignores SIGINT).
      for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int error = errorDescriptor >= 0 ? errorDescriptor
                        : errorPath.empty()  ? ::open("/dev/null", O_WRONLY)
                                             : ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(error, 2);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      for (const auto& name : unset) ::unsetenv(name.c_str());
      for (const int descriptor : closed) ::close(descriptor);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    closeInput();
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    closeOutput();
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Closes this end of the child's standard output: its next write there meets a closed pipe.
  void closeOutput() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  // The next output line, or nullopt at end of output or after 60 s.
  // `limit`: seconds to wait for the line.
  std::optional<std::string> readLine(int limit = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char chunk[65536];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<size_t>(n));
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
    }
  }
  std::vector<std::string> readAll(int limit = 60) {
    std::vector<std::string> lines;
    while (auto line = readLine(limit)) lines.push_back(*line);
    return lines;
  }
  // The exit status, 128 + the signal for a process a signal ended; `usage`, when given, receives
  // what the process used (its peak resident size in ru_maxrss).
  int wait(rusage* usage = nullptr) {
    int status = 0;
    rusage used{};
    ::wait4(pid_, &status, 0, &used);
    if (usage != nullptr) *usage = used;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int status_ = -1;
  std::string buffer_;
};

struct Outcome {
  std::vector<std::string> lines;
  int status;
  std::string error;  // what the program wrote on standard error
};

// lineLimit: seconds to wait for each output line.
inline Outcome run(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& input,
                   int lineLimit = 60) {
  std::string errorPath = ::testing::TempDir() + "sv-child-stderr-XXXXXX";
  const int errorFile = ::mkstemp(errorPath.data());
  EXPECT_GE(errorFile, 0);
  Outcome o;
  {
    Child child(exe, args, {}, {}, errorPath);
    for (const auto& line : input) child.send(line);
    child.closeInput();
    o.lines = child.readAll(lineLimit);
    o.status = child.wait();
  }
  char chunk[4096];
  for (ssize_t n; (n = ::read(errorFile, chunk, sizeof chunk)) > 0;) o.error.append(chunk, static_cast<size_t>(n));
  ::close(errorFile);
  ::unlink(errorPath.c_str());
  return o;
}

}  // namespace testprocess
