/*
 * Runs the Mistral, Qwen3 and Qwen3-VL generators on tiny checkpoints written to temporary
 * folders. Greedy output is compared with a full forward pass at each step, which checks the
 * generators against the model itself instead of against stored tokens. Further tests cover
 * stopping, seeding, callbacks and the chat layout. The last two go through the shared
 * FluxTextEncoders object, whose loaded models outlive a single call, so the order of loads and
 * unloads matters there.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "FluxTextEncoders/FluxTextEncoders.h"
#include "FluxTextEncoders/Generation/MistralGenerator.h"
#include "FluxTextEncoders/Generation/QwenGenerators.h"
#include "FluxTextEncoders/Tokenizer/TekkenTokenizerError.h"
#include "Tensor/Ops.h"
#include "tests/FluxTextEncoders/TestFiles.h"
#include "tests/Support/ByteLevelTokenizer.h"
#include "tests/Support/ThrownError.h"
#include "tests/Support/TinyMistral.h"

namespace fluxtext {
namespace {

using tensor::Array;

// Writes the checkpoints once for the whole suite; tests load their own models from the folders.
// The shared front object is unloaded after each test, so a model loaded through it does not carry
// over to the next one.
class GeneratorTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    mistralFolder_ = testfiles::freshTempDir("gen-mistral");
    tiny::writeTinyMistral(mistralFolder_, tiny::mistralSpec());
    // Same spec as the first folder but with 8 bits, so the arg-max test covers both weight
    // formats.
    packedFolder_ = testfiles::freshTempDir("gen-mistral-8bit");
    auto packed = tiny::mistralSpec();
    packed.bits = 8;
    tiny::writeTinyMistral(packedFolder_, packed);
    qwenFolder_ = testfiles::freshTempDir("gen-qwen3");
    tiny::writeCheckpoint(qwenFolder_, tiny::qwenWithMarkers(2));
    testsupport::writeByteLevelTokenizer(qwenFolder_);
    vlFolder_ = testfiles::freshTempDir("gen-qwen3vl");
    tiny::writeCheckpoint(vlFolder_, tiny::qwenWithMarkers(2));
    // The vision-language folder starts from the same checkpoint spec as the Qwen3 one. Its
    // config.json is then written with the settings nested under text_config and an mrope_section
    // added. This must come after writeCheckpoint, so that the nested form is the one on disk.
    auto text = tiny::configJson(tiny::qwenWithMarkers(2));
    text["rope_scaling"] = {{"mrope_section", {2, 1, 1}}};
    std::ofstream(vlFolder_ / "config.json") << nlohmann::json{{"text_config", text}}.dump();
    testsupport::writeByteLevelTokenizer(vlFolder_);
  }
  void TearDown() override { FluxTextEncoders::shared().unloadModel(); }

  // Static because SetUpTestSuite is static and runs before any fixture object exists.
  static inline std::filesystem::path mistralFolder_, packedFolder_, qwenFolder_, vlFolder_;
};

// Checks that every generated token is the arg-max of one uncached pass over everything before it,
// and that a generation that stopped early stopped at the arg-max.
template <typename Forward>
void expectArgmaxAtEveryStep(const std::vector<int32_t>& prompt, const GenerationResult& r, int64_t maxTokens,
                             int32_t stop, Forward forward) {
  std::vector<int32_t> context = prompt;
  // The loop goes one step past the last token to check why the run ended. With 3 tokens and a
  // budget of 8, the pass at j = 3 must predict the stop id. With 8 tokens the budget ended the
  // run, so there is nothing to check and the loop breaks.
  for (size_t j = 0; j <= r.tokens.size(); ++j) {
    if (j == r.tokens.size() && int64_t(j) == maxTokens) break;
    const Array logits = forward(tiny::ids(context));
    // Only the last position along axis 1 predicts the next token.
    const Array last = tensor::sliceAxis(logits, 1, logits.shape(1) - 1, logits.shape(1));
    const int32_t best = int32_t(tensor::argmax(last).item<uint32_t>());
    if (j == r.tokens.size()) {
      EXPECT_EQ(best, stop) << "stopped without the stop token";
    } else {
      EXPECT_EQ(best, r.tokens[j]) << "step " << j;
      // The context grows by the generated token, not by best, so after a mismatch the later steps
      // are still judged on what the generator really saw.
      context.push_back(r.tokens[j]);
    }
  }
}

TEST_F(GeneratorTest, GreedyGenerationIsTheArgmaxOfAFullPassAtEveryStep) {
  auto greedy = GenerateParameters::greedy();
  greedy.maxTokens = 8;
  for (const auto& folder : {mistralFolder_, packedFolder_}) {
    SCOPED_TRACE(folder.filename().string());
    auto model = MistralForCausalLM::load(folder.string());
    auto tokenizer = TekkenTokenizer::fromPretrained(folder.string());
    MistralGenerator generator(model, tokenizer);
    const auto r = generator.generate("a cat", greedy);
    // The generator builds its prompt internally, so the test encodes the same single user message
    // to get the starting context. The count check catches a prompt of a different length.
    const auto prompt = tokenizer->encodeChatMessages({{{"role", "user"}, {"content", "a cat"}}});
    EXPECT_EQ(r.promptTokens, int64_t(prompt.size()));
    expectArgmaxAtEveryStep(prompt, r, greedy.maxTokens, tokenizer->eosToken(),
                            [&](const Array& ids) { return model->forward(ids); });
    // Greedy decoding draws no random numbers, so setting a seed must leave the tokens unchanged.
    auto seeded = greedy;
    seeded.seed = 99;
    EXPECT_EQ(generator.generate("a cat", seeded).tokens, r.tokens);
    EXPECT_EQ(r.text, tokenizer->decode(r.tokens, true));
  }
  // One tokenizer and one encoded prompt serve both Qwen blocks, so both generators are held to
  // the chatText layout with thinking off.
  const auto tokenizer = platform::tokenizers::Tokenizer::fromFolder(qwenFolder_, true);
  const auto prompt = tokenizer->encode(Qwen3Generator::chatText({{{"role", "user"}, {"content", "a cat"}}}, false));
  {
    SCOPED_TRACE("Qwen3");
    auto model = Qwen3ForCausalLM::load(qwenFolder_.string());
    Qwen3Generator generator(model, tokenizer);
    const auto r = generator.generate("a cat", greedy, false);
    // 151645 is the id of the <|im_end|> marker, which ends an assistant turn.
    expectArgmaxAtEveryStep(prompt, r, greedy.maxTokens, 151645, [&](const Array& ids) { return model->forward(ids); });
    // A second run on the same generator must match the first, so no state from the earlier run
    // may leak into it.
    EXPECT_EQ(generator.generate("a cat", greedy, false).tokens, r.tokens);
  }
  {
    SCOPED_TRACE("Qwen3-VL");
    auto model = Qwen3VLForCausalLM::load(vlFolder_.string());
    Qwen3VLGenerator generator(model, tokenizer);
    const auto r = generator.generate("a cat", greedy);
    expectArgmaxAtEveryStep(prompt, r, greedy.maxTokens, 151645, [&](const Array& ids) { return model->forward(ids); });
  }
}

TEST_F(GeneratorTest, StopsAtTheEndOfSequenceAndAtTheBudget) {
  const auto silent = testfiles::freshTempDir("gen-silent");
  // This checkpoint is expected to give the stop token first, which leaves no tokens and an empty
  // text.
  tiny::writeSilentMistral(silent, tiny::mistralSpec());
  MistralGenerator ends(MistralForCausalLM::load(silent.string()), TekkenTokenizer::fromPretrained(silent.string()));
  const auto ended = ends.generate("a cat", GenerateParameters::balanced());
  EXPECT_EQ(ended.generatedTokens, 0);
  EXPECT_EQ(ended.text, "");

  MistralGenerator generator(MistralForCausalLM::load(mistralFolder_.string()),
                             TekkenTokenizer::fromPretrained(mistralFolder_.string()));
  for (int64_t budget : {0, 3}) {
    auto p = GenerateParameters::creative();
    p.maxTokens = budget;
    p.seed = 3;
    const auto r = generator.generate("a cat", p);
    // Sampling may reach the stop token before the budget, so the budget is only an upper bound.
    // With a budget of 0 the prompt is still counted, and the speed is reported as exactly 0.
    EXPECT_LE(r.generatedTokens, budget);
    EXPECT_GT(r.promptTokens, 0);
    if (budget == 0) {
      EXPECT_EQ(r.text, "");
      EXPECT_EQ(r.tokensPerSecond, 0.0);
    }
  }
}

TEST_F(GeneratorTest, SeededSamplingIsReproducible) {
  auto model = MistralForCausalLM::load(mistralFolder_.string());
  MistralGenerator generator(model, TekkenTokenizer::fromPretrained(mistralFolder_.string()));
  auto p = GenerateParameters::creative();
  p.maxTokens = 12;
  // A high temperature flattens the distribution, which makes equal outputs by chance less likely.
  // Both runs share one generator, so they match only if the seed is applied at the start of each
  // run.
  p.temperature = 1.5f;
  p.seed = 1234;
  const auto first = generator.generate("hello", p);
  const auto second = generator.generate("hello", p);
  EXPECT_EQ(first.tokens, second.tokens);
  EXPECT_EQ(first.text, second.text);
}

TEST_F(GeneratorTest, ChatCallbackWithoutStreamingGetsTheWholeTextOnce) {
  auto model = MistralForCausalLM::load(mistralFolder_.string());
  MistralGenerator generator(model, TekkenTokenizer::fromPretrained(mistralFolder_.string()));
  auto p = GenerateParameters::greedy();
  // Streaming delivers pieces of ten tokens, so a run of up to 25 tokens could give three
  // callbacks. Exactly one call shows that the text was held back until the end.
  p.maxTokens = 25;
  std::vector<std::string> calls;
  const auto r = generator.chat({{{"role", "user"}, {"content", "hi"}}}, p, false, [&](const std::string& text) {
    calls.push_back(text);
    return true;
  });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], r.text);
  // Streamed, the pieces add up to the same text.
  std::string streamed;
  const auto again = generator.chat({{{"role", "user"}, {"content", "hi"}}}, p, true, [&](const std::string& piece) {
    streamed += piece;
    return true;
  });
  EXPECT_EQ(streamed, again.text);
  EXPECT_EQ(again.text, r.text);
}

// Needs no model: chatText and withoutEmptyThinking are static and work on plain strings.
TEST(Qwen3GeneratorTextTest, ChatLayoutAndThinkingCleanup) {
  using Messages = std::vector<platform::tokenizers::ChatMessage>;
  const std::string system = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n";
  struct Case {
    Messages messages;
    bool thinking;
    std::string text;
  };
  // The cases fix these rules: a default system message is added unless the conversation brings
  // its own; with thinking off, " /no_think" goes on the last user message only; a message without
  // content is left out; and the text ends with an open assistant turn.
  const Case cases[] = {
      {{}, false, system + "<|im_start|>assistant\n"},
      {{{{"role", "system"}, {"content", "S"}}, {{"role", "user"}, {"content", "U"}}},
       false,
       "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU /no_think<|im_end|>\n<|im_start|>assistant\n"},
      {{{{"role", "user"}, {"content", "A"}},
        {{"role", "assistant"}, {"content", "B"}},
        {{"role", "user"}, {"content", "C"}}},
       false,
       system + "<|im_start|>user\nA<|im_end|>\n<|im_start|>assistant\nB<|im_end|>\n<|im_start|>user\nC "
                "/no_think<|im_end|>\n"
                "<|im_start|>assistant\n"},
      {{{{"role", "assistant"}, {"content", "B"}}, {{"role", "user"}}},
       false,
       system + "<|im_start|>assistant\nB<|im_end|>\n<|im_start|>assistant\n"},
      {{{{"role", "user"}, {"content", "U"}}}, true, system + "<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Qwen3Generator::chatText(c.messages, c.thinking), c.text);

  // An empty thinking block is removed along with the surrounding whitespace, but a block with
  // content is left untouched.
  EXPECT_EQ(Qwen3Generator::withoutEmptyThinking("<think>\n\n</think>\n\nword\n"), "word");
  EXPECT_EQ(Qwen3Generator::withoutEmptyThinking("<think>idea</think> word"), "<think>idea</think> word");
}

// Follows the front object from unloaded to loaded and back. Before a load, each route reports its
// own error kind: modelNotLoaded for the Mistral calls, kleinNotLoaded for Qwen3 chat and
// invalidInput for Qwen3-VL.
TEST_F(GeneratorTest, FrontObjectMistralRoutes) {
  auto& encoders = FluxTextEncoders::shared();
  EXPECT_FALSE(encoders.isModelLoaded());
  EXPECT_FALSE(encoders.config().has_value());
  try {
    encoders.generate("a cat", GenerateParameters::greedy());
    FAIL();
  } catch (const FluxEncoderError& e) {
    EXPECT_EQ(e.kind(), FluxEncoderError::Kind::modelNotLoaded);
    EXPECT_STREQ(e.what(), "Model not loaded. Call loadModel() first.");
  }
  EXPECT_EQ(testsupport::thrownKind<FluxEncoderError>([&] { encoders.extractPlainEmbeddings("a"); }),
            FluxEncoderError::Kind::modelNotLoaded);
  EXPECT_EQ(testsupport::thrownKind<FluxEncoderError>([&] { encoders.encode("a"); }),
            FluxEncoderError::Kind::modelNotLoaded);
  EXPECT_EQ(testsupport::thrownKind<FluxEncoderError>([&] { encoders.chatQwen3({}, GenerateParameters::greedy()); }),
            FluxEncoderError::Kind::kleinNotLoaded);
  EXPECT_EQ(
      testsupport::thrownKind<FluxEncoderError>([&] { encoders.generateQwen3VL("a", GenerateParameters::greedy()); }),
      FluxEncoderError::Kind::invalidInput);

  // A broken tokenizer file fails the load before any model is read.
  const auto broken = testfiles::freshTempDir("gen-broken");
  // The folder is complete at first, and then its tekken.json is replaced by an unclosed JSON
  // object, so the tokenizer is the only thing wrong with it.
  tiny::writeTinyMistral(broken, tiny::mistralSpec());
  testfiles::writeFile(broken / "tekken.json", "{");
  EXPECT_EQ(testsupport::thrownKind<FluxEncoderError>([&] { encoders.loadModel(broken.string()); }),
            FluxEncoderError::Kind::invalidTekkenFile);
  EXPECT_FALSE(encoders.isModelLoaded());

  encoders.loadModel(mistralFolder_.string());
  ASSERT_TRUE(encoders.isModelLoaded());
  EXPECT_EQ(encoders.config()->hiddenSize, tiny::mistralSpec().hidden);
  auto p = GenerateParameters::greedy();
  // A budget of 15 is more than one ten-token piece, so unless the model stops early the stream
  // has to join several pieces to equal the whole text.
  p.maxTokens = 15;
  const auto whole = encoders.generate("a dog", p);
  EXPECT_EQ(encoders.decode(whole.tokens), whole.text);
  auto stream = encoders.generateStream("a dog", p);
  std::string streamed;
  while (auto piece = stream->next()) streamed += *piece;
  EXPECT_EQ(streamed, whole.text);

  encoders.unloadModel();
  EXPECT_FALSE(encoders.isModelLoaded());
  EXPECT_EQ(testsupport::thrownKind<FluxEncoderError>([&] { encoders.decode({1}); }),
            FluxEncoderError::Kind::modelNotLoaded);
}

// Both Qwen routes become usable through Klein loads, first the text model and then the
// vision-language one. The token checks are upper bounds because the stop token may come first.
TEST_F(GeneratorTest, FrontObjectQwenRoutesAfterAKleinLoad) {
  auto& encoders = FluxTextEncoders::shared();
  encoders.loadKleinModel(KleinVariant::klein4B, qwenFolder_.string());
  EXPECT_TRUE(encoders.isQwen3GenerationAvailable());
  auto p = GenerateParameters::greedy();
  p.maxTokens = 4;
  const auto r = encoders.chatQwen3({{{"role", "user"}, {"content", "hi"}}}, p);
  EXPECT_LE(r.generatedTokens, 4);
  encoders.loadKleinVLModel(KleinVariant::klein4B, vlFolder_.string());
  EXPECT_LE(encoders.generateQwen3VL("hi", p).generatedTokens, 4);
  // One unload ends both routes: the generateQwen3VL call that worked just before now reports
  // invalidInput.
  encoders.unloadKleinModel();
  EXPECT_FALSE(encoders.isQwen3GenerationAvailable());
  EXPECT_EQ(testsupport::thrownKind<FluxEncoderError>([&] { encoders.generateQwen3VL("hi", p); }),
            FluxEncoderError::Kind::invalidInput);
}

}  // namespace
}  // namespace fluxtext
