// Voice cloning in context: the reference transcript and the reference's codec frames come before
// the target text, so the talker continues in the reference voice.
#include <chrono>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioLog.h"
#include "MLXProfiler/MLXProfiler.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Qwen3TTS/LogFormat.h"
#include "Qwen3TTS/Qwen3TTSModel.h"
#include "Qwen3TTS/TTSError.h"
#include "Tensor/Ops.h"

namespace qwen3tts {

using tensor::Array;

namespace {

// Reads a monotonic clock, so only differences between two calls mean anything, and a change of
// the system time cannot distort them.
double seconds() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

// Builds the prompt as role tokens, then a control prefix holding the speaker embedding, then text
// and codec embeddings added position by position. The last part is U = 1 + R long whichever side
// is longer, so the prompt has 10 + R positions with a language id and 9 + R without. Text that
// does not fit is returned as the trailing part.
PrefillEmbeddings Qwen3TTSModel::buildICLPrefillEmbeddings(const Array& referenceCodes,
                                                           const std::string& referenceText, const std::string& text,
                                                           std::optional<int32_t> languageId,
                                                           const Array& speakerEmbedding,
                                                           const audio::Qwen3Tokenizer& tok) const {
  const int64_t H = config.talker.hiddenSize, G = config.codePredictor.numCodeGroups;
  auto& profiler = mlxprofiler::MLXProfiler::shared();
  profiler.startTokenization();
  // Transcript and target are encoded separately and joined with no separator, so they read as one
  // text. The transcript must come first, because the reference frames lie at the start of the
  // codec side.
  std::vector<int64_t> ids = tok.encode(referenceText);
  for (int64_t id : tok.encode(text)) ids.push_back(id);
  profiler.endTokenization(int64_t(ids.size()));
  const Array pad = talker->embedText(idArray32({CodecTokens::ttsPad}));
  // With no ids at all, a zero-length array keeps the concatenation valid; the end token is still
  // appended, so V is at least 1.
  Array textSide =
      tensor::concatenate({ids.empty() ? tensor::zeros({1, 0, H}, pad.dtype()) : talker->embedText(idArray(ids)),
                           talker->embedText(idArray32({CodecTokens::ttsEos}))},
                          1);
  const int64_t V = textSide.shape(1);

  // Codec side: codecBos, then every reference frame as the sum of its 16 code embeddings.
  const int64_t R = referenceCodes.shape(2);
  const Array codes = tensor::astype(referenceCodes, tensor::int32);
  // Group 0 is looked up in the talker's own table; groups 1 and up use the code predictor's
  // tables, which are numbered from 0, hence g - 1 below.
  Array frames = talker->embedCodec(tensor::take(codes, 0, 1));  // [1, R, H]
  for (int64_t g = 1; g < G; ++g)
    frames = frames + tensor::astype(codePredictor->embedCodecGroup(tensor::take(codes, g, 1), g - 1), frames.dtype());
  const Array codecSide = tensor::concatenate({talker->embedCodec(idArray32({CodecTokens::codecBos})), frames}, 1);
  const int64_t U = 1 + R;

  // The sum needs equal lengths. With R = 50 and V = 80, U is 51: 51 text positions go into the
  // prompt and 29 are left as trailing text.
  Array combined, trailing;
  if (U < V) {
    combined = tensor::sliceAxis(textSide, 1, 0, U) + codecSide;
    trailing = tensor::sliceAxis(textSide, 1, U, V);
  } else {
    // Text shorter than the codec side is filled up with pad embeddings; at equal length nothing
    // is added. Trailing is then a single pad, so it is never empty.
    if (U > V) textSide = tensor::concatenate({textSide, tensor::broadcastTo(pad, {1, U - V, H})}, 1);
    combined = textSide + codecSide;
    trailing = pad;
  }

  std::vector<int32_t> prefixIds;
  int64_t split;
  // Both splits put the speaker embedding right after codecThinkEos and before codecPad. The list
  // without a language is one id shorter, so its split is 3 rather than 4.
  if (languageId) {
    prefixIds = {CodecTokens::codecThink,    CodecTokens::codecThinkBos, *languageId,
                 CodecTokens::codecThinkEos, CodecTokens::codecPad,      CodecTokens::codecBos};
    split = 4;
  } else {
    prefixIds = {CodecTokens::codecNothink, CodecTokens::codecThinkBos, CodecTokens::codecThinkEos,
                 CodecTokens::codecPad, CodecTokens::codecBos};
    split = 3;
  }
  Array prefix = talker->embedCodec(idArray32(prefixIds));
  const Array speaker = tensor::astype(tensor::reshape(speakerEmbedding, {1, 1, H}), prefix.dtype());
  prefix = tensor::concatenate(
      {tensor::sliceAxis(prefix, 1, 0, split), speaker, tensor::sliceAxis(prefix, 1, split, prefix.shape(1))}, 1);
  const int64_t m = prefix.shape(1);
  // The prefix loses its last position, codecBos, because codecSide already opens with one. With a
  // language m is 7, so five pads and ttsBos cover six positions, and ttsBos lands on codecPad.
  const Array prefixText = tensor::concatenate(
      {tensor::broadcastTo(pad, {1, m - 2, H}), talker->embedText(idArray32({CodecTokens::ttsBos}))}, 1);
  const Array prefixPart = prefixText + tensor::sliceAxis(prefix, 1, 0, m - 1);
  // These three text tokens stand alone at the front, with no codec embedding added to them.
  const Array role = talker->embedText(idArray({151644, 77091, 198}));
  return {tensor::concatenate({role, prefixPart, combined}, 1), trailing, pad};
}

// Fetches or computes the reference codes and speaker embedding, builds the prompt, generates
// codec frames and decodes them to samples at kSampleRate. Returns an empty vector when no frame
// is generated, and throws when the tokenizer is not loaded.
std::vector<float> Qwen3TTSModel::synthesizeWithVoiceCloneICL(
    const std::string& text, const std::vector<float>& referenceAudio, int64_t referenceSampleRate,
    const std::string& referenceText, const std::string& language, const SamplingConfig& sampling,
    const SpeechTokenizerEncoder& codecEncoder, bool trimReference) {
  const auto& log = audio::AudioLog::inference;
  if (!tokenizer) throw TTSError::tokenizerNotLoaded();
  const std::string lower = platform::text::lowercased(language);
  std::optional<int32_t> languageId;
  // An empty language or "auto" leaves languageId unset, which selects the shorter prefix in the
  // prompt.
  if (!lower.empty() && lower != "auto") {
    languageId = CodecTokens::languageId(lower);
    if (!languageId) {
      log.error("Unknown language '" + audio::AudioLog::privateValue(language) + "', falling back to auto");
      // The repeated call goes only one level deep, since "auto" skips the lookup that failed
      // here.
      return synthesizeWithVoiceCloneICL(text, referenceAudio, referenceSampleRate, referenceText, "auto", sampling,
                                         codecEncoder, trimReference);
    }
  }
  const double t0 = seconds();

  Array referenceCodes;
  // An entry may hold only one of its two results, so a hit counts only if the codes are present.
  // The key is the audio as passed in, before resampling, so a hit saves the resampling too.
  if (auto hit = referenceAudioCache.entry(referenceAudio, referenceSampleRate); hit && hit->codecRefCodes) {
    referenceCodes = *hit->codecRefCodes;
    log.debug("ICL: codec tokens cache hit (" + std::to_string(referenceCodes.shape(2)) + " frames)");
  } else {
    const std::vector<float> at24k =
        referenceSampleRate == kSampleRate
            ? referenceAudio
            : audio::AudioFileLoader::resample(referenceAudio, referenceSampleRate, kSampleRate,
                                               audio::ResampleQuality::standard);
    referenceCodes = tensor::astype(codecEncoder.encode(at24k), tensor::int32);
    // Evaluated before it is stored, so the cache keeps finished values rather than a pending
    // computation.
    referenceCodes.eval();
    referenceAudioCache.storeCodecRefCodes(referenceCodes, referenceAudio, referenceSampleRate);
    log.debug("ICL: encoded " + std::to_string(at24k.size()) + " samples → " + std::to_string(referenceCodes.shape(2)) +
              " codec frames");
  }
  Array speakerEmbedding;
  if (auto hit = referenceAudioCache.entry(referenceAudio, referenceSampleRate); hit && hit->speakerEmbed) {
    speakerEmbedding = *hit->speakerEmbed;
  } else {
    // The encoder gets the recording at its own rate, because SpeakerMel does its own resampling.
    speakerEmbedding = (*speakerEncoder)(SpeakerMel::compute(referenceAudio, referenceSampleRate));
    speakerEmbedding.eval();
    referenceAudioCache.storeSpeakerEmbed(speakerEmbedding, referenceAudio, referenceSampleRate);
  }
  const PrefillEmbeddings prefill =
      buildICLPrefillEmbeddings(referenceCodes, referenceText, text, languageId, speakerEmbedding, *tokenizer);
  // Forces the pending work now, so that its cost is counted as encoding and not as generation.
  tensor::eval(prefill.prefillEmbeds, prefill.trailingTextHidden, prefill.ttsPadEmbed);
  const double t1 = seconds();

  SamplingConfig adjusted = sampling;
  // When drawing at random, the penalty is raised to at least 1.5: the default 1.05 becomes 1.5,
  // while 1.8 stays. Greedy decoding keeps the caller's value.
  if (adjusted.temperature > 0 && adjusted.repetitionPenalty < 1.5f) adjusted.repetitionPenalty = 1.5f;
  const int64_t n = int64_t(tokenizer->encode(text).size());
  // The limit grows with the target text alone, not the transcript: 5 tokens give 8 * 12 = 96
  // frames and 40 give 320, unless the caller's maxTokens is lower.
  adjusted.maxTokens = std::min<int64_t>(8 * std::max<int64_t>(12, n), adjusted.maxTokens);
  auto& profiler = mlxprofiler::MLXProfiler::shared();
  profiler.startSemanticGen();
  const GeneratedCodes generated = generateWithCodePredictor(prefill, adjusted, [] {});
  generated.allCodebooks.eval();
  const double t2 = seconds();
  const int64_t N = generated.numFrames;
  profiler.endSemanticGen(N);
  // Leaves after the profiler span is closed and before decoding, so the code below can divide by
  // N.
  if (N < 1) {
    // An empty take is the caller's to judge, as a cut one is.
    log.info("ICL generation produced no tokens");
    return {};
  }
  const int64_t R = referenceCodes.shape(2);
  // Decoding the reference frames ahead of the new ones gives the decoder earlier sound to
  // continue from; their share is cut off again below.
  const Array codes =
      trimReference ? tensor::concatenate({referenceCodes, generated.allCodebooks}, 2) : generated.allCodebooks;
  const int64_t F = codes.shape(2);
  log.debug("ICL: decoding " + std::to_string(N) + " target frames (+ " + std::to_string(trimReference ? R : 0) +
            " ref ctx) → " + std::to_string(F) + " frames");
  profiler.startCodecDecode();
  std::vector<float> samples = decodeCodes(codes);
  profiler.endCodecDecode();
  const double t3 = seconds();
  if (trimReference && F >= 1) {
    const int64_t S = int64_t(samples.size());
    // The cut is proportional to the frame counts: with R = 50, F = 200 and S = 384000 it is 96000
    // samples, rounded down.
    const int64_t cut = S * R / F;
    // A cut of zero has nothing to remove, and one as long as the output would leave nothing, so
    // both are skipped.
    if (cut >= 1 && cut < S) samples.erase(samples.begin(), samples.begin() + cut);
    log.debug("ICL: cut " + std::to_string(cut) + " reference samples (~" + fixed(double(cut) / kSampleRate, 2) +
              "s, " + std::to_string(R) + "/" + std::to_string(F) + " frames) from output start");
  }
  // Measured after the cut, so the real-time factor refers to the audio actually returned.
  const double audioSeconds = double(samples.size()) / kSampleRate;
  profiler.setAudioDuration(audioSeconds);
  log.info("ICL timing: encode=" + fixed(t1 - t0, 3) + "s | generate=" + fixed(t2 - t1, 3) + "s (" + std::to_string(N) +
           " steps, " + fixed((t2 - t1) / double(N) * 1000, 0) + "ms/step) | decode=" + fixed(t3 - t2, 3) +
           "s | total=" + fixed(t3 - t0, 3) + "s | audio=" + fixed(audioSeconds, 2) +
           "s | RTF=" + fixed((t3 - t0) / std::max(audioSeconds, 0.001), 2));
  return samples;
}

}  // namespace qwen3tts
