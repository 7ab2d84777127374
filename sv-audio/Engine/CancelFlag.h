#pragma once

#include "Platform/Serving/CancellationToken.h"

namespace svaudio {

// Set by a "cancel" line, cleared when a queued request starts, read by the operations at their
// checkpoints.
platform::serving::CancellationToken& cancelFlag();

}  // namespace svaudio
