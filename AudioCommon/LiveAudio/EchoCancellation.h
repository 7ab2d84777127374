#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::audio {
class SoundServer;
}

namespace audio {

// The sound server's echo canceller for this process's streams: capture from its source and
// play to its sink, and the far end's sound is taken out of what the microphone hears. An
// echo-cancel module the server already has is used as it is; otherwise one is loaded here on
// the default input and output, and unloaded again when this object goes.
class EchoCanceller {
 public:
  // Throws SoundServerError with the server's reason when no echo canceller can be had.
  static std::unique_ptr<EchoCanceller> acquire(const std::shared_ptr<platform::audio::SoundServer>& server);
  // The same for a capture that starts: on failure `fail` hears "Cannot enable acoustic echo
  // cancellation: " and the reason first, then the error is thrown on.
  static std::unique_ptr<EchoCanceller> acquireForStart(const std::shared_ptr<platform::audio::SoundServer>& server,
                                                        const std::function<void(const std::string&)>& fail);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  const std::string& source() const { return source_; }
  const std::string& sink() const { return sink_; }
  // Whether the module was loaded for this process (and is unloaded with this object).
  bool loadedHere() const { return loadedModule_.has_value(); }

 private:
  EchoCanceller() = default;
  // The source and sink of an echo-cancel module; false when it has not both.
  bool adopt(platform::audio::SoundServer& server, uint32_t module);

  std::shared_ptr<platform::audio::SoundServer> server_;
  std::optional<uint32_t> loadedModule_;
  std::string source_;
  std::string sink_;
};

}  // namespace audio
