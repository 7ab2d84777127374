#pragma once

#include "AudioCommon/AudioModelError.h"
#include "Platform/Serving/CancellationToken.h"

namespace audio {

// The speech library's cancellation flag: the process's one token type, shared between the party
// that cancels and the work that checks. Speech work only ever cancels it, so it moves once from
// not cancelled to cancelled and stays there.
class InferenceCancellationToken : public platform::serving::CancellationToken {
 public:
  // Throws AudioModelError::cancelled() when this token, or the caller's own stop request, is
  // cancelled.
  void checkCancellation(bool callerCancelled = false) const {
    if (isCancelled() || callerCancelled) throw AudioModelError::cancelled();
  }
};

}  // namespace audio
