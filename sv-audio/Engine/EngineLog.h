#pragma once

#include "AudioCommon/AudioLog.h"

namespace svaudio {

// The engine's own lines on standard error: why a request or the configuration was refused, and
// what a request was given that it did not use as asked.
inline const audio::Logger engineLog{audio::AudioLog::channel, "com.cantoral", "Engine"};

}  // namespace svaudio
