#include "AudioCommon/LiveAudio/EchoCancellation.h"

#include <unistd.h>

#include <atomic>

#include "Platform/Audio/SoundServer.h"

namespace audio {

using platform::audio::SoundServer;
using platform::audio::SoundServerError;

bool EchoCanceller::adopt(SoundServer& server, uint32_t module) {
  source_.clear();
  sink_.clear();
  for (const auto& source : server.sources())
    if (source.ownerModule == module && !source.isMonitor) source_ = source.name;
  for (const auto& sink : server.sinks())
    if (sink.ownerModule == module) sink_ = sink.name;
  return !source_.empty() && !sink_.empty();
}

std::unique_ptr<EchoCanceller> EchoCanceller::acquire(const std::shared_ptr<SoundServer>& server) {
  std::unique_ptr<EchoCanceller> canceller(new EchoCanceller());
  canceller->server_ = server;
  for (const auto& module : server->modules())
    if (module.name == "module-echo-cancel" && canceller->adopt(*server, module.index)) return canceller;

  const auto defaults = server->serverInfo();
  if (defaults.defaultSource.empty() || defaults.defaultSink.empty())
    throw SoundServerError("the sound server has no default input and output to cancel the echo between");
  static std::atomic<unsigned> counter{0};
  const std::string name = "sv_echo_cancel_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  const uint32_t module = server->loadModule(
      "module-echo-cancel", "source_master=\"" + defaults.defaultSource + "\" sink_master=\"" + defaults.defaultSink +
                                "\" source_name=" + name + "_source sink_name=" + name + "_sink");
  canceller->loadedModule_ = module;
  if (!canceller->adopt(*server, module))
    throw SoundServerError("the echo-cancel module gave no input and output");  // unloaded with the object
  return canceller;
}

std::unique_ptr<EchoCanceller> EchoCanceller::acquireForStart(const std::shared_ptr<SoundServer>& server,
                                                              const std::function<void(const std::string&)>& fail) {
  try {
    return acquire(server);
  } catch (const std::exception& e) {
    fail(std::string("Cannot enable acoustic echo cancellation: ") + e.what());
    throw;
  }
}

EchoCanceller::~EchoCanceller() {
  if (loadedModule_) server_->unloadModule(*loadedModule_);
}

}  // namespace audio
