#pragma once
// Whisper over its compiled models: mel, encoder, optional context prefill and the text decoder
// with an external key/value cache. Audio of any length is transcribed in 30-s chunks whose texts
// are joined with single spaces; the language is the hint or the one detected on the first chunk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "AudioCommon/CoreML/MLModel.h"
#include "WhisperASR/WhisperByteLevelTokenizer.h"
#include "WhisperASR/WhisperGenerationConfig.h"

namespace whisper {

struct WhisperTranscription {
  std::string text;
  std::optional<std::string> language;
};

class WhisperCoreMLRuntime {
 public:
  static constexpr int64_t maxAudioSamples = 480000;
  static constexpr int64_t maxRepeatedWordRun = 2;
  // When the cache fills before the end token, decoding goes on in a fresh cache that starts with
  // this many of the last tokens, up to this many times per chunk.
  static constexpr int64_t continuationTokens = 32;
  static constexpr int continuationRounds = 8;

  // Throws AudioModelError (modelLoadFailed "Missing <name>", or the tokenizer's and the generation
  // configuration's failures) or the runtime's own load error.
  explicit WhisperCoreMLRuntime(const std::filesystem::path& modelFolder);
  virtual ~WhisperCoreMLRuntime() = default;

  WhisperTranscription transcribe(const std::vector<float>& audio, const std::optional<std::string>& languageHint);

  using ArrayPtr = std::shared_ptr<audio::ml::MLMultiArray>;
  // The decoder's cache and masks between steps.
  struct DecoderState {
    ArrayPtr inputIds, cacheLength, keyCache, valueCache, kvCacheUpdateMask, decoderKeyPaddingMask;
  };
  struct Decoded {
    std::vector<int64_t> tokens;
    bool cacheFull = false;  // stopped because the cache had no position left
  };

  DecoderState makeEmptyDecoderState() const;
  DecoderState makeDecoderState(int64_t languageToken, const ArrayPtr& encoderEmbeds) const;
  int64_t detectLanguageToken(const ArrayPtr& encoderEmbeds) const;
  // Greedy decoding from the no-timestamps token; `forced` tokens are fed first as they are
  // (continuing an earlier cache), and the stop rules see them with the new ones.
  Decoded decodeGreedy(const ArrayPtr& encoderEmbeds, DecoderState& state,
                       const std::vector<int64_t>& forced = {}) const;
  // The best id not skipped, or none.
  static std::optional<int64_t> argmax(const audio::ml::MLMultiArray& logits, int64_t vocabSize,
                                       const std::function<bool(int64_t)>& skip);
  bool shouldStopForRepeatedWords(const std::vector<int64_t>& tokens) const;
  static std::vector<std::string> normalizedWords(const std::string& text);

  const WhisperGenerationConfig& generationConfig() const { return generationConfig_; }
  const WhisperByteLevelTokenizer& tokenizer() const { return *tokenizer_; }
  int64_t cacheDim() const { return cacheDim_; }
  int64_t cacheLength() const { return cacheLength_; }
  int64_t vocabSize() const { return vocabSize_; }
  bool hasPrefill() const { return decoderPrefillModel_ != nullptr; }

 protected:
  virtual WhisperTranscription transcribeChunk(const std::vector<float>& audio, const std::optional<std::string>& hint);

 private:
  std::unique_ptr<audio::ml::MLFeatureProvider> predictDecoder(const ArrayPtr& embeds, const DecoderState& s) const;
  std::filesystem::path modelFolder_;
  std::shared_ptr<audio::ml::MLModel> melModel_, encoderModel_, decoderPrefillModel_, decoderModel_;
  std::optional<WhisperByteLevelTokenizer> tokenizer_;
  WhisperGenerationConfig generationConfig_;
  int64_t cacheDim_ = 5120, cacheLength_ = 224, vocabSize_ = 51866;
};

}  // namespace whisper
