/*
 * Runs an engine as a child process with pipes on its standard input and output, so that tests can
 * exchange JSON lines with it. The constructor forks and sets up the child, send and sendRaw write
 * to it, and readLine gathers its output in a buffer on which readEvent, readRest and
 * requestEvents build. Standard error goes to a temporary file unless a test asks for a closed,
 * unread or stopped one. wait keeps the exit code it collects, and the destructor kills a child
 * that was not waited for. The two expect functions play whole scenarios against a running engine.
 */
#include "tests/sv-image/EngineProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/Platform/System/ProcessProbe.h"

namespace svimage::testing {

EngineProcess::EngineProcess(const std::string& program, const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment,
                             const std::vector<std::string>& unset, StandardError error) {
  static std::atomic<int> counter{0};
  // The process id and the counter keep the files apart, between test processes running at once
  // and between engines of one process.
  errorPath = ::testing::TempDir() + "sv-engine-stderr-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  int toChild[2], fromChild[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the engine after exec. If the engine held the
  // write end of its own input, closeInput could not give it an end of file. The copies that dup2
  // makes do not have the flag.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int toError[2] = {-1, -1};
  // Nothing here reads this pipe, and at 4096 bytes it fills quickly, so writes of the engine to
  // standard error soon block.
  if (error == StandardError::unreadPipe &&
      (pipe2(toError, O_CLOEXEC) != 0 || fcntl(toError[1], F_SETPIPE_SZ, 4096) < 0))
    throw std::runtime_error("pipe");
  if (error == StandardError::stoppedTerminal) {
    terminal = std::make_unique<testlogging::UnreadChannel>(testlogging::ChannelKind::terminal);
    terminal->stop();
  }
  // The test writes after the engine may have exited: a broken pipe must not end the test.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);

  pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);  // as a parent starts it
    const int errorFile = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    // The file comes first; the lines below replace it for the other kinds of standard error.
    if (errorFile >= 0) dup2(errorFile, 2);
    if (error == StandardError::closed) close(2);
    if (error == StandardError::unreadPipe) dup2(toError[1], 2);
    if (terminal) dup2(terminal->writer, 2);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    for (const auto& name : unset) unsetenv(name.c_str());
    execv(program.c_str(), pointers.data());
    // Reached only if execv fails, which wait then reports as 127. _exit skips the exit handlers
    // and buffers copied from the test process.
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  input = toChild[1];
  output = fromChild[0];
  if (error == StandardError::unreadPipe) {
    close(toError[1]);
    unreadError = toError[0];
  }
}

EngineProcess::~EngineProcess() {
  if (input >= 0) close(input);
  if (output >= 0) close(output);
  if (unreadError >= 0) close(unreadError);
  // After wait the child is reaped and its pid may belong to another process, so it must not be
  // signalled.
  if (!exitCode && pid > 0) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  unlink(errorPath.c_str());
}

void EngineProcess::sendRaw(const std::string& bytes) {
  size_t offset = 0;
  while (offset < bytes.size()) {
    const ssize_t written = write(input, bytes.data() + offset, bytes.size() - offset);
    // With the engine gone or the input closed the rest is dropped silently; a test notices by the
    // missing output.
    if (written <= 0) return;
    offset += size_t(written);
  }
}

void EngineProcess::send(const std::string& line) { sendRaw(line + "\n"); }

bool EngineProcess::waitUntilInputIsTaken(std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    // Nothing left in the pipe, then a thread back in read(): what it read has been handled.
    int waiting = -1;
    if (ioctl(input, FIONREAD, &waiting) == 0 && waiting == 0 && testprocess::waitsToRead(pid, STDIN_FILENO))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void EngineProcess::closeInput() {
  if (input >= 0) close(input);
  input = -1;
}

void EngineProcess::closeOutput() {
  if (output >= 0) close(output);
  output = -1;
}

// Serves buffered lines first and reads only when no newline is left. At the end of the output a
// last line without a newline still counts, and after it comes nullopt.
std::optional<std::string> EngineProcess::readLine() {
  while (true) {
    const size_t newline = buffer.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      return line;
    }
    if (ended) {
      if (buffer.empty()) return std::nullopt;
      std::string line = std::move(buffer);
      buffer.clear();
      return line;
    }
    pollfd descriptor{output, POLLIN, 0};
    if (poll(&descriptor, 1, 60000) <= 0) {
      ADD_FAILURE() << "no output from the engine within a minute";
      // Later calls then end at once instead of waiting another minute each.
      ended = true;
      continue;
    }
    char chunk[4096];
    const ssize_t count = read(output, chunk, sizeof chunk);
    if (count <= 0) {
      ended = true;
    } else {
      buffer.append(chunk, size_t(count));
    }
  }
}

nlohmann::json EngineProcess::readEvent() {
  const auto line = readLine();
  if (!line) return nullptr;
  auto event = nlohmann::json::parse(*line, nullptr, false);
  if (event.is_discarded()) {
    ADD_FAILURE() << "not a JSON line on standard output: " << *line;
    return nullptr;
  }
  return event;
}

std::vector<std::string> EngineProcess::readRest() {
  std::vector<std::string> lines;
  while (auto line = readLine()) lines.push_back(*line);
  return lines;
}

int EngineProcess::wait() {
  if (exitCode) return *exitCode;
  // An engine that reads until the end of its input would otherwise not exit, and waitpid would
  // hang.
  closeInput();
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by signal 9 gives 137, as in a shell.
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return *exitCode;
}

std::string EngineProcess::errorOutput() const {
  std::ifstream file(errorPath);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Reads up to the first event that is neither step nor preview, giving entries such as "step 1/4",
// "preview 1" and "done". If the output ends first, the list closes with "(end)" and last is left
// as it was.
std::vector<std::string> requestEvents(EngineProcess& engine, nlohmann::json* last) {
  std::vector<std::string> out;
  for (;;) {
    nlohmann::json e = engine.readEvent();
    if (e.is_null()) {
      out.push_back("(end)");
      return out;
    }
    const std::string kind = e.value("event", "");
    if (kind == "step") {
      out.push_back("step " + std::to_string(e["step"].get<int>()) + "/" + std::to_string(e["steps"].get<int>()));
    } else if (kind == "preview") {
      out.push_back("preview " + std::to_string(e["step"].get<int>()));
    } else {
      out.push_back(kind == "error" ? "error " + e.value("code", "") : kind);
      if (last) *last = e;
      return out;
    }
  }
}

void expectCancelStopsTheRequest(EngineProcess& engine, const nlohmann::json& longRequest, int steps,
                                 const std::string& longOut, const nlohmann::json& nextRequest) {
  using nlohmann::json;
  engine.send(longRequest.dump());
  json first = engine.readEvent();
  EXPECT_EQ(first.value("event", ""), "step");
  engine.send(R"({"op":"cancel"})");
  json last;
  std::vector<std::string> events = requestEvents(engine, &last);
  EXPECT_EQ(events.back(), "error cancelled");
  EXPECT_EQ(last, (json{{"event", "error"}, {"id", "long"}, {"code", "cancelled"}, {"message", "cancelled"}}));
  // The first step was read above, so a full run of 10 steps would still give 9 steps and the
  // final event, 10 entries. Fewer entries than steps show that it stopped early.
  EXPECT_LT(events.size(), size_t(steps));
  EXPECT_FALSE(std::filesystem::exists(longOut));
  engine.send(nextRequest.dump());
  EXPECT_EQ(requestEvents(engine), (std::vector<std::string>{"step 1/1", "done"}));
}

void expectACutWeightFileFailsOneRequest(EngineProcess& engine, const std::string& file, nlohmann::json request) {
  using nlohmann::json;
  SCOPED_TRACE(file);
  const std::string out = request.value("out", "");
  // The request's outcome ("done", "error failed", "(end)") and message.
  const auto ask = [&](const std::string& id) {
    request["id"] = id;
    engine.send(request.dump());
    json last;
    const std::string outcome = requestEvents(engine, &last).back();
    // Removed after each answer, so that the later check on out sees only what the interrupted
    // request left.
    std::filesystem::remove(out);
    return std::make_pair(outcome, last.is_object() ? last.value("message", "") : "");
  };
  std::string whole;
  {
    std::ifstream in(file, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto restore = [&] { std::ofstream(file, std::ios::binary | std::ios::trunc) << whole; };

  EXPECT_EQ(ask("before").first, "done");
  // Asked before the cut, as it decides the outcome: an engine that still maps the file must fail
  // and name it, one that does not must finish.
  const bool mapped = testprocess::mapsFile(engine.processId(), file);
  std::filesystem::resize_file(file, whole.size() / 2);
  const auto [outcome, message] = ask("cut");
  if (mapped) {
    EXPECT_EQ(outcome, "error failed");
    EXPECT_NE(message.find(file), std::string::npos) << message;
  } else {
    EXPECT_EQ(outcome, "done");
  }
  restore();
  EXPECT_EQ(ask("whole").first, "done");

  request["id"] = "during";
  engine.send(request.dump());
  // The first step shows that the request is running, so the cut below falls in the middle of its
  // work.
  const json first = engine.readEvent();
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.value("event", ""), "step");
  std::filesystem::resize_file(file, whole.size() / 2);
  json last;
  EXPECT_EQ(requestEvents(engine, &last).back(), "error failed");
  // The message is cut as every failure's is.
  EXPECT_EQ(last.is_object() ? last.value("message", "") : "",
            (file + " changed size while it was read").substr(0, 200));
  EXPECT_FALSE(std::filesystem::exists(out));
  restore();
  EXPECT_EQ(ask("after").first, "done");
}

}  // namespace svimage::testing
