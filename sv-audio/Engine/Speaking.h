#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace svaudio {

// A reference voice: mono 24 kHz samples and their transcript.
struct ReferenceVoice {
  std::vector<float> audio;
  std::string text;
};

// Sampling settings of one synthesis.
struct SamplingConfig {
  float temperature = 0.9f;
  int topK = 50;
  float topP = 1.0f;
  float minP = 0.0f;
  float repetitionPenalty = 1.05f;
  int maxTokens = 4096;
  float eosLogitBias = 0.0f;
};

// One voice-cloned synthesis call.
struct SynthesisInput {
  std::string text;
  const std::vector<float>* referenceAudio = nullptr;
  int referenceSampleRate = 24000;
  std::string referenceText;
  std::string language;  // a name from languageNames()
  SamplingConfig sampling;
  bool trimReference = true;
};

// A loaded synthesiser, as the engine holds it. The speech request drives it through these
// three calls: the reference voice, the seed of the array library's global random generator
// (tensor::random::seed) before every take, and one voice-cloned synthesis per take.
class Speaking {
 public:
  virtual ~Speaking() = default;
  // The reference recording and transcript of a voice name (invalid names fall back). May throw.
  virtual ReferenceVoice ref(const std::string& name) = 0;
  // Seeds the generator that synthesize() draws from; called before every take.
  virtual void seed(uint64_t seed) = 0;
  // Mono samples at 24 kHz; empty when nothing was generated.
  virtual std::vector<float> synthesize(const SynthesisInput& input) = 0;
};

// Two-letter language codes and the names the synthesiser takes.
const std::map<std::string, std::string>& languageNames();

}  // namespace svaudio
