#pragma once

#include <memory>
#include <optional>
#include <string>

namespace platform::audio {
class SoundServer;
}

namespace audio {

// The devices of the sound server's echo canceller: capture from its source and play to its
// sink, and the far end's sound is taken out of what the microphone hears. Absent when the
// server has no echo-cancel module loaded.
struct EchoCancellingDevices {
  std::string source;
  std::string sink;

  static std::optional<EchoCancellingDevices> find(platform::audio::SoundServer& server);
};

}  // namespace audio
