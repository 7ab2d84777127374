#include "AudioCommon/LiveAudio/EchoCancellation.h"

#include "Platform/Audio/SoundServer.h"

namespace audio {

std::optional<EchoCancellingDevices> EchoCancellingDevices::find(platform::audio::SoundServer& server) {
  for (const auto& module : server.modules()) {
    if (module.name != "module-echo-cancel") continue;
    EchoCancellingDevices devices;
    for (const auto& source : server.sources())
      if (source.ownerModule == module.index && !source.isMonitor) devices.source = source.name;
    for (const auto& sink : server.sinks())
      if (sink.ownerModule == module.index) devices.sink = sink.name;
    if (!devices.source.empty() && !devices.sink.empty()) return devices;
  }
  return std::nullopt;
}

}  // namespace audio
