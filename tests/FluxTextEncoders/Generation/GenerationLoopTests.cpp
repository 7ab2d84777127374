#include <gtest/gtest.h>

#include <cmath>

#include "FluxTextEncoders/Generation/GenerationLoop.h"
#include "FluxTextEncoders/Generation/TextStream.h"
#include "FluxTextEncoders/Generation/TokenSampler.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

namespace fluxtext {
namespace {

using tensor::Array;

// A model that answers a script: the k-th call's logits make script[k] the most likely id.
struct ScriptedModel {
  explicit ScriptedModel(std::vector<int32_t> s) : script(std::move(s)) {}
  std::vector<int32_t> script;
  int64_t vocabulary = 300;
  size_t calls = 0;
  std::vector<int64_t> stepLengths;

  GenerationLoop::Model model() {
    return {[] { return std::vector<tensor::nn::KVCache>(2); },
            [this](const Array& ids, std::vector<tensor::nn::KVCache>*) {
              stepLengths.push_back(ids.shape(1));
              std::vector<float> row(size_t(vocabulary), 0.0f);
              row[size_t(script[std::min(calls++, script.size() - 1)])] = 10.0f;
              return Array::fromVector(row, {vocabulary});
            }};
  }
};

// Id i decodes to the byte i (ids of 256 and more to nothing); 0 is the stop id.
GenerationLoop::Prompt bytePrompt(std::vector<int32_t> ids = {7, 7, 7}) {
  return {[ids] { return ids; }, [](int32_t id) { return id == 0; },
          [](const std::vector<int32_t>& generated) {
            std::string text;
            for (int32_t id : generated)
              if (id < 256) text += char(id);
            return text;
          },
          20, false};
}

std::vector<int32_t> repeated(int32_t id, size_t n) { return std::vector<int32_t>(n, id); }

TEST(GenerationLoopTest, StopsAtTheStopTokenAndAtTheBudget) {
  struct Case {
    const char* name;
    std::vector<int32_t> script;
    int64_t maxTokens;
    size_t generated;
  };
  const Case cases[] = {
      {"budget of 0", {65, 66, 67}, 0, 0},
      {"negative budget", {65, 66, 67}, -4, 0},
      {"first token stops", {0, 65}, 10, 0},
      {"stop after three", {65, 66, 67, 0, 68}, 10, 3},
      {"budget before stop", {65, 66, 67, 68, 69, 0}, 4, 4},
  };
  for (const auto& c : cases) {
    ScriptedModel scripted(c.script);
    auto p = GenerateParameters::greedy();
    p.maxTokens = c.maxTokens;
    const auto r = GenerationLoop::run(scripted.model(), bytePrompt(), p, {});
    EXPECT_EQ(r.generatedTokens, int64_t(c.generated)) << c.name;
    EXPECT_EQ(r.tokens, std::vector<int32_t>(c.script.begin(), c.script.begin() + long(c.generated))) << c.name;
    EXPECT_EQ(r.text, std::string(c.script.begin(), c.script.begin() + long(c.generated))) << c.name;
    EXPECT_EQ(r.promptTokens, 3);
    if (c.generated == 0) {
      EXPECT_EQ(r.tokensPerSecond, 0.0) << c.name;
    }
    // The prefill runs over the prompt, then one position per step.
    ASSERT_FALSE(scripted.stepLengths.empty()) << c.name;
    EXPECT_EQ(scripted.stepLengths.front(), 3);
    for (size_t i = 1; i < scripted.stepLengths.size(); ++i) EXPECT_EQ(scripted.stepLengths[i], 1);
  }
}

TEST(GenerationLoopTest, StreamsPiecesOfTenTokens) {
  ScriptedModel scripted(repeated(65, 25));
  scripted.script.push_back(0);
  std::vector<std::string> pieces;
  const auto r =
      GenerationLoop::run(scripted.model(), bytePrompt(), GenerateParameters::greedy(), [&](const std::string& piece) {
        pieces.push_back(piece);
        return true;
      });
  EXPECT_EQ(pieces, (std::vector<std::string>{std::string(10, 'A'), std::string(10, 'A'), std::string(5, 'A')}));
  EXPECT_EQ(r.generatedTokens, 25);

  // A consumer that refuses the first piece gets exactly that one; the result holds its tokens.
  ScriptedModel refused(repeated(66, 40));
  int calls = 0;
  const auto stopped =
      GenerationLoop::run(refused.model(), bytePrompt(), GenerateParameters::greedy(), [&](const std::string& piece) {
        ++calls;
        EXPECT_EQ(piece, std::string(10, 'B'));
        return false;
      });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stopped.generatedTokens, 10);
}

TEST(GenerationLoopTest, ACharacterSplitAcrossPiecesArrivesWhole) {
  // Nine ASCII bytes, then the two bytes of "é" straddling the first piece's end.
  std::vector<int32_t> script = repeated('a', 9);
  script.push_back(0xC3);
  script.push_back(0xA9);
  script.push_back('z');
  script.push_back(0);
  ScriptedModel scripted(script);
  auto prompt = bytePrompt();
  prompt.decode = [](const std::vector<int32_t>& ids) {
    std::string bytes;
    for (int32_t id : ids) bytes += char(id);
    // Like the tokenizers: an incomplete sequence at the end reads as U+FFFD.
    if (!bytes.empty() && (unsigned char)bytes.back() == 0xC3) bytes.replace(bytes.size() - 1, 1, "\xEF\xBF\xBD");
    return bytes;
  };
  std::string streamed;
  std::vector<std::string> pieces;
  GenerationLoop::run(scripted.model(), prompt, GenerateParameters::greedy(), [&](const std::string& piece) {
    pieces.push_back(piece);
    streamed += piece;
    return true;
  });
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], std::string(9, 'a'));
  EXPECT_EQ(pieces[1], "\xC3\xA9z");
}

TEST(TokenSamplerTest, RepetitionPenaltyOnceForEachRecentId) {
  const Array row = Array::fromVector<float>({2, -2, 4, 1}, {4});
  struct Case {
    std::vector<int32_t> history;
    int64_t window;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {{0, 1, 0}, 20, {1, -4, 4, 1}},     // repeated id penalised once; negative logits multiplied
      {{0, 1, 2}, 1, {2, -2, 2, 1}},      // only the last id of the window
      {{0, 1, 2}, 0, {2, -2, 4, 1}},      // a window of 0 applies nothing
      {{9, -1, 3}, 20, {2, -2, 4, 0.5f}}  // ids outside the row are skipped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenSampler::applyRepetitionPenalty(row, 2.0f, c.history, c.window).toVector<float>(), c.expected);
  }
  EXPECT_EQ(TokenSampler::applyRepetitionPenalty(row, 1.0f, {0}, 20).toVector<float>(),
            (std::vector<float>{2, -2, 4, 1}));
}

TEST(TokenSamplerTest, NucleusKeepsTheMostLikelyTokens) {
  // Probabilities about 0.64, 0.24, 0.09, 0.03.
  const Array row = Array::fromVector<float>({3, 2, 1, 0}, {4});
  GenerateParameters p = GenerateParameters::balanced();
  p.repetitionPenalty = 1.0f;
  p.temperature = 1.0f;
  std::vector<int> counts(4, 0);
  for (float topP : {0.5f, 0.8f, 1.0f}) {
    p.topP = topP;
    std::fill(counts.begin(), counts.end(), 0);
    tensor::random::seed(11);
    for (int i = 0; i < 400; ++i) ++counts[size_t(TokenSampler::pick(row, p, {}, 20).item<int32_t>())];
    const int kept = topP == 0.5f ? 1 : topP == 0.8f ? 2 : 4;
    for (int t = 0; t < 4; ++t) {
      if (t < kept)
        EXPECT_GT(counts[size_t(t)], 0) << topP << " " << t;
      else
        EXPECT_EQ(counts[size_t(t)], 0) << topP << " " << t;
    }
  }
  p.temperature = 0.0f;
  EXPECT_EQ(TokenSampler::pick(row, p, {}, 20).item<int32_t>(), 0);
}

TEST(TextStreamTest, DeliversPiecesAndStopsWhenDropped) {
  auto producer = [](int* produced) {
    return [produced](const TokenCallback& onPiece) {
      for (int i = 0; i < 100000; ++i) {
        if (!onPiece(std::to_string(i))) return;
        ++*produced;
      }
    };
  };
  int all = 0;
  {
    TextStream stream(producer(&all));
    int read = 0;
    while (auto piece = stream.next()) ++read;
    EXPECT_EQ(read, 100000);
  }
  // A generation without an end of its own: only dropping the stream stops it (a bounded one
  // can finish before the drop on a busy machine, which proves nothing).
  int some = 0;
  {
    TextStream stream([&some](const TokenCallback& onPiece) {
      while (onPiece(std::to_string(some))) ++some;
    });
    EXPECT_EQ(stream.next(), std::optional<std::string>("0"));
  }  // dropped: the generation ends at its next piece, or this scope never closes
  EXPECT_GE(some, 1);

  TextStream failing([](const TokenCallback& onPiece) {
    onPiece("x");
    throw std::runtime_error("model failed");
  });
  EXPECT_EQ(failing.next(), std::optional<std::string>("x"));
  EXPECT_THROW(failing.next(), std::runtime_error);
}

TEST(GenerationResultTest, Summary) {
  GenerationResult r;
  r.promptTokens = 12;
  r.generatedTokens = 34;
  r.tokensPerSecond = 25.26;
  r.totalTime = 1.346;
  EXPECT_EQ(r.summary(), "Prompt: 12 tokens\nGenerated: 34 tokens\nSpeed: 25.3 tokens/s\nTime: 1.35s");
}

}  // namespace
}  // namespace fluxtext
