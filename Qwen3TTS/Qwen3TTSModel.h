#pragma once
// The speech synthesiser as one object: the four networks, the resolved configuration, the text
// tokenizer, the checkpoint's speaker table and the per-model caches that synthesis uses.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioCommon/Download/DownloadOptions.h"
#include "AudioCommon/Qwen3Tokenizer.h"
#include "AudioCommon/SpeechModels.h"
#include "MLXCommon/CacheLimitCoordinator.h"
#include "Qwen3TTS/CodePredictor.h"
#include "Qwen3TTS/CodecTokens.h"
#include "Qwen3TTS/Qwen3TTSConfig.h"
#include "Qwen3TTS/ReferenceAudioCache.h"
#include "Qwen3TTS/Sampling.h"
#include "Qwen3TTS/SpeakerEncoder.h"
#include "Qwen3TTS/SpeechTokenizerDecoder.h"
#include "Qwen3TTS/SpeechTokenizerEncoder.h"
#include "Qwen3TTS/Talker.h"
#include "Tensor/NN/KVCache.h"
#include "Tensor/Transforms.h"

namespace qwen3tts {

// What a load does with the wired-memory limit.
struct Qwen3TTSWiredMemoryPolicy {
  enum class Kind { none, pin } kind = Kind::none;
  double fraction = 0;
  static Qwen3TTSWiredMemoryPolicy none() { return {}; }
  static Qwen3TTSWiredMemoryPolicy pin(double fraction) { return {Kind::pin, fraction}; }
  bool operator==(const Qwen3TTSWiredMemoryPolicy& o) const {
    return kind == o.kind && (kind == Kind::none || fraction == o.fraction);
  }
};

struct CodePredictorFrameCompileKey {
  bool greedy = false;
  int64_t topK = 0;
  auto operator<=>(const CodePredictorFrameCompileKey&) const = default;
};

// The talker's input for a whole prompt and what is fed after it.
struct PrefillEmbeddings {
  tensor::Array prefillEmbeds;       // [1, P, H]
  tensor::Array trailingTextHidden;  // [1, T, H], one row per generated frame
  tensor::Array ttsPadEmbed;         // [1, 1, H]
};

struct GeneratedCodes {
  tensor::Array allCodebooks;  // int32 [1, G, N] (float32 zeros [1, 16, 0] when nothing was generated)
  int64_t numFrames = 0;
};

class Qwen3TTSModel : public audio::SpeechGenerationModel, public audio::ModelMemoryManageable {
 public:
  using ProgressHandler = std::function<void(double fraction, const std::string& message)>;
  using CheckCancellation = std::function<void()>;  // returns or throws; empty means no checks

  static constexpr int64_t kSampleRate = 24000;
  static constexpr int64_t kSamplesPerFrame = 1920;
  static inline const std::string defaultInstruct = "Speak naturally.";
  static inline const std::string defaultModelId = "orvelle/Qwen3-TTS-12Hz-1.7B-Base-MLX-bf16";

  explicit Qwen3TTSModel(const Qwen3TTSConfig& config);

  // Validates both folders, resolves config.json (the given configuration as fallback), builds the
  // networks under a random state seeded 0, reads the speaker table and tokenizer, loads the
  // weights, warms up and, for pin, sets the wired limit. Progress at 0.05, 0.15, 0.35, 0.7, 0.9, 1.
  static std::shared_ptr<Qwen3TTSModel> fromLocal(const std::filesystem::path& modelDirectory,
                                                  const std::filesystem::path& tokenizerDirectory,
                                                  const std::optional<Qwen3TTSConfig>& configuration = std::nullopt,
                                                  Qwen3TTSWiredMemoryPolicy wiredMemoryPolicy = {},
                                                  const ProgressHandler& progressHandler = {});
  // Both repositories from the local cache or the model hub, then fromLocal.
  static std::shared_ptr<Qwen3TTSModel> fromPretrained(const std::string& modelId, const std::string& tokenizerModelId,
                                                       const std::optional<std::filesystem::path>& cacheDir,
                                                       const std::optional<std::filesystem::path>& tokenizerCacheDir,
                                                       bool offlineMode, Qwen3TTSWiredMemoryPolicy wiredMemoryPolicy,
                                                       const audio::DownloadOptions& downloadOptions = {},
                                                       const ProgressHandler& progressHandler = {});
  // The same with one optional folder for both, pinning 0.9, and a loaded codec encoder.
  static std::pair<std::shared_ptr<Qwen3TTSModel>, std::shared_ptr<SpeechTokenizerEncoder>> fromPretrainedWithEncoder(
      const std::string& modelId, const std::string& tokenizerModelId,
      const std::optional<std::filesystem::path>& cacheDir, bool offlineMode,
      const audio::DownloadOptions& downloadOptions = {}, const ProgressHandler& progressHandler = {});

  // The speaker table of config.json, absent without speakers; throws on a file or JSON error.
  static std::optional<SpeakerConfig> parseSpeakerConfig(const std::filesystem::path& configFile);

  std::vector<int32_t> buildCodecPrefix(int64_t languageId, std::optional<int64_t> speakerTokenId) const;
  // min(max(75, 6 × the largest token count), sampling.maxTokens).
  int64_t maxTokenCap(const std::vector<std::string>& texts, const audio::Qwen3Tokenizer& tokenizer,
                      const SamplingConfig& sampling) const;

  // ---- synthesis
  // Voice cloning in context: the reference transcript and codes come before the target text.
  std::vector<float> synthesizeWithVoiceCloneICL(const std::string& text, const std::vector<float>& referenceAudio,
                                                 int64_t referenceSampleRate, const std::string& referenceText,
                                                 const std::string& language, const SamplingConfig& sampling,
                                                 const SpeechTokenizerEncoder& codecEncoder, bool trimReference);
  PrefillEmbeddings buildICLPrefillEmbeddings(const tensor::Array& referenceCodes, const std::string& referenceText,
                                              const std::string& text, std::optional<int32_t> languageId,
                                              const tensor::Array& speakerEmbedding,
                                              const audio::Qwen3Tokenizer& tokenizer) const;
  std::vector<float> synthesize(const std::string& text, const std::string& language,
                                const std::optional<std::string>& speaker, const std::optional<std::string>& instruct,
                                const SamplingConfig& sampling, bool languageExplicit);
  std::vector<float> synthesizeCheckingCancellation(const std::string& text, const std::string& language,
                                                    const std::optional<std::string>& speaker,
                                                    const std::optional<std::string>& instruct,
                                                    const SamplingConfig& sampling, bool languageExplicit,
                                                    const CheckCancellation& check);
  std::vector<float> synthesizeWithVoiceClone(const std::string& text, const std::vector<float>& referenceAudio,
                                              int64_t referenceSampleRate, const std::string& language,
                                              const SamplingConfig& sampling);
  // Audio chunks as the talker produces them; the stream ends with an error on failure.
  std::shared_ptr<audio::AudioChunkStream> synthesizeStream(const std::string& text, const std::string& language,
                                                            const std::optional<std::string>& speaker,
                                                            const std::optional<std::string>& instruct,
                                                            const SamplingConfig& sampling,
                                                            const StreamingConfig& streaming, bool languageExplicit);
  std::vector<std::vector<float>> synthesizeBatch(const std::vector<std::string>& texts, const std::string& language,
                                                  const std::optional<std::string>& instruct,
                                                  const SamplingConfig& sampling, int64_t maxBatchSize);

  std::pair<std::optional<int64_t>, std::string> resolveSpeaker(const std::optional<std::string>& speaker,
                                                                const std::string& language,
                                                                bool languageExplicit) const;
  PrefillEmbeddings buildPrefillEmbeddings(const std::vector<int64_t>& textTokens,
                                           const std::vector<int32_t>& codecPrefixTokens,
                                           const std::optional<std::vector<int64_t>>& instructTokens,
                                           const tensor::Array& speakerEmbedding = tensor::Array()) const;
  std::vector<int64_t> prepareInstructTokens(const std::string& instruct, const audio::Qwen3Tokenizer& tokenizer) const;

  // ---- the talker loop and its steps
  GeneratedCodes generateWithCodePredictor(const PrefillEmbeddings& prefill, const SamplingConfig& sampling,
                                           const CheckCancellation& check = {});
  std::vector<int32_t> predictCodebooksForTimestep(const tensor::Array& hiddenState, int32_t firstCodebookToken,
                                                   const SamplingConfig& cpSampling);
  TalkerModel::Output executeTalkerStep(const tensor::Array& embeds, int64_t offset,
                                        std::vector<tensor::nn::KVCache>& cache);
  // The codec head at the prompt's last position alone, the only one a token is sampled from: the
  // prompt's own logits are never computed, so a prompt's length makes no product of its own.
  tensor::Array lastPromptLogits(const TalkerModel::Output& prompt) const;
  tensor::Array executeCPTransformerStep(const tensor::Array& hidden, std::vector<tensor::nn::KVCache>& cache);
  tensor::Array executeCompiledCodePredictorFrame(const tensor::Array& inputsEmbeds, const SamplingConfig& sampling);
  void setupCompilation();
  void warmUp();

  // ---- interfaces
  int64_t sampleRate() const override { return kSampleRate; }
  std::vector<float> generate(const std::string& text, const std::optional<std::string>& language) override;
  std::shared_ptr<audio::AudioChunkStream> generateStream(const std::string& text,
                                                          const std::optional<std::string>& language) override;
  bool isLoaded() const override { return _isLoaded; }
  void unload() override;
  int64_t memoryFootprint() const override;

  void setTokenizer(std::shared_ptr<audio::Qwen3Tokenizer> t) { tokenizer = std::move(t); }
  void clearReferenceAudioCache() { referenceAudioCache.clear(); }
  std::vector<std::string> availableSpeakers() const {
    return speakerConfig ? speakerConfig->availableSpeakers() : std::vector<std::string>{};
  }
  std::optional<std::string> speakerForLanguage(const std::string& language) const;

  mlxcommon::CacheLimitLease mlxCacheLimitLease;
  const Qwen3TTSConfig config;
  std::shared_ptr<TalkerModel> talker;
  std::shared_ptr<CodePredictorModel> codePredictor;
  std::shared_ptr<SpeechTokenizerDecoder> codecDecoder;
  std::shared_ptr<SpeakerEncoder> speakerEncoder;
  std::optional<SpeakerConfig> speakerConfig;
  std::optional<std::string> defaultSpeaker;
  StreamingConfig defaultStreamingConfig;
  bool _isLoaded = true;
  std::shared_ptr<audio::Qwen3Tokenizer> tokenizer;
  // The compiled steps read the cache bound by executeTalkerStep / executeCPTransformerStep, which
  // the steps extend in place.
  tensor::ArrayFunction compiledTalkerStep;     // [embeds, offset] → [logits, hidden]
  tensor::ArrayFunction compiledCPTransformer;  // [hidden] → [normed]
  std::map<CodePredictorFrameCompileKey, tensor::ArrayFunction> compiledCodePredictorFrames;
  ReferenceAudioCache referenceAudioCache;

 private:
  std::vector<float> decodeCodes(const tensor::Array& codes) const;
  void runStreamingGeneration(const std::string& text, const std::string& language,
                              const std::optional<std::string>& speaker, const std::optional<std::string>& instruct,
                              const SamplingConfig& sampling, const StreamingConfig& streaming, bool languageExplicit,
                              audio::AudioChunkStream& stream);
  std::vector<float> decodeChunk(const std::vector<std::vector<int32_t>>& codebooks, int64_t chunkStart,
                                 int64_t chunkEnd, int64_t decoderLeftContext) const;
  // The codec frames of one take, [group][frame], and whether the speech ended before the limit.
  struct TalkerTake {
    std::vector<std::vector<int32_t>> codebooks;
    bool endOfSpeech = false;
  };
  // One step of the talker loop as its sink is told it: step 0 for the prompt's frame, then one
  // per later step; at the end of speech the step adds no frame, and `last` marks the limit's step.
  struct TalkerStep {
    int64_t step = 0;
    bool endOfSpeech = false;
    bool last = false;
  };
  using FrameSink = std::function<void(const std::vector<std::vector<int32_t>>& codebooks, const TalkerStep& step)>;
  // The talker loop of whole and streamed output: up to `steps` codec frames (the talker's code and
  // the code predictor's), each handed to `sink` with the frames so far as it lands, until the end
  // of speech. `check` runs between the steps' parts; `name` starts the loop's log lines.
  TalkerTake runTalkerLoop(const PrefillEmbeddings& prefill, const SamplingConfig& sampling, int64_t steps,
                           const std::function<void()>& check, const char* name, const FrameSink& sink);
  std::vector<std::vector<float>> synthesizeBatchInternal(const std::vector<std::string>& texts, int32_t languageId,
                                                          const std::optional<std::vector<int64_t>>& instructTokens,
                                                          const audio::Qwen3Tokenizer& tokenizer,
                                                          const SamplingConfig& sampling);
  std::pair<std::vector<tensor::Array>, std::vector<int64_t>> generateBatchWithCodePredictor(
      const tensor::Array& batchPrefill, const tensor::Array& batchTrailing, const tensor::Array& ttsPadEmbed,
      const SamplingConfig& sampling, int64_t maxTokens);
  tensor::Array predictCodebooksForTimestepBatch(const tensor::Array& hiddenStates, const tensor::Array& firstTokens,
                                                 const SamplingConfig& cpSampling);

  std::vector<tensor::nn::KVCache>* boundTalkerCache_ = nullptr;
  std::vector<tensor::nn::KVCache>* boundCPCache_ = nullptr;
};

// The code-predictor sampling of every loop: the caller's temperature and topK, the rest fixed.
SamplingConfig codePredictorSampling(const SamplingConfig& sampling);
// An int32 [1, n] array of ids.
tensor::Array idArray(const std::vector<int64_t>& ids);
tensor::Array idArray32(const std::vector<int32_t>& ids);

}  // namespace qwen3tts
