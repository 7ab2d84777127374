#pragma once

#include <stdexcept>

#include "Platform/Serving/CancellationToken.h"

namespace audio {

// The error raised by work that stops because it was cancelled.
class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("cancelled") {}
};

// The speech library's cancellation flag: the process's one token type, shared between the party
// that cancels and the work that checks. Speech work only ever cancels it, so it moves once from
// not cancelled to cancelled and stays there.
class InferenceCancellationToken : public platform::serving::CancellationToken {
 public:
  // Throws CancellationError when this token, or the caller's own stop request, is cancelled.
  void checkCancellation(bool callerCancelled = false) const {
    if (isCancelled() || callerCancelled) throw CancellationError();
  }
};

}  // namespace audio
