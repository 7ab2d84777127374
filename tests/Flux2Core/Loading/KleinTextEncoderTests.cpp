/*
 * Exercises the Klein text encoder adapter against tiny checkpoints written to disk: its errors
 * before loading, the encoder that adapters share, the folder layouts it accepts, its choice of
 * checkpoint when no folder is named, and its memory estimates. The adapters work through one
 * process-wide FluxTextEncoders instance, so loading or unloading by one of them is seen by the
 * others. The fixture therefore unloads that instance around each of its tests, while the
 * checkpoint itself is written once for the suite.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Flux2Core/Loading/KleinTextEncoder.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "FluxTextEncoders/FluxEncoderError.h"
#include "FluxTextEncoders/FluxTextEncoders.h"
#include "FluxTextEncoders/Loading/TextEncoderModelDownloader.h"
#include "Tensor/IO.h"
#include "Tensor/Ops.h"
#include "tests/Flux2Core/Loading/CheckpointWriters.h"
#include "tests/Flux2Core/Loading/LogLines.h"
#include "tests/Flux2Core/TempHome.h"
#include "tests/Support/ByteLevelTokenizer.h"
#include "tests/Support/TinyCheckpoint.h"
#include "tests/Support/TinyDecoder.h"

namespace flux2 {
namespace {

using fluxtext::KleinVariant;
using fluxtext::Qwen3Variant;
using testing::hasLine;
using testing::logLines;
using D = fluxtext::TextEncoderModelDownloader;

// Enough layers for the klein hidden-state choice, at a tiny width: embeddings [1, 512, 3 × 16].
void writeTinyKleinEncoder(const std::filesystem::path& folder) {
  fluxtext::tiny::Spec s;
  s.layers = 28;
  s.hidden = 16;
  s.heads = 2;
  s.kvHeads = 1;
  s.intermediate = 32;
  s.vocab = 151669;
  fluxtext::tiny::writeCheckpoint(folder, s);
  testsupport::writeByteLevelTokenizer(folder);
}

// The klein repository as published: "model_index.json" at the root, the text encoder in
// text_encoder/ as a two-file series with its index, and its tokenizer in the sibling tokenizer/.
void writeKleinRepository(const std::filesystem::path& root) {
  // Starts from the flat single-file checkpoint and rearranges it, so both layouts hold the same
  // weights and must give the same embeddings.
  const std::filesystem::path encoder = root / "text_encoder";
  writeTinyKleinEncoder(encoder);
  const auto weights = tensor::io::loadSafetensors((encoder / "model.safetensors").string()).arrays;
  // With the single file gone, the shards and their index are the one remaining way to the
  // weights.
  std::filesystem::remove(encoder / "model.safetensors");
  testsupport::saveShardSeries(encoder, weights, "model", 2, "model.safetensors.index.json");
  std::ofstream(encoder / "generation_config.json") << R"({"bos_token_id": 151643, "eos_token_id": 151645})";
  std::filesystem::create_directories(root / "tokenizer");
  // The tokenizer files are moved, not copied, so a loader that looks just inside text_encoder/
  // finds none.
  for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
    std::filesystem::rename(encoder / name, root / "tokenizer" / name);
  std::ofstream(root / "model_index.json")
      << R"({"text_encoder": ["transformers", "Qwen3ForCausalLM"], "tokenizer": ["transformers", "Qwen2TokenizerFast"]})";
}

// Tests read folder_ but must not change it, because the suite shares it. Unloading both before
// and after a test keeps a loaded encoder from leaking in from another suite or out into one.
class KleinTextEncoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = testing::freshDir("klein-encoder");
    writeTinyKleinEncoder(folder_);
  }
  void SetUp() override { fluxtext::FluxTextEncoders::shared().unloadKleinModel(); }
  void TearDown() override { fluxtext::FluxTextEncoders::shared().unloadKleinModel(); }
  static inline std::filesystem::path folder_;
};

TEST_F(KleinTextEncoderTest, EncodingNeedsTheLoadedEncoder) {
  KleinTextEncoder encoder(KleinVariant::klein4B, MistralQuantization::mlx8bit);
  EXPECT_FALSE(encoder.isLoaded());
  EXPECT_EQ(encoder.modelInfo(), "Model not loaded");
  // Each pass tries one entry point. A call that fails to throw runs on into FAIL(), which prints
  // the number of the pass.
  for (int call = 0; call < 3; ++call) {
    try {
      if (call == 0) encoder.encode("a cat");
      if (call == 1) encoder.encodeWithPrompt("a cat", true);
      if (call == 2) encoder.upsamplePrompt("a cat");
      FAIL() << call;
    } catch (const Flux2Error& e) {
      EXPECT_EQ(e.description(), "Model component not loaded: Klein text encoder not loaded");
    }
  }
  encoder.unload();  // harmless when nothing is loaded
  try {
    // A bad path surfaces as the text encoder library's own FluxEncoderError, not as a Flux2Error,
    // so callers of load() have two error types to handle.
    encoder.load(folder_ / "absent");
    FAIL();
  } catch (const fluxtext::FluxEncoderError& e) {
    EXPECT_EQ(e.kind(), fluxtext::FluxEncoderError::Kind::invalidInput);
    EXPECT_EQ(std::string(e.what()), "Invalid input: Model path does not exist: " + (folder_ / "absent").string());
  }
}

TEST_F(KleinTextEncoderTest, AdaptersShareTheOneLoadedEncoder) {
  KleinTextEncoder klein4(KleinVariant::klein4B, MistralQuantization::mlx8bit);
  KleinTextEncoder klein9(KleinVariant::klein9B, MistralQuantization::bf16);
  auto lines = logLines([&] { klein4.load(folder_); });
  EXPECT_EQ(lines.front(), "[Flux2] Loading Klein text encoder (Klein 4B, 8-bit)...");
  EXPECT_EQ(lines.back(), "[Flux2] Klein text encoder loaded successfully");
  EXPECT_TRUE(klein4.isLoaded());
  // klein9 never called load(); it reports loaded because klein4 filled the shared instance.
  EXPECT_TRUE(klein9.isLoaded());
  // These figures describe the chosen variant and quantization, not the files: the tiny checkpoint
  // gives embeddings 48 wide, yet 7680 is reported.
  EXPECT_EQ(
      klein4.modelInfo(),
      "Klein Text Encoder:\n  Variant: Klein 4B\n  Quantization: 8-bit\n  Memory: ~5GB\n  Output dimension: 7680");

  std::string longPrompt;
  for (int i = 0; i < 600; ++i) longPrompt += "cat ";
  // An ordinary, an empty and an overlong prompt must give the same shape, so the sequence is
  // brought to 512 positions whatever the text. usedPrompt still returns the full text, even where
  // the encoder could not take it whole.
  for (const std::string& prompt : {std::string("a red cat"), std::string(), longPrompt}) {
    KleinTextEncoder::Encoded out;
    auto encodeLines = logLines([&] { out = klein9.encodeWithPrompt(prompt); });
    EXPECT_EQ(out.embeddings.shape(), (tensor::Shape{1, 512, 48}));
    EXPECT_EQ(out.usedPrompt, prompt);
    EXPECT_TRUE(hasLine(encodeLines, "[Flux2] Embeddings shape: [1, 512, 48]"));
  }
  auto first = logLines([&] { klein4.encode("a red cat sitting on a very long wall under the moon at night time"); });
  // The log shows the first 50 characters, here ending in the middle of "moon", followed by an
  // ellipsis.
  EXPECT_EQ(first.front(), "[Flux2] Encoding prompt: \"a red cat sitting on a very long wall under the mo...\"");

  // Unloading through either adapter unloads for both, so an adapter can lose its encoder without
  // a call of its own.
  klein9.unload();
  EXPECT_FALSE(klein4.isLoaded());
  EXPECT_FALSE(klein9.isLoaded());
}

// A user with the whole klein download names its text encoder, or the repository itself.
TEST_F(KleinTextEncoderTest, TheKleinRepositoryServesAsTheTextEncoderFolder) {
  const auto repository = testing::freshDir("klein-repository");
  writeKleinRepository(repository);
  KleinTextEncoder encoder(KleinVariant::klein4B, MistralQuantization::bf16);
  encoder.load(folder_);
  // The flat folder gives the reference. Exact equality is fair because the weights, the tokenizer
  // and the computation are the same.
  const auto expected = tensor::astype(encoder.encode("a red cat"), tensor::float32).toVector<float>();
  // The last form matters because a path ending in a slash has an empty file name, and its
  // parent_path() is text_encoder itself rather than the repository, which would misplace the
  // sibling tokenizer/.
  for (const std::filesystem::path& named :
       {repository, repository / "text_encoder", std::filesystem::path((repository / "text_encoder").string() + "/")}) {
    SCOPED_TRACE(named.string());
    // Without this, the encoder from the previous pass would still be in place and could hide a
    // folder that failed to load.
    encoder.unload();
    encoder.load(named);
    EXPECT_EQ(tensor::astype(encoder.encode("a red cat"), tensor::float32).toVector<float>(), expected);
  }
}

TEST_F(KleinTextEncoderTest, LoadWithoutFolderPrefersACheckpointOnDisk) {
  auto root = testing::freshDir("klein-store");
  // Home, cache and hub endpoint are redirected before reconfigureHubApi(), so the downloader is
  // set up again with the new values: the search sees an empty store, and a download attempt fails
  // locally.
  flux2test::ScopedEnv home("HOME", (root / "home").string());
  flux2test::ScopedEnv caches("XDG_CACHE_HOME", (root / "caches").string());
  flux2test::ScopedEnv endpoint("HF_ENDPOINT", std::string("http://127.0.0.1:9"));
  D::reconfigureHubApi();

  // Nothing on disk: the quantization chooses, and the (failing) download is the 4-bit 8B one.
  EXPECT_FALSE(KleinTextEncoder::findDownloadedQwen3Variant(KleinVariant::klein9B));
  KleinTextEncoder six(KleinVariant::klein9B, MistralQuantization::mlx6bit);
  ::testing::internal::CaptureStdout();
  // The load is meant to fail; what counts is the repository it names first. A 6-bit request for
  // Klein 9B falls to the 4-bit 8B checkpoint.
  EXPECT_ANY_THROW(six.load());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Repository: " + Qwen3Variant(Qwen3Variant::qwen3_8B_4bit).repoId()), std::string::npos) << out;

  // Only the 4-bit 4B checkpoint present: it is taken, with a warning, and nothing is fetched.
  writeTinyKleinEncoder(D::hubDownloadDirectory() / Qwen3Variant(Qwen3Variant::qwen3_4B_4bit).repoId());
  // A bf16 request looks for the 8-bit 4B checkpoint first, as the warning below shows. The hub
  // endpoint is still unreachable, so a successful load must have come from the folder just
  // written.
  KleinTextEncoder encoder(KleinVariant::klein4B, MistralQuantization::bf16);
  auto loadLines = logLines([&] { encoder.load(); });
  EXPECT_TRUE(hasLine(loadLines,
                      "[Flux2:W] Qwen3 qwen3-4b-8bit not available (missing, or relocated to a disk that isn't "
                      "connected) — using qwen3-4b-4bit instead"));
  EXPECT_TRUE(hasLine(
      loadLines, "[Flux2] Found existing Qwen3 model: " + Qwen3Variant(Qwen3Variant::qwen3_4B_4bit).displayName()));
  EXPECT_TRUE(encoder.isLoaded());
  D::reconfigureHubApi();
}

TEST(KleinTextEncoderMemory, EstimatesBySizeAndQuantization) {
  // Rows are the variants, 4B then 9B, and columns follow the numeric value of the quantization
  // enum. Reordering that enum shifts the columns, and a fifth quantization needs a fifth column
  // or the lookup runs past the row.
  const int64_t expected[2][4] = {{10, 5, 3, 3}, {18, 10, 6, 6}};
  for (int v = 0; v < 2; ++v)
    for (auto q : MistralQuantization::allCases()) {
      KleinTextEncoder e(v == 0 ? KleinVariant::klein4B : KleinVariant::klein9B, q);
      EXPECT_EQ(e.estimatedMemoryGB(), expected[v][static_cast<int>(static_cast<MistralQuantization::Value>(q))]);
    }
}

}  // namespace
}  // namespace flux2
