/*
 * Turns a callback-driven generation into a stream that is read by pulling. A worker thread runs
 * the producer and queues its pieces in a state shared under one mutex, and next() takes them out
 * in order. cancel() only sets a flag, which the worker sees when it offers its next piece.
 */
#include "FluxTextEncoders/Generation/TextStream.h"

#include <utility>

namespace fluxtext {

TextStream::TextStream(Producer generate) : state_(std::make_shared<State>()) {
  worker_ = std::thread([state = state_, generate = std::move(generate)] {
    std::exception_ptr error;
    try {
      generate([&state](const std::string& piece) {
        std::lock_guard<std::mutex> guard(state->lock);
        // Returning false asks the producer to stop; pieces already queued can still be read.
        if (state->cancelled) return false;
        state->pieces.push_back(piece);
        state->changed.notify_all();
        return true;
      });
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> guard(state->lock);
    state->error = error;
    state->finished = true;
    state->changed.notify_all();
  });
}

TextStream::~TextStream() {
  cancel();
  if (worker_.joinable()) worker_.join();
}

void TextStream::cancel() {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->cancelled = true;
}

std::optional<std::string> TextStream::next() {
  std::unique_lock<std::mutex> guard(state_->lock);
  state_->changed.wait(guard, [this] { return !state_->pieces.empty() || state_->finished; });
  if (!state_->pieces.empty()) {
    std::string piece = std::move(state_->pieces.front());
    state_->pieces.pop_front();
    return piece;
  }
  // The exchange clears the error, so it is thrown once and later calls return no value.
  if (state_->error) std::rethrow_exception(std::exchange(state_->error, nullptr));
  return std::nullopt;
}

}  // namespace fluxtext
