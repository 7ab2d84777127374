/*
 * Turns a prompt into text: it tokenizes, runs one pass over the whole prompt to fill the caches,
 * then alternates between picking a token and feeding that token back for the next logits. The ids
 * gathered so far are shared by the sampler, which receives them for each pick, and by the piece
 * writer, which decodes them whole and passes on only what is new. A stop token, the token budget
 * or a refusing callback ends the loop, and the returned text is then decoded afresh from all
 * gathered ids.
 */
#include "FluxTextEncoders/Generation/GenerationLoop.h"

#include <chrono>

#include "FluxTextEncoders/Generation/TokenSampler.h"
#include "MLXProfiler/MLXProfiler.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/Transforms.h"

namespace fluxtext {

using tensor::Array;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t chunkTokens = 10;
constexpr int64_t cacheClearInterval = 20;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Feeds the callback the text of the generated ids piece by piece. Each piece is the new part
// of the decoded whole, less a trailing incomplete character, which waits for its other bytes.
class PieceWriter {
 public:
  // Prompt and callback are held by reference, so both must outlive the writer; in run they are
  // the caller's arguments.
  PieceWriter(const GenerationLoop::Prompt& prompt, const TokenCallback& onToken, bool profiled)
      : prompt_(prompt), onToken_(onToken), profiled_(profiled) {}

  // Whether the consumer wants more. The last call passes on what is left, if anything.
  bool write(const std::vector<int32_t>& generated, bool last, bool pendingTokens = true) {
    const auto start = Clock::now();
    std::string text = prompt_.decode(generated);
    if (profiled_) mlxprofiler::MLXProfiler::shared().addDecodingTime(secondsSince(start));
    static const std::string replacement = "\xEF\xBF\xBD";
    // EF BF BD is U+FFFD in UTF-8, the mark a decoder leaves for an incomplete character. The last
    // call keeps it, since no further bytes can complete it.
    if (!last) {
      while (text.size() >= replacement.size() &&
             text.compare(text.size() - replacement.size(), replacement.size(), replacement) == 0)
        text.resize(text.size() - replacement.size());
    }
    // Counts bytes already passed on: with 12 written and 20 decoded, the piece is bytes 12 to 19.
    // If the text comes out no longer than before, the piece is empty and the count never moves
    // back.
    std::string piece = text.size() > written_ ? text.substr(written_) : std::string();
    written_ = std::max(written_, text.size());
    if (!pendingTokens && piece.empty()) return true;
    return onToken_(piece);
  }

 private:
  const GenerationLoop::Prompt& prompt_;
  const TokenCallback& onToken_;
  bool profiled_;
  size_t written_ = 0;
};

}  // namespace

GenerationResult GenerationLoop::run(const Model& model, const Prompt& prompt, const GenerateParameters& parameters,
                                     const TokenCallback& onToken) {
  auto& profiler = mlxprofiler::MLXProfiler::shared();
  const auto start = Clock::now();
  if (parameters.seed) tensor::random::seed(*parameters.seed);
  if (prompt.profiled) profiler.startTokenization();
  const std::vector<int32_t> ids = prompt.tokenize();
  const Array input = Array::fromVector(ids, {1, int64_t(ids.size())}, tensor::int32);
  if (prompt.profiled) profiler.endTokenization(int64_t(ids.size()));

  auto cache = model.createCache();
  if (prompt.profiled) profiler.startPrefill();
  Array logits = model.nextTokenLogits(input, &cache);
  // Forces the prompt pass to be computed here, so its cost falls into the prefill phase and not
  // into generation.
  logits.eval();
  if (prompt.profiled) {
    profiler.endPrefill();
    profiler.startGeneration();
  }

  const bool streaming = bool(onToken);
  PieceWriter writer(prompt, onToken, prompt.profiled);
  std::vector<int32_t> generated;
  size_t pending = 0;
  bool refused = false;
  const int64_t maxTokens = std::max<int64_t>(parameters.maxTokens, 0);
  // The sampler is handed generated ids only, so this first pick sees an empty history, not the
  // prompt.
  Array next = TokenSampler::pick(logits, parameters, generated, prompt.repetitionWindow);
  for (int64_t i = 1; i <= maxTokens; ++i) {
    tensor::asyncEval({next});
    const int32_t token = next.item<int32_t>();
    // Tested before the push, which keeps the stop token out of the text, the ids and the count.
    if (prompt.isStop(token)) break;
    generated.push_back(token);
    if (streaming && ++pending == chunkTokens) {
      pending = 0;
      if (!writer.write(generated, false)) {
        refused = true;
        break;
      }
    }
    logits = model.nextTokenLogits(Array::fromVector(std::vector<int32_t>{token}, {1, 1}, tensor::int32), &cache);
    next = TokenSampler::pick(logits, parameters, generated, prompt.repetitionWindow);
    if (i % cacheClearInterval == 0) tensor::memory::clearCache();
  }
  // After 25 tokens, pieces went out at 10 and 20 and 5 are pending here. After 20, none are
  // pending, so the callback runs again only if held-back text remains. A consumer that refused is
  // not called again.
  if (streaming && !refused) writer.write(generated, true, pending > 0);
  if (prompt.profiled) profiler.endGeneration(int64_t(generated.size()));

  GenerationResult result;
  // Taken before the final decode, which therefore doesn't lower the speed; tokenization and
  // prefill do count, so 50 tokens in 2 seconds overall gives 25 per second.
  result.totalTime = secondsSince(start);
  const auto decodeStart = Clock::now();
  result.text = prompt.decode(generated);
  if (prompt.profiled) profiler.addDecodingTime(secondsSince(decodeStart));
  for (auto& layer : cache) layer.clear();
  tensor::memory::clearCache();
  result.tokens = generated;
  result.promptTokens = int64_t(ids.size());
  result.generatedTokens = int64_t(generated.size());
  result.tokensPerSecond = result.totalTime > 0 ? double(result.generatedTokens) / result.totalTime : 0.0;
  return result;
}

}  // namespace fluxtext
