#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::audio {
class SoundServer;
class MonoStream;
}  // namespace platform::audio

namespace audio {

// The sound server's echo canceller for one capture: capture from its source and play to its
// sink, and the far end's sound is taken out of what the microphone hears. An echo-cancel module
// the server was given by its user is used as it is when it works between the current default
// input and output (or is them); otherwise one is loaded here for this capture alone, on the
// defaults, and unloaded again when this object goes. The modules loaded here name their devices
// after the loading connection; one whose connection is gone was left by a run that was killed
// and is unloaded here, and one of another running capture is never used, as its capture unloads
// it when it stops.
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
  // Whether the module was loaded for this capture (and is unloaded with this object).
  bool loadedHere() const { return loadedModule_.has_value(); }
  // Whether `capture` still records from the canceller's source: once the module is unloaded
  // from outside, the server moves the stream to another input.
  bool feeds(const platform::audio::MonoStream& capture) const;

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
