#include "AudioCommon/LiveAudio/EchoCancellation.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <vector>

#include "Platform/Audio/SoundServer.h"

namespace audio {

using platform::audio::DeviceInfo;
using platform::audio::MonoStream;
using platform::audio::SoundServer;
using platform::audio::SoundServerError;

namespace {

// The devices of the modules loaded here are named "sv_echo_cancel_<client>_<n>_source" and
// "…_sink", <client> being the index of the connection that loaded it.
constexpr char kPrefix[] = "sv_echo_cancel_";

bool ours(const std::string& device) { return device.rfind(kPrefix, 0) == 0; }

// The connection that loaded one of ours; none when the name does not say.
std::optional<uint32_t> loader(const std::string& device) {
  const char* digits = device.c_str() + sizeof kPrefix - 1;
  char* end = nullptr;
  const unsigned long long index = std::strtoull(digits, &end, 10);
  if (end == digits || *end != '_' || index > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(index);
}

const DeviceInfo* ownedBy(const std::vector<DeviceInfo>& devices, uint32_t module) {
  for (const auto& device : devices)
    if (device.ownerModule == module && !device.isMonitor) return &device;
  return nullptr;
}

// A filter device works between the defaults when it is the default or filters it.
bool onDefault(const DeviceInfo& device, const std::string& wanted) {
  return device.name == wanted || device.masterDevice == wanted;
}

}  // namespace

bool EchoCanceller::adopt(SoundServer& server, uint32_t module) {
  const auto sources = server.sources();
  const auto sinks = server.sinks();
  const auto* source = ownedBy(sources, module);
  const auto* sink = ownedBy(sinks, module);
  source_ = source ? source->name : "";
  sink_ = sink ? sink->name : "";
  return !source_.empty() && !sink_.empty();
}

std::unique_ptr<EchoCanceller> EchoCanceller::acquire(const std::shared_ptr<SoundServer>& server) {
  std::unique_ptr<EchoCanceller> canceller(new EchoCanceller());
  canceller->server_ = server;
  // One of ours whose loading connection is gone was left by a run that was killed.
  auto sources = server->sources();
  auto sinks = server->sinks();
  std::optional<std::vector<uint32_t>> clients;  // asked for once a module of ours is found
  bool swept = false;
  for (const auto& module : server->modules()) {
    const auto* source = ownedBy(sources, module.index);
    if (module.name != "module-echo-cancel" || !source || !ours(source->name)) continue;
    if (!clients) clients = server->clients();
    const auto by = loader(source->name);
    if (by && std::find(clients->begin(), clients->end(), *by) == clients->end()) {
      server->unloadModule(module.index);
      swept = true;
    }
  }
  if (swept) {  // a default may have been one of its devices
    sources = server->sources();
    sinks = server->sinks();
  }
  const auto defaults = server->serverInfo();
  if (defaults.defaultSource.empty() || defaults.defaultSink.empty())
    throw SoundServerError("the sound server has no default input and output to cancel the echo between");
  // The user's, when it works between the defaults; ours are never shared, as each goes when its
  // capture stops.
  for (const auto& module : server->modules()) {
    if (module.name != "module-echo-cancel") continue;
    const auto* source = ownedBy(sources, module.index);
    const auto* sink = ownedBy(sinks, module.index);
    if (source && sink && !ours(source->name) && onDefault(*source, defaults.defaultSource) &&
        onDefault(*sink, defaults.defaultSink)) {
      canceller->source_ = source->name;
      canceller->sink_ = sink->name;
      return canceller;
    }
  }

  static std::atomic<unsigned> counter{0};
  const std::string name = kPrefix + std::to_string(server->clientIndex()) + "_" + std::to_string(counter++);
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

bool EchoCanceller::feeds(const MonoStream& capture) const { return capture.deviceName() == source_; }

EchoCanceller::~EchoCanceller() {
  if (loadedModule_) server_->unloadModule(*loadedModule_);
}

}  // namespace audio
