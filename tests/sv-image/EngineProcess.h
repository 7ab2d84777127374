#pragma once

#include <nlohmann/json.hpp>

#include "tests/Platform/Logging/UnreadChannel.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace svimage::testing {

// Where an engine's standard error goes: a file the test reads (errorOutput), nowhere (closed), a
// pipe of one page that the test holds open and never reads, as a careless parent would, or a
// terminal whose output is stopped (Ctrl-S where the parent was started) and that nobody reads.
enum class StandardError { file, closed, unreadPipe, stoppedTerminal };

// A running engine process whose standard input and output are pipes held by the test; its
// standard error goes where `error` says. It inherits the test's environment with `environment`
// set and the variables in `unset` removed.
class EngineProcess {
 public:
  EngineProcess(const std::string& program, const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& environment = {}, const std::vector<std::string>& unset = {},
                StandardError error = StandardError::file);
  ~EngineProcess();

  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  void send(const std::string& line);  // writes the line and a line feed
  void sendRaw(const std::string& bytes);
  // Waits until the engine has read and handled all that was sent (its reader waits for more);
  // false when it has not within the deadline.
  bool waitUntilInputIsTaken(std::chrono::seconds deadline);
  void closeInput();
  // Closes this end of the engine's standard output: its next event meets a closed pipe.
  void closeOutput();

  // The next line of standard output without its line feed; none at end of output. Gives up
  // (failing the test) after a minute without output.
  std::optional<std::string> readLine();
  // The next line parsed as JSON; a JSON null at end of output.
  nlohmann::json readEvent();
  // Every remaining line until end of output.
  std::vector<std::string> readRest();

  // Waits for the process and returns its exit code (128 + signal when killed).
  int wait();
  std::string errorOutput() const;
  int processId() const { return pid; }

 private:
  int pid = -1;
  int input = -1;
  int output = -1;
  int unreadError = -1;                                  // the read end of StandardError::unreadPipe
  std::unique_ptr<testlogging::UnreadChannel> terminal;  // StandardError::stoppedTerminal
  std::string errorPath;
  std::string buffer;
  bool ended = false;
  std::optional<int> exitCode;
};

// The events of one request up to its done or error, as "step 1/3", "preview 1", "done" or
// "error <code>"; "(end)" when the output ends first. The last event goes to `last` when given.
std::vector<std::string> requestEvents(EngineProcess& engine, nlohmann::json* last = nullptr);

// Sends `longRequest` (id "long", writing `longOut`, with `steps` steps), cancels it after its
// first step and expects it to end with the cancelled error before its last step and without a
// file; then expects the one-step `nextRequest` to run to done.
void expectCancelStopsTheRequest(EngineProcess& engine, const nlohmann::json& longRequest, int steps,
                                 const std::string& longOut, const nlohmann::json& nextRequest);

// Cuts `file`, a weight file of the engine's models, to half its size in place (what cp over a
// hard-linked model file does first) after a `request` (one gen, its "id" and "out" set here, of
// many steps) is done: a file the engine still maps fails the next request with a message naming
// it, a file whose weights the engine copied leaves it done. With the file whole again a request
// is done, and a cut while a request runs past its first step fails that one with "<file>
// changed size while it was read". Never a signal: the engine serves the next request.
void expectACutWeightFileFailsOneRequest(EngineProcess& engine, const std::string& file, nlohmann::json request);

}  // namespace svimage::testing
