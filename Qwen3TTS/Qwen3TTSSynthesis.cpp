// Plain synthesis, voice cloning by speaker embedding, and the prompt layout they share with the
// streaming and batch paths.
#include <chrono>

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

// Turns a text into one finished run of samples. The text is tokenized into a fixed layout,
// embedded together with a codec prefix, run through the talker and code predictor to get codec
// frames, and decoded in one call after the last frame. The voice comes either from a speaker
// token in the codec prefix or from an embedding of reference audio placed among the prefix rows,
// which the model's cache keeps for later calls. The tokenizer has to be set first. Each stage is
// evaluated before the clock is read, so the logged times belong to their own stage.
double seconds() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The chat layout around the text to speak; its tokenization is timed for the profiler.
std::vector<int64_t> promptTokens(const audio::Qwen3Tokenizer& tok, const std::string& text) {
  auto& profiler = mlxprofiler::MLXProfiler::shared();
  profiler.startTokenization();
  const std::vector<int64_t> ids = tok.encode(text);
  profiler.endTokenization(int64_t(ids.size()));
  // Three ids come before the text and five after it, and buildPrefillEmbeddings cuts the prompt
  // at exactly these positions. A text of 5 ids gives 13 in all, with the text at 3 to 7. The
  // streaming path builds the same layout itself, so a change here has to be made there and in the
  // slicing too.
  std::vector<int64_t> tokens{151644, 77091, 198};
  tokens.insert(tokens.end(), ids.begin(), ids.end());
  tokens.insert(tokens.end(), {151645, 198, 151644, 77091, 198});
  return tokens;
}

std::string shapeText(const Array& a) {
  std::string s = "[";
  for (int i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
  return s + "]";
}

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) s += (i ? ", " : "") + names[i];
  return s;
}

}  // namespace

// The result is embedded whole at the very front of the prompt and is not sliced by position, so
// unlike the text layout its framing ids can vary in number.
std::vector<int64_t> Qwen3TTSModel::prepareInstructTokens(const std::string& instruct,
                                                          const audio::Qwen3Tokenizer& tok) const {
  std::vector<int64_t> ids{151644, 872, 198};
  for (int64_t id : tok.encode(instruct)) ids.push_back(id);
  ids.insert(ids.end(), {151645, 198});
  return ids;
}

// Returns the speaker's token and the language to speak. A name that cannot be resolved is logged,
// not thrown, and synthesis goes on without a speaker token in the language that was asked for.
std::pair<std::optional<int64_t>, std::string> Qwen3TTSModel::resolveSpeaker(const std::optional<std::string>& speaker,
                                                                             const std::string& language,
                                                                             bool languageExplicit) const {
  const auto& log = audio::AudioLog::inference;
  if (!speaker) return {std::nullopt, language};
  if (!speakerConfig) {
    log.error("Speaker '" + audio::AudioLog::privateValue(*speaker) +
              "' requested but model has no speaker support. Use the CustomVoice model variant for speaker selection");
    return {std::nullopt, language};
  }
  // The table is searched with the lowercased name, so callers may use any case, but the keys
  // themselves have to be in lower case to be found.
  const std::string name = platform::text::lowercased(*speaker);
  const auto found = speakerConfig->speakerIds.find(name);
  if (found == speakerConfig->speakerIds.end()) {
    log.error("Unknown speaker '" + audio::AudioLog::privateValue(*speaker) +
              "'. Available speakers: " + joined(availableSpeakers()));
    return {std::nullopt, language};
  }
  // A speaker's dialect replaces the language only if the caller did not choose one explicitly.
  if (!languageExplicit)
    if (auto dialect = speakerConfig->speakerDialects.find(name); dialect != speakerConfig->speakerDialects.end())
      return {found->second, dialect->second};
  return {found->second, language};
}

// Lays the prompt out as the optional instruct rows, three role rows, P - 1 rows that add
// text-side and codec embeddings, and one row that adds the first text token to the last codec
// row. The rest of the text is returned as trailing rows, to be fed during generation.
PrefillEmbeddings Qwen3TTSModel::buildPrefillEmbeddings(const std::vector<int64_t>& textTokens,
                                                        const std::vector<int32_t>& codecPrefixTokens,
                                                        const std::optional<std::vector<int64_t>>& instructTokens,
                                                        const Array& speakerEmbedding) const {
  const int64_t H = config.talker.hiddenSize;
  const Array E = talker->embedText(idArray(textTokens));
  const int64_t T = E.shape(1);
  Array C = talker->embedCodec(idArray32(codecPrefixTokens));
  // The speaker embedding must hold exactly H values. It becomes a row of its own after the first
  // four codec rows, so a prefix of 6 ids gives P = 7. A null array leaves the prefix as it is.
  if (!speakerEmbedding.isNull()) {
    const Array speaker = tensor::astype(tensor::reshape(speakerEmbedding, {1, 1, H}), C.dtype());
    C = tensor::concatenate({tensor::sliceAxis(C, 1, 0, 4), speaker, tensor::sliceAxis(C, 1, 4, C.shape(1))}, 1);
  }
  const int64_t P = C.shape(1);
  const Array pad = talker->embedText(idArray32({CodecTokens::ttsPad}));
  const Array bos = talker->embedText(idArray32({CodecTokens::ttsBos}));
  const Array eos = talker->embedText(idArray32({CodecTokens::ttsEos}));
  // The text side is padding that ends in one bos row, matched to all codec rows but the last.
  // With P = 7 that is 5 pads and the bos, added to codec rows 0 to 5, while row 6 waits for the
  // first text token.
  const Array textSide = tensor::concatenate({tensor::broadcastTo(pad, {1, P - 2, H}), bos}, 1);
  const Array codecPart = textSide + tensor::astype(tensor::sliceAxis(C, 1, 0, P - 1), textSide.dtype());
  const Array rolePart = tensor::sliceAxis(E, 1, 0, 3);
  const Array firstStep = tensor::sliceAxis(E, 1, 3, 4) + tensor::astype(tensor::sliceAxis(C, 1, P - 1, P), E.dtype());
  std::vector<Array> parts;
  if (instructTokens) parts.push_back(talker->embedText(idArray(*instructTokens)));
  parts.insert(parts.end(), {rolePart, codecPart, firstStep});
  // Index 3 is already in the prompt and the last five ids are layout, so 4 to T - 6 is the
  // remaining text. For 5 text ids T is 13 and the result is 4 text rows plus eos. A single text
  // id gives T = 9, which leaves nothing to slice, and eos stands alone.
  const Array trailing = T >= 10 ? tensor::concatenate({tensor::sliceAxis(E, 1, 4, T - 5), eos}, 1) : eos;
  return {tensor::concatenate(parts, 1), trailing, pad};
}

std::vector<float> Qwen3TTSModel::decodeCodes(const Array& codes) const {
  return tensor::reshape(codecDecoder->chunkedDecode(codes, 25, 10), {-1}).toVector<float>();
}

std::vector<float> Qwen3TTSModel::synthesize(const std::string& text, const std::string& language,
                                             const std::optional<std::string>& speaker,
                                             const std::optional<std::string>& instruct, const SamplingConfig& sampling,
                                             bool languageExplicit) {
  return synthesizeCheckingCancellation(text, language, speaker, instruct, sampling, languageExplicit, {});
}

std::vector<float> Qwen3TTSModel::synthesizeCheckingCancellation(const std::string& text, const std::string& language,
                                                                 const std::optional<std::string>& speaker,
                                                                 const std::optional<std::string>& instructArg,
                                                                 const SamplingConfig& sampling, bool languageExplicit,
                                                                 const CheckCancellation& check) {
  const auto& log = audio::AudioLog::inference;
  // Calling an empty std::function throws, and synthesize passes one, so it is tested first.
  auto checkpoint = [&] {
    if (check) check();
  };
  if (!tokenizer) throw TTSError::tokenizerNotLoaded();
  checkpoint();
  const auto [speakerToken, effectiveLanguage] = resolveSpeaker(speaker, language, languageExplicit);
  std::optional<std::string> instruct = instructArg;
  // The default instruction applies only to models with a speaker table. Without one, a missing
  // instruct means the prompt has no instruct rows at all.
  if (!instruct && speakerConfig) instruct = defaultInstruct;
  const auto languageId = CodecTokens::languageId(effectiveLanguage);
  if (!languageId) {
    log.error("Unknown language '" + audio::AudioLog::privateValue(effectiveLanguage) + "', defaulting to English");
    // The rerun keeps the speaker but takes the language as given, so a dialect cannot loop back.
    return synthesizeCheckingCancellation(text, "english", speaker, std::nullopt, sampling, true, check);
  }
  const double t0 = seconds();
  std::vector<int64_t> textTokens = promptTokens(*tokenizer, text);
  const auto prefix = buildCodecPrefix(*languageId, speakerToken);
  std::optional<std::vector<int64_t>> instructTokens;
  if (instruct) instructTokens = prepareInstructTokens(*instruct, *tokenizer);
  const PrefillEmbeddings prefill = buildPrefillEmbeddings(textTokens, prefix, instructTokens);
  tensor::eval(prefill.prefillEmbeds, prefill.trailingTextHidden, prefill.ttsPadEmbed);
  const double t1 = seconds();
  checkpoint();
  SamplingConfig capped = sampling;
  // The limit is set on a copy, which leaves the caller's sampling untouched. The cap grows with
  // the text, so a talker that never signals the end of speech still stops.
  capped.maxTokens = maxTokenCap({text}, *tokenizer, sampling);
  auto& profiler = mlxprofiler::MLXProfiler::shared();
  profiler.startSemanticGen();
  const GeneratedCodes generated = generateWithCodePredictor(prefill, capped, check);
  generated.allCodebooks.eval();
  const double t2 = seconds();
  const int64_t F = generated.numFrames;
  profiler.endSemanticGen(F);
  checkpoint();
  // With no frames, allCodebooks is only an empty float placeholder, so it must not reach the
  // decoder. This return also keeps the per-step division below from dividing by zero.
  if (F < 1) {
    log.error("Talker generated no tokens");
    return {};
  }
  log.debug("Decoding " + std::to_string(F) + " frames -> " + std::to_string(F * kSamplesPerFrame) + " samples (" +
            fixed(double(F * kSamplesPerFrame) / kSampleRate, 1) + "s)");
  profiler.startCodecDecode();
  std::vector<float> samples = decodeCodes(generated.allCodebooks);
  profiler.endCodecDecode();
  const double t3 = seconds();
  checkpoint();
  const double audioSeconds = double(samples.size()) / kSampleRate;
  profiler.setAudioDuration(audioSeconds);
  // RTF is total time over audio length, so 2 s of work for 4 s of audio logs 0.50 and values
  // under 1 are faster than playback. The 0.001 floor avoids a division by zero when no samples
  // come back.
  log.info("TTS timing: embed=" + fixed(t1 - t0, 3) + "s | generate=" + fixed(t2 - t1, 3) + "s (" + std::to_string(F) +
           " steps, " + fixed((t2 - t1) / double(F) * 1000, 0) + "ms/step) | decode=" + fixed(t3 - t2, 3) +
           "s | total=" + fixed(t3 - t0, 3) + "s | audio=" + fixed(audioSeconds, 2) +
           "s | RTF=" + fixed((t3 - t0) / std::max(audioSeconds, 0.001), 2));
  return samples;
}

std::vector<float> Qwen3TTSModel::synthesizeWithVoiceClone(const std::string& text,
                                                           const std::vector<float>& referenceAudio,
                                                           int64_t referenceSampleRate, const std::string& language,
                                                           const SamplingConfig& sampling) {
  const auto& log = audio::AudioLog::inference;
  if (!tokenizer) throw TTSError::tokenizerNotLoaded();
  const auto languageId = CodecTokens::languageId(language);
  if (!languageId) {
    log.error("Unknown language '" + audio::AudioLog::privateValue(language) + "', defaulting to English");
    return synthesizeWithVoiceClone(text, referenceAudio, referenceSampleRate, "english", sampling);
  }
  const double t0 = seconds();
  Array embedding;
  // The cache is looked up by the reference samples and their rate. An entry can exist without a
  // speaker embedding, so a hit alone is not enough.
  const auto cached = referenceAudioCache.entry(referenceAudio, referenceSampleRate);
  if (cached && cached->speakerEmbed) {
    embedding = *cached->speakerEmbed;
    log.debug("Speaker embedding: cache hit " + shapeText(embedding));
  } else {
    embedding = (*speakerEncoder)(SpeakerMel::compute(referenceAudio, referenceSampleRate));
    // Evaluated before it is stored, so the cache holds a computed result and the work counts
    // towards the embed time.
    embedding.eval();
    referenceAudioCache.storeSpeakerEmbed(embedding, referenceAudio, referenceSampleRate);
    log.debug("Speaker embedding extracted: " + shapeText(embedding));
  }
  std::vector<int64_t> textTokens = promptTokens(*tokenizer, text);
  const PrefillEmbeddings prefill =
      buildPrefillEmbeddings(textTokens, buildCodecPrefix(*languageId, std::nullopt), std::nullopt, embedding);
  tensor::eval(prefill.prefillEmbeds, prefill.trailingTextHidden, prefill.ttsPadEmbed);
  const double t1 = seconds();
  SamplingConfig capped = sampling;
  capped.maxTokens = maxTokenCap({text}, *tokenizer, sampling);
  auto& profiler = mlxprofiler::MLXProfiler::shared();
  profiler.startSemanticGen();
  // The check does nothing, as this method takes no cancellation callback: once started, it runs
  // until the speech ends, the cap is reached or something throws.
  const GeneratedCodes generated = generateWithCodePredictor(prefill, capped, [] {});
  generated.allCodebooks.eval();
  const double t2 = seconds();
  const int64_t F = generated.numFrames;
  profiler.endSemanticGen(F);
  if (F < 1) {
    log.error("Talker generated no tokens");
    return {};
  }
  log.debug("Decoding " + std::to_string(F) + " frames -> " + std::to_string(F * kSamplesPerFrame) + " samples (" +
            fixed(double(F * kSamplesPerFrame) / kSampleRate, 1) + "s)");
  profiler.startCodecDecode();
  std::vector<float> samples = decodeCodes(generated.allCodebooks);
  profiler.endCodecDecode();
  const double t3 = seconds();
  const double audioSeconds = double(samples.size()) / kSampleRate;
  profiler.setAudioDuration(audioSeconds);
  // Here embed also covers the speaker embedding, so a repeated reference clip shows a shorter
  // embed time than its first use.
  log.info("Voice clone timing: embed=" + fixed(t1 - t0, 3) + "s | generate=" + fixed(t2 - t1, 3) + "s (" +
           std::to_string(F) + " steps, " + fixed((t2 - t1) / double(F) * 1000, 0) +
           "ms/step) | decode=" + fixed(t3 - t2, 3) + "s | total=" + fixed(t3 - t0, 3) +
           "s | audio=" + fixed(audioSeconds, 2) + "s | RTF=" + fixed((t3 - t0) / std::max(audioSeconds, 0.001), 2));
  return samples;
}

}  // namespace qwen3tts
