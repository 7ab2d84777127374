// Streaming synthesis: the talker loop hands out decoded audio every few frames while it runs.
#include <chrono>

#include "AudioCommon/AudioLog.h"
#include "AudioCommon/AudioModelError.h"
#include "MLXProfiler/MLXProfiler.h"
#include "Qwen3TTS/LogFormat.h"
#include "Qwen3TTS/Qwen3TTSModel.h"
#include "Qwen3TTS/TTSError.h"
#include "Tensor/Ops.h"

namespace qwen3tts {

using tensor::Array;

namespace {

constexpr TokenRange kSuppressed{2048, 3072};
constexpr int64_t kMinDecodeWindow = 4;

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<audio::AudioChunkStream> Qwen3TTSModel::synthesizeStream(
    const std::string& text, const std::string& language, const std::optional<std::string>& speaker,
    const std::optional<std::string>& instruct, const SamplingConfig& sampling, const StreamingConfig& streaming,
    bool languageExplicit) {
  auto stream = std::make_shared<audio::AudioChunkStream>();
  auto self = std::static_pointer_cast<Qwen3TTSModel>(shared_from_this());
  // The stream joins its producer when dropped, so the raw pointer outlives the thread.
  audio::AudioChunkStream* raw = stream.get();
  stream->attach(std::thread([self, raw, text, language, speaker, instruct, sampling, streaming, languageExplicit] {
    try {
      self->runStreamingGeneration(text, language, speaker, instruct, sampling, streaming, languageExplicit, *raw);
      raw->finish();
    } catch (...) {
      raw->finish(std::current_exception());
    }
  }));
  return stream;
}

std::vector<float> Qwen3TTSModel::decodeChunk(const std::vector<std::vector<int32_t>>& codebooks, int64_t chunkStart,
                                              int64_t chunkEnd, int64_t decoderLeftContext) const {
  const int64_t contextStart = std::max<int64_t>(0, chunkStart - decoderLeftContext);
  const int64_t n = chunkEnd - contextStart;
  std::vector<Array> rows;
  for (const auto& book : codebooks)
    rows.push_back(
        Array::fromVector(std::vector<int32_t>(book.begin() + contextStart, book.begin() + chunkEnd), {1, n}));
  Array codes = tensor::stack(rows, 1);
  if (n < kMinDecodeWindow)
    codes = tensor::concatenate(
        {tensor::zeros({1, int64_t(codebooks.size()), kMinDecodeWindow - n}, tensor::int32), codes}, 2);
  const Array y = codecDecoder->executeDecoder(codes);
  const int64_t total = y.shape(1), keep = (chunkEnd - chunkStart) * kSamplesPerFrame;
  return tensor::reshape(tensor::sliceAxis(y, 1, std::max<int64_t>(0, total - keep), total), {-1}).toVector<float>();
}

void Qwen3TTSModel::runStreamingGeneration(const std::string& text, const std::string& language,
                                           const std::optional<std::string>& speaker,
                                           const std::optional<std::string>& instructArg,
                                           const SamplingConfig& sampling, const StreamingConfig& streaming,
                                           bool languageExplicit, audio::AudioChunkStream& stream) {
  auto check = [&] {
    if (stream.isCancelled()) throw audio::AudioModelError::cancelled();
  };
  check();
  if (!tokenizer) throw TTSError::tokenizerNotLoaded();
  const auto [speakerToken, resolvedLanguage] = resolveSpeaker(speaker, language, languageExplicit);
  std::optional<std::string> instruct = instructArg;
  if (!instruct && speakerConfig) instruct = defaultInstruct;
  const auto languageId = CodecTokens::languageId(resolvedLanguage);
  if (!languageId) throw TTSError::unknownLanguage(resolvedLanguage);
  const double start = wallSeconds();
  bool firstAudio = true;
  auto deliver = [&](std::vector<float> samples, int64_t frameIndex, bool isFinal) {
    if (firstAudio && !samples.empty()) {
      mlxprofiler::MLXProfiler::shared().setTTFT(wallSeconds() - start);
      firstAudio = false;
    }
    stream.yield(audio::AudioChunk{std::move(samples), kSampleRate, frameIndex, isFinal, wallSeconds() - start, {}});
  };
  const int64_t cap = maxTokenCap({text}, *tokenizer, sampling);
  std::vector<int64_t> textTokens{151644, 77091, 198};
  for (int64_t id : tokenizer->encode(text)) textTokens.push_back(id);
  textTokens.insert(textTokens.end(), {151645, 198, 151644, 77091, 198});
  std::optional<std::vector<int64_t>> instructTokens;
  if (instruct) instructTokens = prepareInstructTokens(*instruct, *tokenizer);
  const PrefillEmbeddings prefill =
      buildPrefillEmbeddings(textTokens, buildCodecPrefix(*languageId, speakerToken), instructTokens);
  tensor::eval(prefill.prefillEmbeds, prefill.trailingTextHidden, prefill.ttsPadEmbed);
  check();
  const int64_t P = prefill.prefillEmbeds.shape(1);
  std::vector<tensor::nn::KVCache> cache =
      tensor::nn::layerCaches(talker->layers.size(), P + std::max<int64_t>(cap, 1));
  const auto first = (*talker)(prefill.prefillEmbeds, positionArray(0), Array(), cache);
  check();
  std::vector<int32_t> history;
  int32_t token = Sampler::sampleToken(lastPromptLogits(first), sampling, history, kSuppressed, CodecTokens::codecEos);
  check();
  if (token == CodecTokens::codecEos) {
    deliver({}, 0, true);
    return;
  }
  const SamplingConfig cpSampling = codePredictorSampling(sampling);
  std::vector<std::vector<int32_t>> codebooks(static_cast<size_t>(config.codePredictor.numCodeGroups));
  history.push_back(token);
  codebooks[0].push_back(token);
  std::vector<int32_t> codes =
      predictCodebooksForTimestep(tensor::sliceAxis(first.hidden, 1, P - 1, P), token, cpSampling);
  for (size_t k = 0; k < codes.size(); ++k) codebooks[k + 1].push_back(codes[k]);
  check();

  int64_t delivered = 0, threshold = streaming.firstChunkFrames;
  bool finalDelivered = false;
  if (streaming.firstChunkFrames <= 1) {
    check();
    std::vector<float> samples = decodeChunk(codebooks, 0, 1, streaming.decoderLeftContext);
    check();
    deliver(std::move(samples), 0, false);
    delivered = 1;
    threshold = 1 + streaming.chunkFrames;
  }
  const int64_t T = prefill.trailingTextHidden.shape(1);
  int64_t trailing = 0;
  bool ended = false;
  for (int64_t s = 1; s < cap; ++s) {
    check();
    const Array textRow =
        trailing < T ? tensor::sliceAxis(prefill.trailingTextHidden, 1, trailing, trailing + 1) : prefill.ttsPadEmbed;
    if (trailing < T) ++trailing;
    const Array codec = talker->embedCodec(idArray32({token})) + codePredictor->batchEmbedAllGroups(codes);
    const Array input = tensor::astype(textRow + codec, prefill.prefillEmbeds.dtype());
    const auto step = executeTalkerStep(input, P + s - 1, cache);
    token = Sampler::sampleToken(step.logits, sampling, history, kSuppressed, CodecTokens::codecEos);
    const bool isEos = token == CodecTokens::codecEos;
    if (!isEos) {
      history.push_back(token);
      codebooks[0].push_back(token);
      codes = predictCodebooksForTimestep(step.hidden, token, cpSampling);
      for (size_t k = 0; k < codes.size(); ++k) codebooks[k + 1].push_back(codes[k]);
      check();
    }
    const int64_t count = int64_t(history.size());
    if ((isEos || count >= threshold || s == cap - 1) && delivered < count) {
      check();
      std::vector<float> samples = decodeChunk(codebooks, delivered, count, streaming.decoderLeftContext);
      check();
      const bool isFinal = isEos || s == cap - 1;
      deliver(std::move(samples), delivered, isFinal);
      threshold = count + streaming.chunkFrames;
      finalDelivered = isFinal;
      delivered = count;
    }
    if (isEos) {
      ended = true;
      break;
    }
    if (s % 50 == 0)
      audio::AudioLog::inference.debug("Streaming: " + std::to_string(count) + " tokens (~" +
                                       fixed(double(count) / 12.5, 1) + "s audio)");
  }
  const int64_t count = int64_t(history.size());
  if (!ended)
    audio::AudioLog::inference.info("Streaming stopped at its limit of " + std::to_string(cap) + " codec frames (~" +
                                    fixed(double(count) / 12.5, 1) + "s audio) before the end of speech");
  if (delivered < count) {
    check();
    deliver(decodeChunk(codebooks, delivered, count, streaming.decoderLeftContext), delivered, true);
  } else if (!finalDelivered) {
    check();
    deliver({}, delivered, true);
  }
}

}  // namespace qwen3tts
