/*
 * Speaks text in a cloned voice: construction loads the model and then a codec encoder, and
 * synthesize() hands that encoder to the model with the reference recording and its transcript.
 * Seeding goes to the tensor library, not to the model object.
 */
#include "sv-audio/Engine/Qwen3Speaking.h"

#include "Qwen3TTS/CodecConfiguration.h"
#include "Qwen3TTS/TTSWeightLoader.h"
#include "Tensor/Random.h"

namespace svaudio {

// The codec's configuration is resolved from model_->config, so model_ must stay declared before
// codec_.
Qwen3Speaking::Qwen3Speaking(const std::filesystem::path& dir)
    : model_(qwen3tts::Qwen3TTSModel::fromLocal(dir / "talker", dir / "tokenizer", std::nullopt,
                                                qwen3tts::Qwen3TTSWiredMemoryPolicy::none())),
      codec_(std::make_shared<qwen3tts::SpeechTokenizerEncoder>(
          qwen3tts::CodecConfiguration::resolve(dir / "tokenizer", {model_->config.speechTokenizerDecoder, {}})
              .encoder)),
      voices_(dir / "voices") {
  // The encoder was built from its configuration alone; its weights are filled in here, before any
  // synthesis uses it.
  qwen3tts::TTSWeightLoader::loadSpeechTokenizerEncoderWeights(*codec_, dir / "tokenizer");
}

void Qwen3Speaking::seed(uint64_t seed) { tensor::random::seed(seed); }

std::vector<float> Qwen3Speaking::synthesize(const SynthesisInput& input) {
  // Passed in place of the recording when the input has no reference audio.
  static const std::vector<float> none;
  const SamplingConfig& s = input.sampling;
  const qwen3tts::SamplingConfig sampling(s.temperature, s.topK, s.topP, s.repetitionPenalty, s.maxTokens,
                                          s.eosLogitBias);
  return model_->synthesizeWithVoiceCloneICL(input.text, input.referenceAudio ? *input.referenceAudio : none,
                                             input.referenceSampleRate, input.referenceText, input.language, sampling,
                                             *codec_, input.trimReference);
}

}  // namespace svaudio
