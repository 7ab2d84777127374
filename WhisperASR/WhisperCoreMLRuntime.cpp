/*
 * Turns audio samples into text by running the mel, encoder and decoder models in a row on each
 * chunk, the decoder one token at a time. transcribe cuts the audio, and transcribeChunk settles
 * the language, has makeDecoderState fill cache positions 0 to 2 and lets decodeGreedy go on from
 * position 3. The decoder model returns the key and value rows of one position per step; the code
 * here writes them into the cache and moves the masks before the next step. Cache and vocabulary
 * sizes are read from the loaded decoder, so the constructor must finish before any state is made.
 */
#include "WhisperASR/WhisperCoreMLRuntime.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "AudioCommon/AudioModelError.h"
#include "Platform/Text/UnicodeScalars.h"
#include "WhisperASR/Networks/WhisperNetworks.h"

namespace fs = std::filesystem;

namespace whisper {

using audio::AudioModelError;
using audio::ml::MLComputeUnits;
using audio::ml::MLMultiArray;
using audio::ml::MLMultiArrayDataType;
using ArrayPtr = WhisperCoreMLRuntime::ArrayPtr;

namespace {

// Checks for the file before loading, so that a missing model is reported by name with its folder.
// The error_code form of exists does not throw; a failed check counts as missing.
std::shared_ptr<audio::ml::MLModel> loadModel(const std::string& name, const fs::path& folder, MLComputeUnits units) {
  const fs::path url = folder / name;
  std::error_code ec;
  if (!fs::exists(url, ec)) {
    // A folder path ending in a slash has an empty last part: for "models/small/" the name "small"
    // comes from the parent path.
    const fs::path last = folder.filename().empty() ? folder.parent_path().filename() : folder.filename();
    throw AudioModelError::modelLoadFailed(last.string(), "Missing " + name);
  }
  audio::ml::MLModelConfiguration configuration;
  configuration.computeUnits = units;
  return audio::ml::MLModel::load(url, configuration);
}

ArrayPtr scalarInt32(int64_t v) {
  auto a = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  a->data<int32_t>()[0] = static_cast<int32_t>(v);
  return a;
}

// An index outside the array is dropped, which lets makeDecoderState open mask positions 0 to 3
// without looking at the mask's length.
void setHalf(const ArrayPtr& a, int64_t i, float v) {
  if (i >= 0 && i < a->count()) a->data<tensor::float16_t>()[i] = static_cast<tensor::float16_t>(v);
}

// Element (r, p) of a [1, rows, 1, positions] array through its strides.
int64_t at(const MLMultiArray& a, int64_t r, int64_t p) { return r * a.strides()[1] + p * a.strides()[3]; }

// Writes one decoder step's rows into a single cache column. Both arrays must hold float16, which
// callers check first with requireCacheRows. In a compact cache of 224 positions, row 2 at
// position 5 is element 2 * 224 + 5 = 453.
void copyCacheUpdate(const MLMultiArray& update, MLMultiArray& cache, int64_t position) {
  const int64_t D = cache.shape()[1];
  const int64_t rows = update.shape().size() < 2 ? D : std::min(D, update.shape()[1]);
  const auto* src = update.data<tensor::float16_t>();
  auto* dst = cache.data<tensor::float16_t>();
  const int64_t stride = update.shape().size() < 2 ? 1 : update.strides()[1];
  for (int64_t r = 0; r < rows; ++r) dst[at(cache, r, position)] = src[r * stride];
}

// Copies the first count positions of every shared row, limited to what source and cache both
// have. Cache positions past that keep their values. The source needs four dimensions because at()
// reads its strides 1 and 3; the caller checks this beforehand.
void copyCacheSlice(const MLMultiArray& source, MLMultiArray& cache, int64_t count) {
  const int64_t D = cache.shape()[1], L = cache.shape()[3];
  const int64_t rows = source.shape().size() < 2 ? D : std::min(D, source.shape()[1]);
  const int64_t positions = std::min(L, source.shape().size() < 4 ? count : std::min(count, source.shape()[3]));
  const auto* src = source.data<tensor::float16_t>();
  auto* dst = cache.data<tensor::float16_t>();
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t t = 0; t < positions; ++t) dst[at(cache, r, t)] = src[at(source, r, t)];
}

// Cache rows are copied as raw 16-bit values addressed through dimension 1 (and 3): an output of
// another element type or with fewer dimensions would be read past its storage.
void requireCacheRows(const MLMultiArray& a, size_t rank, const char* operation, const char* reason) {
  if (a.dataType() != MLMultiArrayDataType::float16 || a.shape().size() < rank)
    throw AudioModelError::inferenceFailed(operation, reason);
}

std::string trimmed(const std::string& s) { return platform::text::trimmedWhiteSpace(s); }

}  // namespace

WhisperCoreMLRuntime::WhisperCoreMLRuntime(const fs::path& folder) : modelFolder_(folder) {
  registerWhisperNetworks();
  melModel_ = loadModel("MelSpectrogram.mlmodelc", folder, MLComputeUnits::cpuAndGPU);
  encoderModel_ = loadModel("AudioEncoder.mlmodelc", folder, MLComputeUnits::cpuAndNeuralEngine);
  std::error_code ec;
  // This model is optional. Without it the pointer stays null, and makeDecoderState fills the
  // first positions by running the decoder itself.
  if (fs::exists(folder / "TextDecoderContextPrefill.mlmodelc", ec))
    decoderPrefillModel_ = loadModel("TextDecoderContextPrefill.mlmodelc", folder, MLComputeUnits::cpuAndNeuralEngine);
  decoderModel_ = loadModel("TextDecoder.mlmodelc", folder, MLComputeUnits::cpuAndNeuralEngine);
  tokenizer_.emplace(folder);
  generationConfig_ = WhisperGenerationConfig::load(folder);
  const auto& description = decoderModel_->modelDescription();
  // The cache is laid out as [1, rows, 1, positions], so its sizes are dimensions 1 and 3. Where
  // the decoder does not declare a shape, the defaults of 5120 rows and 224 positions stay.
  if (const auto* key = description.input("key_cache"); key && key->multiArrayConstraint) {
    const auto& shape = key->multiArrayConstraint->shape;
    if (shape.size() >= 2) cacheDim_ = shape[1];
    if (shape.size() >= 4) cacheLength_ = shape[3];
  }
  if (const auto* logits = description.output("logits");
      logits && logits->multiArrayConstraint && !logits->multiArrayConstraint->shape.empty())
    vocabSize_ = logits->multiArrayConstraint->shape.back();
}

WhisperTranscription WhisperCoreMLRuntime::transcribe(const std::vector<float>& audio,
                                                      const std::optional<std::string>& hint) {
  // Empty audio runs no model and hands the hint back as the language.
  if (audio.empty()) return {"", hint};
  std::vector<std::string> texts;
  std::optional<std::string> detected;
  // For 1,000,000 samples the chunks are 480,000, 480,000 and 40,000 long.
  for (size_t start = 0; start < audio.size();) {
    const size_t end = std::min(audio.size(), start + static_cast<size_t>(maxAudioSamples));
    const std::vector<float> chunk(audio.begin() + static_cast<std::ptrdiff_t>(start),
                                   audio.begin() + static_cast<std::ptrdiff_t>(end));
    // The caller's hint has priority over the language found earlier. Without a hint, the first
    // chunk's language is passed on, so later chunks need no detection. A hint that matches no
    // language token is passed each time, and each chunk then detects its own.
    WhisperTranscription t = transcribeChunk(chunk, hint ? hint : detected);
    if (!t.text.empty()) texts.push_back(t.text);
    // The chunk reports the code of the token it really used, so a hint of "EN-us" comes back as
    // "en".
    if (!detected && t.language) detected = t.language;
    start = end;
  }
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) joined += (i ? " " : "") + texts[i];
  return {trimmed(joined), detected ? detected : hint};
}

WhisperTranscription WhisperCoreMLRuntime::transcribeChunk(const std::vector<float>& audio,
                                                           const std::optional<std::string>& hint) {
  // The input array has the same fixed length for a short last chunk as for a full one.
  auto samples = MLMultiArray::make({maxAudioSamples}, MLMultiArrayDataType::float16);
  auto* dst = samples->data<tensor::float16_t>();
  for (size_t i = 0; i < audio.size() && i < static_cast<size_t>(maxAudioSamples); ++i) {
    // Clamping alone would not remove NaN, since it compares false with both bounds, so it is
    // replaced first. A sample of 2.5 becomes 1.0.
    const float v = std::isnan(audio[i]) ? 1.0f : std::clamp(audio[i], -1.0f, 1.0f);
    dst[i] = static_cast<tensor::float16_t>(v);
  }
  auto melOut = melModel_->prediction(
      audio::ml::MLDictionaryFeatureProvider(std::map<std::string, ArrayPtr>{{"audio", samples}}));
  auto mel = melOut->multiArray("melspectrogram_features");
  if (!mel) throw AudioModelError::inferenceFailed("Whisper mel spectrogram", "Missing melspectrogram_features");
  auto encOut = encoderModel_->prediction(
      audio::ml::MLDictionaryFeatureProvider(std::map<std::string, ArrayPtr>{{"melspectrogram_features", mel}}));
  auto embeds = encOut->multiArray("encoder_output_embeds");
  if (!embeds) throw AudioModelError::inferenceFailed("Whisper audio encoder", "Missing encoder_output_embeds");

  std::optional<int64_t> language;
  if (hint) language = generationConfig_.languageToken(*hint);
  // Reached without a hint and also when the hint matches no known language.
  if (!language) language = detectLanguageToken(embeds);
  std::optional<std::string> code;
  // The code stays empty when the token has no entry, which can happen when detection falls back
  // to englishToken and the table has no "en".
  if (auto found = generationConfig_.languageCodesByToken.find(*language);
      found != generationConfig_.languageCodesByToken.end())
    code = found->second;

  DecoderState state = makeDecoderState(*language, embeds);
  Decoded decoded = decodeGreedy(embeds, state);
  std::vector<int64_t> tokens = decoded.tokens;
  // A full cache cuts the text short: go on in a fresh cache that carries the last tokens.
  // The carried tokens take at most half of the positions, so every round adds new ones.
  const size_t room = static_cast<size_t>(std::max<int64_t>(0, (cacheLength_ - 4) / 2));
  // Goes on while the last round ended on a full cache and still added tokens. With 224 positions,
  // a round feeds positions 3 to 222, which is 220 steps: the first round can give 220 tokens, and
  // a later one that carries 32 can give 188 new ones.
  for (int round = 0; decoded.cacheFull && !decoded.tokens.empty() && round < continuationRounds; ++round) {
    // With 224 positions room is (224 - 4) / 2 = 110, so the limit of 32 decides; room matters
    // only for caches shorter than 68.
    const size_t keep = std::min({tokens.size(), static_cast<size_t>(continuationTokens), room});
    const std::vector<int64_t> forced(tokens.end() - static_cast<std::ptrdiff_t>(keep), tokens.end());
    state = makeDecoderState(*language, embeds);
    decoded = decodeGreedy(embeds, state, forced);
    // decodeGreedy leaves the forced tokens out of its result, so appending does not repeat them.
    tokens.insert(tokens.end(), decoded.tokens.begin(), decoded.tokens.end());
  }
  // The tokens of all rounds are decoded together, so a character split between two rounds is
  // still put together.
  return {trimmed(tokenizer_->decode(tokens)), code};
}

// Makes a state in which every position is hidden: in the padding mask -10000 hides a position and
// 0 shows it. Callers must open each position before the decoder step that uses it.
WhisperCoreMLRuntime::DecoderState WhisperCoreMLRuntime::makeEmptyDecoderState() const {
  DecoderState s;
  s.inputIds = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  s.cacheLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  s.keyCache = MLMultiArray::make({1, cacheDim_, 1, cacheLength_}, MLMultiArrayDataType::float16);
  s.valueCache = MLMultiArray::make({1, cacheDim_, 1, cacheLength_}, MLMultiArrayDataType::float16);
  s.kvCacheUpdateMask = MLMultiArray::make({1, cacheLength_}, MLMultiArrayDataType::float16);
  s.decoderKeyPaddingMask = MLMultiArray::make({1, cacheLength_}, MLMultiArrayDataType::float16);
  for (int64_t i = 0; i < cacheLength_; ++i) setHalf(s.decoderKeyPaddingMask, i, -10000.0f);
  return s;
}

// Leaves the state as it is. The caller has to copy the returned updates into the caches, or later
// steps would not see this token.
std::unique_ptr<audio::ml::MLFeatureProvider> WhisperCoreMLRuntime::predictDecoder(const ArrayPtr& embeds,
                                                                                   const DecoderState& s) const {
  return decoderModel_->prediction(audio::ml::MLDictionaryFeatureProvider(
      std::map<std::string, ArrayPtr>{{"input_ids", s.inputIds},
                                      {"cache_length", s.cacheLength},
                                      {"key_cache", s.keyCache},
                                      {"value_cache", s.valueCache},
                                      {"kv_cache_update_mask", s.kvCacheUpdateMask},
                                      {"encoder_output_embeds", embeds},
                                      {"decoder_key_padding_mask", s.decoderKeyPaddingMask}}));
}

// Returns a state with the start, language and transcribe prompt in positions 0 to 2 and position
// 3 open for writing, which is where decodeGreedy begins. Both branches must leave the same
// layout.
WhisperCoreMLRuntime::DecoderState WhisperCoreMLRuntime::makeDecoderState(int64_t languageToken,
                                                                          const ArrayPtr& embeds) const {
  DecoderState s = makeEmptyDecoderState();
  const auto& g = generationConfig_;
  // One run of the prefill model gives the three positions that would otherwise take three decoder
  // runs.
  if (decoderPrefillModel_) {
    auto out = decoderPrefillModel_->prediction(audio::ml::MLDictionaryFeatureProvider(
        std::map<std::string, ArrayPtr>{{"language", scalarInt32(languageToken)},
                                        {"task", scalarInt32(std::max<int64_t>(0, g.transcribeToken - 50359))}}));
    auto keys = out->multiArray("key_cache_prefill"), values = out->multiArray("value_cache_prefill");
    if (!keys || !values)
      throw AudioModelError::inferenceFailed("Whisper decoder prefill", "Missing prefill cache outputs");
    for (const auto* a : {keys.get(), values.get()})
      requireCacheRows(*a, 4, "Whisper decoder prefill",
                       "Prefill cache outputs are not float16 [1, rows, 1, positions]");
    copyCacheSlice(*keys, *s.keyCache, 3);
    copyCacheSlice(*values, *s.valueCache, 3);
  } else {
    const int64_t prompt[3] = {g.startOfTranscriptToken, languageToken, g.transcribeToken};
    // Each prompt token needs the cache rows of those before it, so the tokens run one by one and
    // each update is stored before the next prediction.
    for (int64_t i = 0; i < 3; ++i) {
      s.inputIds->data<int32_t>()[0] = static_cast<int32_t>(prompt[i]);
      s.cacheLength->data<int32_t>()[0] = static_cast<int32_t>(i);
      setHalf(s.decoderKeyPaddingMask, i, 0.0f);
      setHalf(s.kvCacheUpdateMask, i, 1.0f);
      auto out = predictDecoder(embeds, s);
      auto keys = out->multiArray("key_cache_updates"), values = out->multiArray("value_cache_updates");
      if (!keys || !values) throw AudioModelError::inferenceFailed("Whisper prefix", "Missing cache updates");
      for (const auto* a : {keys.get(), values.get()})
        requireCacheRows(*a, 2, "Whisper prefix", "Cache updates are not float16 [1, rows, ...]");
      copyCacheUpdate(*keys, *s.keyCache, i);
      copyCacheUpdate(*values, *s.valueCache, i);
      // Cleared so that the next step marks a single position for update.
      setHalf(s.kvCacheUpdateMask, i, 0.0f);
    }
  }
  // The prefill branch has not touched the masks, so positions 0 to 2 are opened here; after the
  // loop this changes only position 3.
  for (int64_t i = 0; i < 4; ++i) setHalf(s.decoderKeyPaddingMask, i, 0.0f);
  setHalf(s.kvCacheUpdateMask, 3, 1.0f);
  return s;
}

// Runs one decoder step on the start token in a state of its own, so nothing is left behind in the
// state used for transcription. The best-scoring language token wins, and englishToken is returned
// if none can be chosen.
int64_t WhisperCoreMLRuntime::detectLanguageToken(const ArrayPtr& embeds) const {
  DecoderState s = makeEmptyDecoderState();
  s.inputIds->data<int32_t>()[0] = static_cast<int32_t>(generationConfig_.startOfTranscriptToken);
  setHalf(s.kvCacheUpdateMask, 0, 1.0f);
  setHalf(s.decoderKeyPaddingMask, 0, 0.0f);
  auto out = predictDecoder(embeds, s);
  auto logits = out->multiArray("logits");
  if (!logits) throw AudioModelError::inferenceFailed("Whisper language detection", "Missing logits");
  std::set<int64_t> languages;
  for (const auto& [code, id] : generationConfig_.languageTokensByCode) languages.insert(id);
  // The skip rule is turned round: every id that is not a language token is passed over, however
  // high its score.
  return argmax(*logits, vocabSize_, [&](int64_t id) { return !languages.count(id); })
      .value_or(generationConfig_.englishToken);
}

// Ties go to the lowest id, because a later value must be strictly greater. NaN and minus infinity
// are never chosen, so the result is empty when nothing else is left.
std::optional<int64_t> WhisperCoreMLRuntime::argmax(const MLMultiArray& logits, int64_t vocabSize,
                                                    const std::function<bool(int64_t)>& skip) {
  // The last dimension runs over the vocabulary, and its stride steps from one id to the next. If
  // the array and vocabSize differ, the smaller one limits the search.
  const int64_t count = logits.shape().empty() ? logits.count() : logits.shape().back();
  const int64_t stride = logits.strides().empty() ? 1 : logits.strides().back();
  std::optional<int64_t> best;
  float bestValue = -std::numeric_limits<float>::infinity();
  for (int64_t i = 0; i < std::min(count, vocabSize); ++i) {
    if (skip(i)) continue;
    const float v = logits.floatAt(i * stride);
    if (std::isnan(v) || !(v > bestValue)) continue;
    best = i;
    bestValue = v;
  }
  return best;
}

// Feeds one token per step and takes the best allowed one as the next. The state must come from
// makeDecoderState and is used up here, so a further call needs a new one. It ends at the end
// token, on a repeated word or on a full cache; only the last sets cacheFull and lets
// transcribeChunk continue.
WhisperCoreMLRuntime::Decoded WhisperCoreMLRuntime::decodeGreedy(const ArrayPtr& embeds, DecoderState& s,
                                                                 const std::vector<int64_t>& forced) const {
  Decoded result;
  const int64_t L = cacheLength_;
  // Fewer than 5 positions leave no room for a step from position 3. The empty result has
  // cacheFull unset, so no further round starts.
  if (L - 1 < 4) return result;
  const auto& g = generationConfig_;
  std::vector<int64_t> seen;  // forced and new tokens, for the stop rules
  int64_t token = g.noTimestampsToken;
  size_t nextForced = 0;
  for (int64_t p = 3;;) {
    s.inputIds->data<int32_t>()[0] = static_cast<int32_t>(token);
    s.cacheLength->data<int32_t>()[0] = static_cast<int32_t>(p);
    auto out = predictDecoder(embeds, s);
    auto logits = out->multiArray("logits");
    auto keys = out->multiArray("key_cache_updates"), values = out->multiArray("value_cache_updates");
    if (!logits || !keys || !values)
      throw AudioModelError::inferenceFailed("Whisper decoder", "Missing decoder outputs");
    for (const auto* a : {keys.get(), values.get()})
      requireCacheRows(*a, 2, "Whisper decoder", "Cache updates are not float16 [1, rows, ...]");
    // Zero only before the first token, so the begin rules apply to the first choice alone. With
    // carried tokens that choice is overridden, and the first new token is free of them.
    const size_t n = seen.size();
    // If every id is skipped, the end token is taken and decoding stops.
    int64_t next = argmax(*logits, vocabSize_, [&](int64_t id) {
                     // The end token is tested first because specialTokenBegin has the same value:
                     // the rule below would ban it, and decoding could not end by choice.
                     if (id == g.endToken) return n == 0 && g.beginSuppressTokens.count(id) != 0;
                     return id >= g.specialTokenBegin || (n == 0 && g.beginSuppressTokens.count(id) != 0) ||
                            g.suppressTokens.count(id) != 0;
                   }).value_or(g.endToken);
    // These rows belong to the token just fed, at position p, and not to the one just chosen.
    copyCacheUpdate(*keys, *s.keyCache, p);
    copyCacheUpdate(*values, *s.valueCache, p);
    if (nextForced < forced.size()) {
      next = forced[nextForced++];  // carried over: fed as it is, whatever the model prefers
      seen.push_back(next);
    } else {
      if (next == g.endToken) return result;
      if (next < g.specialTokenBegin) {
        seen.push_back(next);
        // Checked before the token joins the result, so the token that completes the repetition is
        // dropped while the earlier ones stay.
        if (shouldStopForRepeatedWords(seen)) return result;
        result.tokens.push_back(next);
      }
    }
    // Prepares the next step: the new position becomes visible, and the update mark moves from p
    // to p + 1.
    setHalf(s.decoderKeyPaddingMask, p + 1, 0.0f);
    setHalf(s.kvCacheUpdateMask, p, 0.0f);
    setHalf(s.kvCacheUpdateMask, p + 1, 1.0f);
    ++p;
    // The last position is never fed: with 224 positions the loop stops when p reaches 223. The
    // token chosen last is already in the result, though its own cache rows were never computed.
    if (p == L - 1) {
      result.cacheFull = true;
      return result;
    }
    token = next;
  }
}

// Compares decoded words and not token ids, since a word can take several tokens and differ in
// case or punctuation. "No, no no" ends in a run of 3, which is above the limit of 2, and stops;
// "no no" does not.
bool WhisperCoreMLRuntime::shouldStopForRepeatedWords(const std::vector<int64_t>& tokens) const {
  if (tokens.size() < 3) return false;
  const auto words = normalizedWords(tokenizer_->decode(tokens));
  if (words.empty()) return false;
  int64_t run = 0;
  // Counts backwards from the end, so a repetition earlier in the text does not matter once
  // another word follows it.
  for (auto w = words.rbegin(); w != words.rend() && *w == words.back(); ++w) ++run;
  return run > maxRepeatedWordRun;
}

// Lowercases the text and cuts it at everything but letters, marks and decimal digits: "Don't
// stop" gives "don", "t" and "stop". Empty words are never added, so a run of separators acts as
// one.
std::vector<std::string> WhisperCoreMLRuntime::normalizedWords(const std::string& text) {
  std::vector<std::string> words;
  std::u32string current;
  for (char32_t c : platform::text::scalars(platform::text::lowercased(text))) {
    if (platform::text::isLetterOrMark(c) || platform::text::isDecimalDigit(c)) {
      current.push_back(c);
    } else if (!current.empty()) {
      words.push_back(platform::text::toUtf8(current));
      current.clear();
    }
  }
  // A word that ends the text has no separator after it to trigger the push above.
  if (!current.empty()) words.push_back(platform::text::toUtf8(current));
  return words;
}

}  // namespace whisper
