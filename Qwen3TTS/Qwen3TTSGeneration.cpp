// The talker loop, its compiled steps and the warm-up.
#include "AudioCommon/AudioLog.h"
#include "Qwen3TTS/LogFormat.h"
#include "Qwen3TTS/Qwen3TTSModel.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

namespace qwen3tts {

using tensor::Array;

namespace {

// Ids from 2048 up to the talker's codec vocabulary of 3072 lie above the 2048 entries of a
// codebook. The talker loop passes this range to the sampler along with codecEos, the id it reads
// as the end of speech.
constexpr TokenRange kSuppressed{2048, 3072};
// Caps maxTokens in generateWithCodePredictor: a request for 4096 runs 2048 steps, about 164 s at
// 12.5 frames a second. runTalkerLoop does not apply it itself.
constexpr int64_t kMaxSteps = 2048;

}  // namespace

// Runs one step after the prompt; `offset` is the number of positions already in the cache. A
// compiled function takes only arrays, so the cache reaches it through boundTalkerCache_, which is
// set just for the call.
TalkerModel::Output Qwen3TTSModel::executeTalkerStep(const Array& embeds, int64_t offset,
                                                     std::vector<tensor::nn::KVCache>& cache) {
  if (!compiledTalkerStep) return (*talker)(embeds, positionArray(offset), Array(), cache);
  boundTalkerCache_ = &cache;
  const auto out = compiledTalkerStep({embeds, positionArray(offset)});
  boundTalkerCache_ = nullptr;
  // The order follows the lambda in setupCompilation: logits first, then the hidden state.
  return {out[0], out[1]};
}

// Applies the codec head to position P - 1 alone, since only the token after the prompt is
// sampled. Slicing P - 1 to P keeps the sequence axis with length 1.
Array Qwen3TTSModel::lastPromptLogits(const TalkerModel::Output& prompt) const {
  const int64_t P = prompt.hidden.shape(1);
  return (*talker->codecHead)(tensor::sliceAxis(prompt.hidden, 1, P - 1, P));
}

// Returns the normalised hidden state, not logits: the caller applies the lmHead of the group it
// is predicting.
Array Qwen3TTSModel::executeCPTransformerStep(const Array& hidden, std::vector<tensor::nn::KVCache>& cache) {
  if (!compiledCPTransformer) return (*codePredictor->norm)(codePredictor->hidden(hidden, cache));
  boundCPCache_ = &cache;
  const Array out = compiledCPTransformer({hidden})[0];
  boundCPCache_ = nullptr;
  return out;
}

// The lambdas read the bound cache pointers when they run, so one compiled function serves
// whichever cache the step method has bound. Calling them without binding a cache first would
// dereference an unset pointer.
void Qwen3TTSModel::setupCompilation() {
  compiledTalkerStep = tensor::compile(
      [this](const std::vector<Array>& in) {
        const auto out = (*talker)(in[0], in[1], Array(), *boundTalkerCache_);
        return std::vector<Array>{out.logits, out.hidden};
      },
      true);
  compiledCPTransformer = tensor::compile([this](const std::vector<Array>& in) {
    return std::vector<Array>{(*codePredictor->norm)(codePredictor->hidden(in[0], *boundCPCache_))};
  });
}

// Greedy mode and topK are fixed inside a compiled function and so form its key; temperature and
// noise are inputs and need no new entry. Top-k 50 at temperatures 0.9 and 0.7 shares the key
// {false, 50}, while temperature 0 gives {true, 0} whatever topK is.
Array Qwen3TTSModel::executeCompiledCodePredictorFrame(const Array& inputsEmbeds, const SamplingConfig& sampling) {
  const bool greedy = sampling.temperature <= 0.0f;
  const CodePredictorFrameCompileKey key{greedy, greedy ? 0 : sampling.topK};
  auto found = compiledCodePredictorFrames.find(key);
  if (found == compiledCodePredictorFrames.end()) {
    // The function captures the shared pointer rather than `this`, so it keeps the predictor alive
    // itself.
    auto predictor = codePredictor;
    found =
        compiledCodePredictorFrames
            .emplace(key, tensor::compile([predictor, key](const std::vector<Array>& in) {
                       return std::vector<Array>{predictor->predictFrame(in[0], in[1], in[2], key.topK, key.greedy)};
                     }))
            .first;
  }
  const int64_t G = config.codePredictor.numCodeGroups, V = config.codePredictor.vocabSize;
  // Noise is drawn outside the compiled function and passed in, so a reused function still gets
  // fresh values for each frame. Greedy frames pass zeros of the same shape to keep the three
  // inputs.
  Array noise;
  if (greedy) {
    noise = tensor::zeros({G - 1, V});
  } else {
    std::vector<Array> rows;
    // One row for each group the predictor fills: 16 groups give 15 rows, stacked to {15, 2048}
    // with the default sizes.
    for (int64_t g = 0; g + 1 < G; ++g) rows.push_back(tensor::random::gumbel({V}));
    noise = tensor::stack(rows, 0);
  }
  return found->second({inputsEmbeds, Array::scalar(sampling.temperature, tensor::float32), noise})[0];
}

// Joins the talker's hidden state and the embedding of its own code along the sequence axis,
// giving the predictor two positions. The result holds the codes of groups 1 and up, without
// firstToken.
std::vector<int32_t> Qwen3TTSModel::predictCodebooksForTimestep(const Array& hiddenState, int32_t firstToken,
                                                                const SamplingConfig& cpSampling) {
  const Array embedded = talker->embedCodec(idArray32({firstToken}));
  const Array input = tensor::concatenate({hiddenState, tensor::astype(embedded, hiddenState.dtype())}, 1);
  return executeCompiledCodePredictorFrame(input, cpSampling).toVector<int32_t>();
}

// The prompt pass yields frame 0, and each later step feeds the previous frame's codes back in to
// get the next. Frame 0 is sampled whatever `steps` is, so callers must rule out values below 1.
// An exception from `check` or `sink` discards the take, which is local.
Qwen3TTSModel::TalkerTake Qwen3TTSModel::runTalkerLoop(const PrefillEmbeddings& prefill, const SamplingConfig& sampling,
                                                       int64_t steps, const std::function<void()>& check,
                                                       const char* name, const FrameSink& sink) {
  TalkerTake take;
  // The talker's own codes are the history its sampling penalises.
  std::vector<std::vector<int32_t>>& codebooks = take.codebooks;
  codebooks.resize(static_cast<size_t>(config.codePredictor.numCodeGroups));
  const auto tell = [&](const TalkerStep& step) {
    if (sink) sink(codebooks, step);
  };
  const SamplingConfig cpSampling = codePredictorSampling(sampling);
  const int64_t P = prefill.prefillEmbeds.shape(1);
  // Room for the prompt and the steps: with P = 20 and 100 steps, the loop uses offsets 20 to 118,
  // inside 120 positions.
  std::vector<tensor::nn::KVCache> cache =
      tensor::nn::layerCaches(talker->layers.size(), P + std::max<int64_t>(steps, 1));
  const auto first = (*talker)(prefill.prefillEmbeds, positionArray(0), Array(), cache);
  check();
  int32_t token =
      Sampler::sampleToken(lastPromptLogits(first), sampling, codebooks[0], kSuppressed, CodecTokens::codecEos);
  check();
  // Speech that ends on the first token leaves all codebooks empty, which
  // generateWithCodePredictor sees as N == 0.
  if (token == CodecTokens::codecEos) {
    take.endOfSpeech = true;
    tell({0, true, false});
    return take;
  }
  codebooks[0].push_back(token);
  std::vector<int32_t> codes =
      predictCodebooksForTimestep(tensor::sliceAxis(first.hidden, 1, P - 1, P), token, cpSampling);
  check();
  // Group 0 is the talker's token, so codes[i] belongs to group i + 1. The books must grow
  // together, because they are later stacked as rows of equal length.
  for (size_t i = 0; i < codes.size(); ++i) codebooks[i + 1].push_back(codes[i]);
  tell({0, false, false});

  const int64_t T = prefill.trailingTextHidden.shape(1);
  int64_t trailing = 0;
  for (int64_t s = 1; s < steps; ++s) {
    check();
    // One text position is fed per step until they run out, then the pad embedding. With T = 3,
    // steps 1 to 3 take positions 0 to 2 and step 4 starts the padding.
    const Array text =
        trailing < T ? tensor::sliceAxis(prefill.trailingTextHidden, 1, trailing, trailing + 1) : prefill.ttsPadEmbed;
    if (trailing < T) ++trailing;
    // The previous frame enters as one vector: the embedding of the talker's code plus the
    // combined embedding of the other groups.
    const Array codec = talker->embedCodec(idArray32({token})) + codePredictor->batchEmbedAllGroups(codes);
    const Array input = tensor::astype(text + codec, prefill.prefillEmbeds.dtype());
    // The prompt fills positions 0 to P - 1, so step 1, which feeds frame 0, runs at offset P.
    const auto step = executeTalkerStep(input, P + s - 1, cache);
    token = Sampler::sampleToken(step.logits, sampling, codebooks[0], kSuppressed, CodecTokens::codecEos);
    take.endOfSpeech = token == CodecTokens::codecEos;
    // The end token is not stored, so the codebooks hold only real frames; the sink is still told
    // of that step.
    if (!take.endOfSpeech) {
      codebooks[0].push_back(token);
      codes = predictCodebooksForTimestep(step.hidden, token, cpSampling);
      check();
      for (size_t i = 0; i < codes.size(); ++i) codebooks[i + 1].push_back(codes[i]);
    }
    tell({s, take.endOfSpeech, s == steps - 1});
    if (take.endOfSpeech) return take;
    const size_t count = codebooks[0].size();
    if (s % 50 == 0)
      audio::AudioLog::inference.debug(std::string(name) + ": " + std::to_string(count) + " tokens (~" +
                                       fixed(double(count) / 12.5, 1) + "s audio)");
  }
  // A take that runs to its limit is the caller's to judge (the engine retries one whose length
  // does not fit its text), so this is no error.
  audio::AudioLog::inference.info(std::string(name) + " stopped at its limit of " + std::to_string(steps) +
                                  " codec frames (~" + fixed(double(codebooks[0].size()) / 12.5, 1) +
                                  "s audio) before the end of speech");
  return take;
}

GeneratedCodes Qwen3TTSModel::generateWithCodePredictor(const PrefillEmbeddings& prefill,
                                                        const SamplingConfig& sampling,
                                                        const CheckCancellation& check) {
  auto checkpoint = [&] {
    if (check) check();
  };
  // Zero must be refused here, since the loop samples frame 0 before it looks at its limit.
  if (sampling.maxTokens < 1) throw std::invalid_argument("generateWithCodePredictor: maxTokens must be at least 1");
  checkpoint();
  const int64_t maxSteps = std::min<int64_t>(sampling.maxTokens, kMaxSteps);
  const TalkerTake take = runTalkerLoop(prefill, sampling, maxSteps, checkpoint, "Talker", {});
  const int64_t N = int64_t(take.codebooks[0].size());
  if (N == 0) return {tensor::zeros({1, 16, 0}), 0};
  audio::AudioLog::inference.debug("Talker done: " + std::to_string(N) + " codec tokens (~" +
                                   fixed(double(N) / 12.5, 1) + "s audio)");
  std::vector<Array> rows;
  // Each book becomes {1, N}; stacking on axis 1 gives {1, groups, N}.
  for (const auto& book : take.codebooks) rows.push_back(Array::fromVector(book, {1, N}));
  return {tensor::stack(rows, 1), N};
}

// Runs the prompt pass, a talker step, the predictor's paths and the codec once, so their
// first-run cost falls here. Without a tokenizer it returns before setupCompilation, and the steps
// then run uncompiled.
void Qwen3TTSModel::warmUp() {
  if (!tokenizer) return;
  setupCompilation();
  std::vector<int64_t> textTokens{151644, 77091, 198};
  for (int64_t id : tokenizer->encode("hi")) textTokens.push_back(id);
  textTokens.insert(textTokens.end(), {151645, 198, 151644, 77091, 198});
  const PrefillEmbeddings prefill =
      buildPrefillEmbeddings(textTokens, buildCodecPrefix(CodecTokens::languageEnglish, std::nullopt), std::nullopt);
  tensor::eval(prefill.prefillEmbeds, prefill.trailingTextHidden, prefill.ttsPadEmbed);
  const int64_t P = prefill.prefillEmbeds.shape(1);
  std::vector<tensor::nn::KVCache> cache = tensor::nn::layerCaches(talker->layers.size(), P + 1);
  const auto full = (*talker)(prefill.prefillEmbeds, positionArray(0), Array(), cache);
  lastPromptLogits(full).eval();
  // The embedding of code 0 is a one-position input of the right width and type for the single
  // steps below.
  const Array zero = tensor::astype(talker->embedCodec(idArray32({0})), prefill.prefillEmbeds.dtype());
  executeTalkerStep(zero, P, cache).logits.eval();
  const Array frame = tensor::concatenate({tensor::sliceAxis(full.hidden, 1, P - 1, P), zero}, 1);
  tensor::eval(codePredictor->predictAllGroupsParallel(frame));
  std::vector<tensor::nn::KVCache> cpCache;
  (*codePredictor)(frame, 0, cpCache).eval();
  // The call above covers group 0 and starts the cache; with 16 groups this loop runs heads 1 to
  // 14, one position each.
  for (int64_t g = 1; g <= config.codePredictor.numCodeGroups - 2; ++g)
    (*codePredictor->lmHeads[size_t(g)])(executeCPTransformerStep(zero, cpCache)).eval();
  // Leaves these settings' functions in the map. A request with another topK compiles its own on
  // first use.
  tensor::eval(executeCompiledCodePredictorFrame(frame, SamplingConfig::defaultConfig()),
               executeCompiledCodePredictorFrame(frame, SamplingConfig::greedy()));
  codecDecoder->setupCompilation();
  codecDecoder->warmUp();
}

}  // namespace qwen3tts
