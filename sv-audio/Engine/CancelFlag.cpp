/*
 * Holds the process's one cancellation token, built on the first call.
 */
#include "sv-audio/Engine/CancelFlag.h"

namespace svaudio {

platform::serving::CancellationToken& cancelFlag() {
  static platform::serving::CancellationToken flag;
  return flag;
}

}  // namespace svaudio
