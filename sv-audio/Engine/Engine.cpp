#include "sv-audio/Engine/Engine.h"

#include <string>

#include "AudioCommon/AudioLog.h"
#include "Platform/Serving/EventChannel.h"
#include "Platform/Serving/MemoryFailure.h"
#include "Tensor/Memory.h"
#include "sv-audio/Engine/CancelFlag.h"
#include "sv-audio/Engine/EngineError.h"
#include "sv-audio/Engine/Events.h"
#include "sv-audio/Engine/MediaError.h"

namespace svaudio {
namespace {

const audio::Logger engineLog{audio::AudioLog::channel, "com.cantoral", "Engine"};

}  // namespace

std::string Engine::codeOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return "cancelled";
  } catch (const EngineError& e) {
    return e.code();
  } catch (const MediaError& e) {
    return e.code();
  } catch (...) {
    return "failed";
  }
}

void Engine::noteFailure(const std::string& op, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // What a request short of memory leaves in the array library's caches is given back first.
    if (platform::serving::isMemoryFailure(e)) tensor::memory::releaseCaches();
    try {
      const auto memory = platform::serving::memoryFailureText(e);
      engineLog.error("request " + op + " failed: " + (memory ? *memory : std::string(e.what())));
    } catch (...) {
    }
  } catch (...) {
    try {
      engineLog.error("request " + op + " failed");
    } catch (...) {
    }
  }
}

void Engine::handle(const Request& request) {
  cancelFlag().reset();
  const std::optional<std::string>& id = request.id;
  try {
    nlohmann::json result;
    if (request.op == "transcribe")
      result = transcribe(request);
    else if (request.op == "speak")
      result = speak(request);
    else if (request.op == "join")
      result = join(request);
    else if (request.op == "warm")
      result = warm();
    else if (request.op == "unload")
      result = unload(request);
    else
      throw EngineError::noAudio();
    if (!result.is_object()) result = nlohmann::json::object();
    result["event"] = "done";
    result["id"] = id.value_or("");
    emit(result);
  } catch (...) {
    const std::string code = codeOf(std::current_exception());
    if (code == "failed") noteFailure(request.op, std::current_exception());
    // The event goes out even when the request left no memory for it: the line then needs none.
    try {
      emit({{"event", "error"}, {"id", id.value_or("")}, {"code", code}});
    } catch (...) {
      platform::serving::EventChannel::shared().emitLine(R"({"code":"failed","event":"error"})");
    }
  }
}

std::shared_ptr<Hearing> Engine::hearingFor(const EngineConfig::Model& entry) {
  if (auto found = hearing_.find(entry.family); found != hearing_.end()) return found->second;
  auto loaded = loadHearing(entry, families_);
  hearing_[entry.family] = loaded;
  return loaded;
}

std::shared_ptr<Hearing> Engine::hearModel(const std::optional<std::string>& model) {
  for (const auto& entry : config_.stt)
    if (!model || entry.family == *model) return hearingFor(entry);
  throw EngineError::missingModels("stt");
}

std::shared_ptr<Speaking> Engine::speakModel(const std::optional<std::string>& model) {
  for (const auto& entry : config_.tts) {
    if (model && entry.family != *model) continue;
    if (auto found = speaking_.find(entry.family); found != speaking_.end()) return found->second;
    auto loaded = loadSpeaking(entry, families_);
    speaking_[entry.family] = loaded;
    return loaded;
  }
  throw EngineError::missingModels("tts");
}

nlohmann::json Engine::warm() {
  for (const auto& entry : config_.stt) {
    // A later entry of a family already listed resolves to the first one.
    for (const auto& first : config_.stt)
      if (first.family == entry.family) {
        hearingFor(first);
        break;
      }
  }
  return {{"models", static_cast<int64_t>(config_.stt.size())}};
}

nlohmann::json Engine::unload(const Request& request) {
  if (request.what == std::optional<std::string>("stt"))
    hearing_.clear();
  else if (request.what == std::optional<std::string>("tts"))
    speaking_.clear();
  return nlohmann::json::object();
}

}  // namespace svaudio
