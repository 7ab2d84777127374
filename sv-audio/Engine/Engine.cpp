#include "sv-audio/Engine/Engine.h"

#include <cstdio>
#include <optional>
#include <string>

#include "Platform/Serving/EventChannel.h"
#include "Platform/Serving/MemoryFailure.h"
#include "Tensor/IO.h"
#include "Tensor/Memory.h"
#include "sv-audio/Engine/CancelFlag.h"
#include "sv-audio/Engine/EngineError.h"
#include "sv-audio/Engine/EngineLog.h"
#include "sv-audio/Engine/Events.h"

namespace svaudio {
namespace {

// What the log line of a failed request says, none when its code says it all (a cancel, a
// missing model without more to say, no audio); empty for a failure that is no exception.
std::optional<std::string> reasonOf(std::exception_ptr error, const std::string& code) {
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return std::nullopt;
  } catch (const EngineError& e) {
    // The engine's own errors: their text for "failed", else their detail when they have one.
    if (code == "failed") return std::string(e.what());
    if (!e.detail().empty()) return e.detail();
    return std::nullopt;
  } catch (const std::exception& e) {
    if (code != "failed") return std::nullopt;
    const auto memory = platform::serving::memoryFailureText(e);
    return memory ? *memory : std::string(e.what());
  } catch (...) {
    return std::string();
  }
}

bool isMappedFileChange(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const tensor::TensorError& e) {
    return e.kind() == tensor::TensorError::Kind::mappedFileChanged;
  } catch (...) {
    return false;
  }
}

std::string noEntry(const std::string& kind, const std::optional<std::string>& model) {
  return model ? "no \"" + kind + "\" entry of the family " + *model + " in the configuration"
               : "the configuration's \"" + kind + "\" list is empty";
}

}  // namespace

std::string Engine::codeOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return "cancelled";
  } catch (const EngineError& e) {
    return e.code();
  } catch (...) {
    return "failed";
  }
}

void Engine::noteFailure(const std::string& op, const std::string& code, std::exception_ptr error) {
  // What a request short of memory leaves in the array library's caches is given back first.
  if (platform::serving::isMemoryFailure(error)) tensor::memory::releaseCaches();
  try {
    if (const auto why = reasonOf(error, code))
      engineLog.error("request " + op + " failed" + (why->empty() ? "" : ": " + *why));
  } catch (...) {
    // No memory for the log line: the event still goes out.
  }
}

void Engine::handle(const Request& request) {
  cancelFlag().reset();
  const std::optional<std::string>& id = request.id;
  // A weight file that changed since the models over it were loaded: they are loaded again.
  if (tensor::io::mappedFilesChanged()) dropModels();
  const bool readsModels = request.op == "transcribe" || request.op == "speak" || request.op == "warm";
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
      throw EngineError::noAudio("unknown op \"" + request.op + "\"; it takes transcribe, speak, join, warm, unload, " +
                                 "cancel or quit");
    // A weight file cut short or written while the request read it leaves its result in doubt.
    if (readsModels) tensor::io::checkMappedFiles();
    if (!result.is_object()) result = nlohmann::json::object();
    result["event"] = "done";
    result["id"] = id.value_or("");
    emit(result);
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    // Whatever else a model that read zeros for its weights came to, the file is the failure; the
    // models over it go, for the next request to load them again.
    if (readsModels) {
      if (const auto change = tensor::io::changedMappedFile())
        error = std::make_exception_ptr(tensor::TensorError::mappedFileChanged(*change));
      if (isMappedFileChange(error)) dropModels();
    }
    const std::string code = codeOf(error);
    noteFailure(request.op, code, error);
    // The event goes out even when the request left no memory for it: the line then needs none.
    try {
      emit({{"event", "error"}, {"id", id.value_or("")}, {"code", code}});
    } catch (...) {
      // The codes are short words that need no escaping.
      char line[96];
      const int n = std::snprintf(line, sizeof line, R"({"code":"%s","event":"error"})", code.c_str());
      if (n > 0 && static_cast<size_t>(n) < sizeof line)
        platform::serving::EventChannel::shared().emitLine(std::string_view(line, static_cast<size_t>(n)));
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
  throw EngineError::missingModels("stt", noEntry("stt", model));
}

std::shared_ptr<Speaking> Engine::speakModel(const std::optional<std::string>& model) {
  for (const auto& entry : config_.tts) {
    if (model && entry.family != *model) continue;
    if (auto found = speaking_.find(entry.family); found != speaking_.end()) return found->second;
    auto loaded = loadSpeaking(entry, families_);
    speaking_[entry.family] = loaded;
    return loaded;
  }
  throw EngineError::missingModels("tts", noEntry("tts", model));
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

void Engine::dropModels() {
  hearing_.clear();
  speaking_.clear();
}

nlohmann::json Engine::unload(const Request& request) {
  if (request.what == std::optional<std::string>("stt"))
    hearing_.clear();
  else if (request.what == std::optional<std::string>("tts"))
    speaking_.clear();
  else
    engineLog.notice(std::string("unload: ") +
                     (request.what ? "\"what\" is \"" + *request.what + "\"" : "no \"what\"") +
                     "; it takes \"stt\" or \"tts\", and nothing was unloaded");
  return nlohmann::json::object();
}

}  // namespace svaudio
