// Streaming synthesis: the talker loop hands out decoded audio every few frames while it runs.
#include <chrono>

#include "AudioCommon/AudioModelError.h"
#include "MLXProfiler/MLXProfiler.h"
#include "Qwen3TTS/Qwen3TTSModel.h"
#include "Qwen3TTS/TTSError.h"
#include "Tensor/Ops.h"

namespace qwen3tts {

using tensor::Array;

namespace {

// Runs one synthesis on its own thread and passes the audio to the caller through a chunk stream.
// The worker turns the text into prompt embeddings and starts the talker loop, whose sink decodes
// the frames gathered since the last chunk along with some earlier ones as context. The count of
// delivered frames ties the sink to the code after the loop, which sends what is left or an empty
// final chunk. Cancellation is raised as an exception that unwinds to the thread body, which ends
// the stream with it.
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
  // The model must already be owned by a shared_ptr. The copy held by the thread keeps it alive
  // until generation ends, even if the caller lets go of it.
  auto self = std::static_pointer_cast<Qwen3TTSModel>(shared_from_this());
  // The stream joins its producer when dropped, so the raw pointer outlives the thread.
  audio::AudioChunkStream* raw = stream.get();
  stream->attach(std::thread([self, raw, text, language, speaker, instruct, sampling, streaming, languageExplicit] {
    try {
      self->runStreamingGeneration(text, language, speaker, instruct, sampling, streaming, languageExplicit, *raw);
      raw->finish();
    } catch (...) {
      // An exception leaving a thread's function would terminate the process, so it is handed to
      // the stream as its ending.
      raw->finish(std::current_exception());
    }
  }));
  return stream;
}

std::vector<float> Qwen3TTSModel::decodeChunk(const std::vector<std::vector<int32_t>>& codebooks, int64_t chunkStart,
                                              int64_t chunkEnd, int64_t decoderLeftContext) const {
  // The earlier frames only give the decoder context, and their audio is cut off again below. With
  // chunkStart 15, chunkEnd 27 and a context of 10, frames 5 to 26 are decoded, n is 22, and the
  // last 12 × 1920 = 23040 samples are kept.
  const int64_t contextStart = std::max<int64_t>(0, chunkStart - decoderLeftContext);
  const int64_t n = chunkEnd - contextStart;
  std::vector<Array> rows;
  for (const auto& book : codebooks)
    rows.push_back(
        Array::fromVector(std::vector<int32_t>(book.begin() + contextStart, book.begin() + chunkEnd), {1, n}));
  Array codes = tensor::stack(rows, 1);
  // Short windows are filled with zero codes on the left, so the wanted frames stay at the end,
  // where the slice below takes them: 3 frames get one zero frame in front.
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
  // Plain synthesis falls back to English here, while a stream ends with an error.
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
  // The cap counts frames of 0.08 s: a text of 5 tokens gets 75 frames, or 6 s, unless
  // sampling.maxTokens is lower.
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
  // A chunk goes out once `threshold` frames are in (the first after firstChunkFrames, each next
  // after chunkFrames more), at the end of speech, and at the limit's last step.
  int64_t delivered = 0, threshold = streaming.firstChunkFrames;
  bool finalDelivered = false;
  const auto sink = [&](const std::vector<std::vector<int32_t>>& codebooks, const TalkerStep& step) {
    const int64_t count = int64_t(codebooks[0].size());
    // The end of speech adds no frame, so if every frame is already out this returns early and the
    // final mark is left to the code after the loop.
    if (!(step.endOfSpeech || count >= threshold || step.last) || delivered >= count) return;
    check();
    std::vector<float> samples = decodeChunk(codebooks, delivered, count, streaming.decoderLeftContext);
    check();
    const bool isFinal = step.endOfSpeech || step.last;
    deliver(std::move(samples), delivered, isFinal);
    // The next threshold counts from the frames just sent: with firstChunkFrames 3 and chunkFrames
    // 12, chunks fall due at 3, 15 and 27 frames.
    threshold = count + streaming.chunkFrames;
    finalDelivered = isFinal;
    delivered = count;
  };
  const TalkerTake take = runTalkerLoop(prefill, sampling, cap, check, "Streaming", sink);
  const int64_t count = int64_t(take.codebooks[0].size());
  if (delivered < count) {
    check();
    deliver(decodeChunk(take.codebooks, delivered, count, streaming.decoderLeftContext), delivered, true);
  } else if (!finalDelivered) {
    // Speech that ends before its first frame is told at once.
    if (count > 0) check();
    deliver({}, delivered, true);
  }
}

}  // namespace qwen3tts
