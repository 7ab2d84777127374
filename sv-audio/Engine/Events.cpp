/*
 * Forwards events and the choice of sink to one shared channel, so a sink set here receives what
 * emit() sends.
 */
#include "sv-audio/Engine/Events.h"

#include "Platform/Serving/EventChannel.h"

namespace svaudio {

void emit(const nlohmann::json& event) { platform::serving::EventChannel::shared().emit(event); }

void setEventSink(std::function<void(const std::string&)> sink) {
  platform::serving::EventChannel::shared().setSink(std::move(sink));
}

}  // namespace svaudio
