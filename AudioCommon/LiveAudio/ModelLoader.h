#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "AudioCommon/SpeechModels.h"

namespace audio {

// What one model routine gave, filed under every interface the object implements.
struct LoadedModel {
  std::shared_ptr<StreamingVADProvider> vad;
  std::shared_ptr<SpeechRecognitionModel> stt;
  std::shared_ptr<SpeechGenerationModel> tts;

  template <typename T>
  static LoadedModel of(const std::shared_ptr<T>& model) {
    LoadedModel out;
    if constexpr (std::is_base_of_v<StreamingVADProvider, T>) out.vad = model;
    if constexpr (std::is_base_of_v<SpeechRecognitionModel, T>) out.stt = model;
    if constexpr (std::is_base_of_v<SpeechGenerationModel, T>) out.tts = model;
    return out;
  }
};

using ModelProgress = std::function<void(double fraction, const std::string& message)>;

// One model of a voice application: its name, its share of the progress, its group (0: loaded
// concurrently with the other group-0 models; else one after another after them) and the
// caller's loading routine.
class ModelSpec {
 public:
  using Loader = std::function<LoadedModel(const ModelProgress&)>;

  template <typename Routine>
  static ModelSpec vad(Routine routine) {
    return ModelSpec("VAD", 1, 0, wrap(std::move(routine)));
  }
  template <typename Routine>
  static ModelSpec stt(Routine routine) {
    return ModelSpec("ASR", 15, 0, wrap(std::move(routine)));
  }
  template <typename Routine>
  static ModelSpec tts(Routine routine) {
    return ModelSpec("TTS", 20, 1, wrap(std::move(routine)));
  }

  const std::string& name() const { return name_; }
  double weight() const { return weight_; }
  int group() const { return group_; }
  const Loader& loader() const { return loader_; }

 private:
  ModelSpec(std::string name, double weight, int group, Loader loader)
      : name_(std::move(name)), weight_(weight), group_(group), loader_(std::move(loader)) {}
  template <typename Routine>
  static Loader wrap(Routine routine) {
    return [routine = std::move(routine)](const ModelProgress& progress) { return LoadedModel::of(routine(progress)); };
  }

  std::string name_;
  double weight_;
  int group_;
  Loader loader_;
};

struct ModelSet {
  std::shared_ptr<StreamingVADProvider> vad;
  std::shared_ptr<SpeechRecognitionModel> stt;
  std::shared_ptr<SpeechGenerationModel> tts;
};

// Loads the models of a voice application in one call, the group-0 ones on threads of their own
// at once, reporting one progress fraction weighted by each model's share. The callback may be
// called from several threads at once. The first failure ends the call with that error (running
// loads are waited for).
struct ModelLoader {
  static ModelSet load(const std::vector<ModelSpec>& specs, const ModelProgress& onProgress);
};

// The roles of a voice pipeline's conversation.
enum class MessageRole { system = 0, user = 1, assistant = 2, tool = 3 };
std::optional<MessageRole> messageRoleFromRaw(int raw);

// A tool a voice pipeline's language model may call; `cooldown` in seconds between calls.
struct PipelineTool {
  PipelineTool(std::string name, std::string description, int cooldown, std::function<std::string(std::string)> handler)
      : name(std::move(name)), description(std::move(description)), handler(std::move(handler)), cooldown(cooldown) {}
  const std::string name;
  const std::string description;
  const std::function<std::string(std::string)> handler;
  const int cooldown;
};

// The language model of a voice pipeline: answers a turn, and can be told to forget.
class PipelineLLM {
 public:
  virtual ~PipelineLLM() = default;
  virtual std::string respond(const std::vector<std::pair<MessageRole, std::string>>& messages,
                              const std::vector<PipelineTool>& tools) = 0;
  virtual void reset() = 0;
};

}  // namespace audio
