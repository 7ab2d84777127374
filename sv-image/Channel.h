#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>
#include <string>

namespace svimage {

// The private event channel: a buffered stream on a copy of the standard output the process
// inherited. Creating it points descriptor 1 at standard error, so whatever any library prints to
// standard output lands there and only events reach the parent's pipe.
class Channel {
 public:
  // Created on first use; terminates the process when the stream cannot be opened.
  static Channel& shared();

  // Writes one line and flushes it; write errors are ignored.
  void writeLine(const std::string& text);

 private:
  Channel();

  FILE* file;
  std::mutex lock;
};

// Writes one event as one line on the channel; an event that has no JSON text is dropped.
void emit(const nlohmann::json& event);

}  // namespace svimage
