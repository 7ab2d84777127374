#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "FluxTextEncoders/Generation/GenerateParameters.h"

namespace fluxtext {

// The pieces of a generation running on its own thread, buffered without bound. Dropping the
// stream (or cancel()) stops the generation at its next piece and waits for it to end, so the
// model is free again when the stream is gone.
class TextStream {
 public:
  // `generate` runs on the stream's thread with a callback that queues each piece.
  using Producer = std::function<void(const TokenCallback& onPiece)>;
  explicit TextStream(Producer generate);
  ~TextStream();
  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;

  // The next piece, waiting for it; none once the generation has ended. An error of the
  // generation is rethrown here, after the pieces before it.
  std::optional<std::string> next();
  void cancel();

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> pieces;
    bool finished = false;
    bool cancelled = false;
    std::exception_ptr error;
  };
  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace fluxtext
