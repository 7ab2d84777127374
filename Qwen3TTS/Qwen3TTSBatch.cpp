// Batch synthesis: texts sorted by length, grouped, each group run as one batch with a finished
// mask, every item decoded by itself, results in input order.
#include <algorithm>
#include <chrono>
#include <numeric>

#include "AudioCommon/AudioLog.h"
#include "Platform/Text/UserCharacters.h"
#include "Qwen3TTS/LogFormat.h"
#include "Qwen3TTS/Qwen3TTSModel.h"
#include "Qwen3TTS/TTSError.h"
#include "Tensor/Ops.h"

namespace qwen3tts {

using tensor::Array;

namespace {

// Passed with codecEos for the talker's own token draws; the code predictor's draws go without it.
constexpr TokenRange kSuppressed{2048, 3072};

// Reads the steady clock, so only differences between two calls mean anything, and a change of the
// system time cannot distort them.
double seconds() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

// Sorting puts texts of similar length into the same group, which keeps short items from idling
// while a long one finishes. The sorted order is undone at the end, so result i belongs to
// texts[i], and an item that yields no tokens comes back as an empty vector.
std::vector<std::vector<float>> Qwen3TTSModel::synthesizeBatch(const std::vector<std::string>& texts,
                                                               const std::string& language,
                                                               const std::optional<std::string>& instructArg,
                                                               const SamplingConfig& sampling, int64_t maxBatchSize) {
  if (texts.empty()) return {};
  // A lone text takes the single-item path before the tokenizer and language checks below are
  // reached.
  if (texts.size() == 1) return {synthesize(texts[0], language, std::nullopt, instructArg, sampling, false)};
  if (!tokenizer) throw TTSError::tokenizerNotLoaded();
  std::optional<std::string> instruct = instructArg;
  // The default applies only when the caller passed nothing; an empty string still counts as an
  // instruction.
  if (!instruct && speakerConfig) instruct = defaultInstruct;
  const auto languageId = CodecTokens::languageId(language);
  if (!languageId) {
    audio::AudioLog::inference.error("Unknown language '" + audio::AudioLog::privateValue(language) +
                                     "', defaulting to English");
    // Passes instructArg rather than the filled-in value, since the second call works out the
    // default again. The recursion ends only because "english" has an id, so that entry must stay.
    return synthesizeBatch(texts, "english", instructArg, sampling, maxBatchSize);
  }
  std::vector<std::pair<size_t, size_t>> order;  // (input index, length in characters)
  for (size_t i = 0; i < texts.size(); ++i) order.emplace_back(i, platform::text::userCharacters(texts[i]).size());
  // Being stable, the sort keeps texts of equal length in input order, which makes the grouping
  // repeatable.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::optional<std::vector<int64_t>> instructTokens;
  if (instruct) instructTokens = prepareInstructTokens(*instruct, *tokenizer);
  std::vector<std::vector<float>> sortedResults;
  // The step is at least 1, so the loop always advances, and at most the number of texts. Five
  // texts with a limit of 2 form groups of 2, 2 and 1; a limit of 0 or below runs them one at a
  // time.
  const size_t step = maxBatchSize < int64_t(texts.size()) ? size_t(std::max<int64_t>(1, maxBatchSize)) : texts.size();
  for (size_t start = 0; start < order.size(); start += step) {
    std::vector<std::string> group;
    for (size_t k = start; k < std::min(order.size(), start + step); ++k) group.push_back(texts[order[k].first]);
    // Relies on one result for each text, in group order; a dropped item would shift all later
    // ones onto the wrong input.
    for (auto& r : synthesizeBatchInternal(group, *languageId, instructTokens, *tokenizer, sampling))
      sortedResults.push_back(std::move(r));
  }
  std::vector<std::vector<float>> output(texts.size());
  // Inverts the sort: lengths 9, 3, 5 give the order 1, 2, 0, so sortedResults[0] moves to
  // output[1].
  for (size_t k = 0; k < order.size(); ++k) output[order[k].first] = std::move(sortedResults[k]);
  return output;
}

// Needs at least one text, because items[0] is read without a check. Runs embedding, generation
// and decoding in turn, with a time stamp between the stages for the closing log line.
std::vector<std::vector<float>> Qwen3TTSModel::synthesizeBatchInternal(
    const std::vector<std::string>& texts, int32_t languageId,
    const std::optional<std::vector<int64_t>>& instructTokens, const audio::Qwen3Tokenizer& tok,
    const SamplingConfig& sampling) {
  const auto& log = audio::AudioLog::inference;
  const double t0 = seconds();
  const auto prefix = buildCodecPrefix(languageId, std::nullopt);
  std::vector<PrefillEmbeddings> items;
  for (const auto& text : texts) {
    std::vector<int64_t> ids{151644, 77091, 198};
    for (int64_t id : tok.encode(text)) ids.push_back(id);
    ids.insert(ids.end(), {151645, 198, 151644, 77091, 198});
    // Every item shares the same prefix and instruction. The prompts are later joined without
    // padding, so they must all come out equally long.
    items.push_back(buildPrefillEmbeddings(ids, prefix, instructTokens));
  }
  const int64_t H = config.talker.hiddenSize, B = int64_t(texts.size());
  std::vector<Array> prefills, trailings;
  int64_t rmax = 0;
  for (const auto& item : items) rmax = std::max(rmax, item.trailingTextHidden.shape(1));
  const Array pad = items[0].ttsPadEmbed;
  for (const auto& item : items) {
    prefills.push_back(item.prefillEmbeds);
    const int64_t R = item.trailingTextHidden.shape(1);
    // Shorter trailing texts are filled at the end with the pad embedding up to the longest:
    // lengths 4 and 7 give the first item 3 pad positions. Without this the join along the batch
    // axis would fail.
    trailings.push_back(
        R < rmax ? tensor::concatenate({item.trailingTextHidden, tensor::broadcastTo(pad, {1, rmax - R, H})}, 1)
                 : item.trailingTextHidden);
  }
  const Array batchPrefill = tensor::concatenate(prefills, 0), batchTrailing = tensor::concatenate(trailings, 0);
  // Evaluating here charges the embedding work to the embed time instead of the generate time.
  tensor::eval(batchPrefill, batchTrailing);
  const double t1 = seconds();
  const int64_t cap = maxTokenCap(texts, tok, sampling);
  const auto [codesList, counts] = generateBatchWithCodePredictor(batchPrefill, batchTrailing, pad, sampling, cap);
  const double t2 = seconds();
  const int64_t F = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
  if (F >= 1) {
    double idle = 0;
    for (int64_t n : counts) idle += double(F - n);
    // Share of item steps spent after an item had ended. Counts of 100 and 20 leave 80 idle out of
    // 200, so 40% is reported. The F >= 1 guard keeps the divisor above zero.
    const double waste = idle / double(F * B);
    if (waste > 0.3) {
      std::string finished;
      for (size_t i = 0; i < counts.size(); ++i) finished += (i ? ", " : "") + std::to_string(counts[i]);
      log.error(std::to_string(int64_t(waste * 100)) + "% padding waste (items finished at: " + finished +
                " steps). Batch similar-length texts for better efficiency");
    }
  }
  std::vector<std::vector<float>> results;
  double audioSeconds = 0;
  int64_t totalSteps = 0;
  for (size_t i = 0; i < codesList.size(); ++i) {
    const int64_t n = counts[i];
    totalSteps += n;
    if (n == 0) {
      log.error("Batch item " + std::to_string(i) + ": no tokens generated");
      // The empty entry holds the item's place, so results stay aligned with the texts.
      results.emplace_back();
      continue;
    }
    log.debug("Batch item " + std::to_string(i) + ": decoding " + std::to_string(n) + " frames -> " +
              std::to_string(n * kSamplesPerFrame) + " samples (" +
              fixed(double(n * kSamplesPerFrame) / kSampleRate, 1) + "s)");
    // Each item holds only its own frames, cut before its end token, so the decoder never sees the
    // batch's filler.
    results.push_back(decodeCodes(codesList[i]));
    audioSeconds += double(results.back().size()) / kSampleRate;
  }
  const double t3 = seconds();
  // RTF is elapsed time over audio length: 2 s spent on 8 s of audio gives 0.25. The 0.001 floor
  // avoids dividing by zero when no item produced audio.
  log.info("Batch timing: embed=" + fixed(t1 - t0, 3) + "s | generate=" + fixed(t2 - t1, 3) + "s (" +
           std::to_string(totalSteps) + " total steps, " + std::to_string(B) + " items) | decode=" + fixed(t3 - t2, 3) +
           "s | total=" + fixed(t3 - t0, 3) + "s | audio=" + fixed(audioSeconds, 2) +
           "s | RTF=" + fixed((t3 - t0) / std::max(audioSeconds, 0.001), 2));
  return results;
}

// Fills in the rest of one frame after the talker has drawn its first token. Takes hidden states
// for one position per item and returns [B, G - 1] codes, each drawn from a state that includes
// the codes before it.
Array Qwen3TTSModel::predictCodebooksForTimestepBatch(const Array& hiddenStates, const Array& firstTokens,
                                                      const SamplingConfig& cpSampling) {
  const int64_t B = hiddenStates.shape(0), G = config.codePredictor.numCodeGroups;
  const Array embedded = talker->embedCodec(tensor::reshape(firstTokens, {B, 1}));
  const Array input = tensor::concatenate({hiddenStates, tensor::astype(embedded, hiddenStates.dtype())}, 1);
  // A fresh cache for every frame, so the predictor carries nothing over from earlier frames.
  std::vector<tensor::nn::KVCache> cache;
  // The input has two positions, the talker's state and the first token's embedding; only the
  // second one's logits are wanted.
  const Array logits = tensor::sliceAxis((*codePredictor)(input, 0, cache), 1, 1, 2);
  // No item is masked here, so ended items still receive codes; the cut at the end token discards
  // them later.
  const Array none = tensor::zeros({B}, tensor::bool_);
  std::vector<Array> sampled{Sampler::sampleTokensBatch(logits, cpSampling, none, 0)};
  // Feeds code k back through its own group's embedding and draws the next one with head k + 1.
  // With G = 4, one draw before the loop and two inside it make three codes, the talker's token
  // being the fourth.
  for (int64_t k = 0; k <= G - 3; ++k) {
    const Array e = codePredictor->embedCodecGroup(tensor::reshape(sampled.back(), {B, 1}), k);
    const Array normed = executeCPTransformerStep(tensor::astype(e, hiddenStates.dtype()), cache);
    sampled.push_back(
        Sampler::sampleTokensBatch((*codePredictor->lmHeads[size_t(k + 1)])(normed), cpSampling, none, 0));
  }
  return tensor::stack(sampled, 1);
}

std::pair<std::vector<Array>, std::vector<int64_t>> Qwen3TTSModel::generateBatchWithCodePredictor(
    const Array& batchPrefill, const Array& batchTrailing, const Array& ttsPadEmbed, const SamplingConfig& sampling,
    int64_t maxTokens) {
  const int64_t B = batchPrefill.shape(0), P = batchPrefill.shape(1), Rmax = batchTrailing.shape(1);
  const int64_t H = batchPrefill.shape(2), G = config.codePredictor.numCodeGroups;
  const SamplingConfig cpSampling = codePredictorSampling(sampling);
  // Room for the prompt and every step: the loop adds at most maxTokens - 1 positions after the P
  // of the prompt.
  std::vector<tensor::nn::KVCache> cache =
      tensor::nn::layerCaches(talker->layers.size(), P + std::max<int64_t>(maxTokens, 1));
  const auto first = (*talker)(batchPrefill, positionArray(0), Array(), cache);
  Array finished = tensor::zeros({B}, tensor::bool_);
  Array tokens = Sampler::sampleTokensBatch(lastPromptLogits(first), sampling, finished,
                                            CodecTokens::codecPad, kSuppressed, CodecTokens::codecEos);
  // Updated after the draw, so the end token itself is recorded before the mask takes effect. The
  // count below searches for it.
  finished = tensor::logicalOr(finished, tensor::equal(tokens, Array(int(CodecTokens::codecEos))));
  Array codes = predictCodebooksForTimestepBatch(tensor::sliceAxis(first.hidden, 1, P - 1, P), tokens, cpSampling);
  std::vector<Array> frames{tensor::concatenate({tensor::reshape(tokens, {B, 1}), codes}, 1)};
  for (int64_t j = 1; j < maxTokens; ++j) {
    // Step j takes trailing position j - 1. With Rmax = 3, steps 1 to 3 use the text and step 4
    // onwards the pad embedding.
    const Array text =
        j - 1 < Rmax ? tensor::sliceAxis(batchTrailing, 1, j - 1, j) : tensor::broadcastTo(ttsPadEmbed, {B, 1, H});
    const Array codec =
        talker->embedCodec(tensor::reshape(tokens, {B, 1})) + codePredictor->batchEmbedAllGroupsBatch(codes);
    // The prompt occupies positions 0 to P - 1, so step 1 lands on P; an offset here would
    // disagree with the cache.
    const auto step = executeTalkerStep(tensor::astype(text + codec, batchPrefill.dtype()), P + j - 1, cache);
    tokens = Sampler::sampleTokensBatch(step.logits, sampling, finished, CodecTokens::codecPad, kSuppressed,
                                        CodecTokens::codecEos);
    finished = tensor::logicalOr(finished, tensor::equal(tokens, Array(int(CodecTokens::codecEos))));
    codes = predictCodebooksForTimestepBatch(step.hidden, tokens, cpSampling);
    frames.push_back(tensor::concatenate({tensor::reshape(tokens, {B, 1}), codes}, 1));
    const std::vector<uint8_t> done = tensor::astype(finished, tensor::uint8).toVector<uint8_t>();
    const int64_t doneCount = std::count(done.begin(), done.end(), uint8_t(1));
    // Leaves only when every item has ended, after the frame was stored.
    if (doneCount == B) break;
    if (j % 50 == 0)
      audio::AudioLog::inference.debug("Batch: " + std::to_string(j) + " steps (~" + fixed(double(j) / 12.5, 1) +
                                       "s), " + std::to_string(doneCount) + "/" + std::to_string(B) + " done");
  }
  audio::AudioLog::inference.debug("Batch generation done: " + std::to_string(frames.size()) + " steps, " +
                                   std::to_string(B) + " items");
  const Array all = tensor::transpose(tensor::stack(frames, 0), {1, 2, 0});  // [B, G, T]
  all.eval();
  const int64_t T = all.shape(2);
  std::vector<Array> list;
  std::vector<int64_t> counts;
  for (int64_t b = 0; b < B; ++b) {
    const Array item = tensor::sliceAxis(all, 0, b, b + 1);
    const std::vector<int32_t> group0 = tensor::astype(tensor::take(item, 0, 1), tensor::int32).toVector<int32_t>();
    // An item that hit the cap without an end token keeps all T frames. Otherwise the end token's
    // index is the count: two codes followed by the end token give 2, leaving the end token out.
    int64_t n = T;
    for (int64_t t = 0; t < T; ++t)
      if (group0[size_t(t)] == CodecTokens::codecEos) {
        n = t;
        break;
      }
    if (n > 0) {
      list.push_back(tensor::astype(tensor::sliceAxis(item, 2, 0, n), tensor::int32));
    } else {
      // Keeps list and counts the same length, so index b means the same item in both.
      list.push_back(tensor::zeros({1, G, 0}));
    }
    counts.push_back(n);
  }
  return {list, counts};
}

}  // namespace qwen3tts
