#pragma once

#include <filesystem>
#include <memory>

#include "Qwen3TTS/Qwen3TTSModel.h"
#include "Qwen3TTS/SpeechTokenizerEncoder.h"
#include "sv-audio/Engine/ReferenceVoices.h"
#include "sv-audio/Engine/Speaking.h"

namespace svaudio {

// The speech synthesiser of a "qwen3-tts" folder: the model from its "talker" and "tokenizer"
// sub-folders, the codec encoder from "tokenizer", the reference voices from "voices".
class Qwen3Speaking : public Speaking {
 public:
  // Throws the model's loading errors.
  explicit Qwen3Speaking(const std::filesystem::path& dir);
  static std::shared_ptr<Speaking> load(const std::filesystem::path& dir) {
    return std::make_shared<Qwen3Speaking>(dir);
  }

  ReferenceVoice ref(const std::string& name) override { return voices_.ref(name); }
  void seed(uint64_t seed) override;
  std::vector<float> synthesize(const SynthesisInput& input) override;

  const std::shared_ptr<qwen3tts::Qwen3TTSModel>& model() const { return model_; }
  const std::shared_ptr<qwen3tts::SpeechTokenizerEncoder>& codec() const { return codec_; }

 private:
  std::shared_ptr<qwen3tts::Qwen3TTSModel> model_;
  std::shared_ptr<qwen3tts::SpeechTokenizerEncoder> codec_;
  ReferenceVoices voices_;
};

}  // namespace svaudio
