// The pipeline's own pieces: sigma schedule, preview pooling, image conversion, missing files,
// prompt truncation and the inferred sizes of a model folder.
#include <cmath>

#include "ErnieImage/ErnieError.h"
#include "ErnieImage/ErniePipeline.h"
#include "ErnieImage/ErnieTokenizer.h"
#include "Tensor/Memory.h"
#include "tests/ErnieImage/ErnieTestSupport.h"
#include "tools/ErnieDemoModel/DemoModel.h"

namespace ernie {
namespace {

using tensor::Array;
namespace t = tensor;

// The schedule has one more entry than there are steps, and a step count below one is treated as
// one step, giving just 1 and 0.
TEST(ErnieSigmas, ShiftedScheduleFromOneToZero) {
  const float s = std::exp(1.3863f);
  // With s about 4 the shift lifts the middle of the schedule: 0.75 becomes 4 / (4 + 1/3), about
  // 0.923, 0.5 becomes 0.8 and 0.25 becomes 4/7, about 0.571.
  auto shifted = [&](float tv) { return s / (s + 1.0f / tv - 1.0f); };
  struct Case {
    int64_t steps;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {-3, {1.0f, 0.0f}},
      {0, {1.0f, 0.0f}},
      {1, {1.0f, 0.0f}},
      {2, {1.0f, shifted(0.5f), 0.0f}},
      {4, {1.0f, shifted(0.75f), shifted(0.5f), shifted(0.25f), 0.0f}},
  };
  for (const Case& c : cases) {
    std::vector<float> got = ErniePipeline::sigmas(c.steps);
    // The sizes must agree before the loop below indexes both vectors, so this check ends the test
    // on a mismatch.
    ASSERT_EQ(got.size(), c.expected.size()) << c.steps;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-6f) << c.steps << " " << i;
  }
  EXPECT_NEAR(ErniePipeline::sigmas(4)[2], 0.8f, 1e-5f);  // t = 1/2 gives s / (s + 1), s about 4
  // Strictly falling values mean that no step of a long schedule has zero length.
  std::vector<float> many = ErniePipeline::sigmas(50);
  for (size_t i = 1; i < many.size(); ++i) EXPECT_LT(many[i], many[i - 1]);
}

// Both sides must be even and at least 8 for pooling to happen. A 9 by 8 latent fails on the odd
// side and 8 by 6 on the short one; both come back at their old size, and the dtype is kept in
// either case.
TEST(ErnieHalfSize, PoolsEvenLatentsOfAtLeastEight) {
  struct Case {
    t::Shape in, out;
  };
  for (const Case& c :
       {Case{{1, 2, 8, 8}, {1, 2, 4, 4}}, Case{{1, 2, 16, 10}, {1, 2, 8, 5}}, Case{{1, 2, 9, 8}, {1, 2, 9, 8}},
        Case{{1, 2, 8, 6}, {1, 2, 8, 6}}, Case{{1, 2, 4, 4}, {1, 2, 4, 4}}}) {
    Array x = testing::randomArray(c.in, 3, 1.0, t::bfloat16);
    Array y = ErniePipeline::halfSize(x);
    EXPECT_EQ(y.shape(), c.out);
    EXPECT_EQ(y.dtype(), t::bfloat16);
  }
  // Pooling averages each 2 by 2 block, so the first output is (0 + 1 + 8 + 9) / 4 = 4.5.
  Array x = t::reshape(t::arange(0.0, 64.0, 1.0), {1, 1, 8, 8});
  // Top-left 2x2 block: 0, 1, 8, 9.
  EXPECT_FLOAT_EQ(ErniePipeline::halfSize(x).toVector<float>()[0], 4.5f);
}

TEST(ErnieImageConversion, MapsMinusOneToOneOntoBytes) {
  // Two rows, three columns; channel planes R, G, B.
  std::vector<float> planes = {-1.0f, 0.0f, 1.0f, 2.0f,  -2.0f, 0.5f,    // R
                               0.0f,  0.0f, 0.0f, 0.0f,  0.0f,  0.0f,    // G
                               1.0f,  1.0f, 1.0f, -1.0f, -1.0f, -1.0f};  // B
  auto img = ErniePipeline::image(testing::values(planes, {1, 3, 2, 3}));
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 3);
  EXPECT_EQ(img->height, 2);
  // Values follow (v + 1) / 2 * 255 with rounding and clamping: 0 gives 127.5 and so 128, 0.5
  // gives 191.25 and so 191, while 2 and -2 end at 255 and 0.
  const std::vector<uint8_t> r = {0, 128, 255, 255, 0, 191};
  // The input holds one whole plane after another, but the pixels are interleaved, so channel c of
  // pixel i sits at i * 3 + c.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(img->pixels[i * 3 + 0], r[i]) << i;
    EXPECT_EQ(img->pixels[i * 3 + 1], 128) << i;
    EXPECT_EQ(img->pixels[i * 3 + 2], i < 3 ? 255 : 0) << i;
  }
  // Two channels cannot form an RGB picture, and the conversion answers with an empty optional
  // instead of throwing.
  EXPECT_FALSE(ErniePipeline::image(testing::values({0, 0}, {1, 2, 1, 1})).has_value());
}

TEST(ErnieMissing, ListsFoldersThenTokenizerFilesInOrder) {
  testing::ScratchDir dir;
  // A pipeline can be constructed on a folder without any model; missing() then reports what is
  // absent.
  ErniePipeline empty(dir.path.string(), {});
  EXPECT_EQ(empty.missing(), (std::vector<std::string>{"transformer", "text_encoder", "vae", "tokenizer/tokenizer.json",
                                                       "tokenizer/tokenizer_config.json"}));
  demo::DemoModelSpec spec;
  demo::writeDemoModel(dir.path.string(), spec);
  EXPECT_TRUE(ErniePipeline(dir.path.string(), {}).missing().empty());
  // A folder that exists but lacks one shard is reported by the path of that shard, whereas a
  // folder that is gone altogether, like vae below, is reported by its name alone.
  std::filesystem::remove(dir / "transformer/diffusion_pytorch_model-00002-of-00002.safetensors");
  std::filesystem::remove(dir / "tokenizer/tokenizer_config.json");
  std::filesystem::remove_all(dir / "vae");
  EXPECT_EQ(ErniePipeline(dir.path.string(), {}).missing(),
            (std::vector<std::string>{"transformer/diffusion_pytorch_model-00002-of-00002.safetensors", "vae",
                                      "tokenizer/tokenizer_config.json"}));
}

TEST(ErnieDimsRead, SizesComeFromTheTensorHeaders) {
  testing::ScratchDir dir;
  demo::DemoModelSpec spec;
  // The sizes read back must equal those of the spec for a model written with 4 bits as well.
  spec.bits = 4;
  demo::writeDemoModel(dir.path.string(), spec);
  const ErnieDims d = ErnieDims::read(dir.path.string());
  EXPECT_EQ(d.text.hidden, spec.dims.text.hidden);
  EXPECT_EQ(d.text.layers, spec.dims.text.layers);
  EXPECT_EQ(d.text.heads, spec.dims.text.heads);
  EXPECT_EQ(d.text.kvHeads, spec.dims.text.kvHeads);
  EXPECT_EQ(d.text.mlp, spec.dims.text.mlp);
  EXPECT_EQ(d.transformer.hidden, spec.dims.transformer.hidden);
  EXPECT_EQ(d.transformer.blocks, spec.dims.transformer.blocks);
  EXPECT_EQ(d.transformer.mlp, spec.dims.transformer.mlp);
  // The transformer takes the text encoder's output as its input, so its text width has to equal
  // the hidden size of the encoder.
  EXPECT_EQ(d.transformer.textWidth, spec.dims.text.hidden);
  EXPECT_EQ(d.vae.midWidth, spec.dims.vae.midWidth);
  // An empty folder keeps the released sizes.
  testing::ScratchDir none;
  // ScratchDir derives its path from the test name and process id, so none clears and reuses the
  // folder of dir; d therefore has to be read before this point.
  const ErnieDims released = ErnieDims::read(none.path.string());
  EXPECT_EQ(released.transformer.hidden, 4096);
  EXPECT_EQ(released.text.layers, 25);
  // A damaged header with an empty head-norm tensor keeps the default head width instead of
  // dividing by zero.
  testing::ScratchDir damaged;
  testing::writeTensors(damaged / "transformer/diffusion_pytorch_model.safetensors",
                        {{"layers.0.adaLN_sa_ln.weight", tensor::zeros({64})},
                         {"layers.0.self_attention.norm_q.weight", tensor::zeros({0})}});
  const ErnieDims odd = ErnieDims::read(damaged.path.string());
  EXPECT_EQ(odd.transformer.headDim, released.transformer.headDim);
  // The hidden width 64 still comes from the length of the layer norm weight, and the head count
  // follows by integer division with the default head width.
  EXPECT_EQ(odd.transformer.heads, 64 / released.transformer.headDim);
}

TEST(ErnieTokens, PromptsAreCutToTheTokenLimit) {
  testing::ScratchDir dir;
  demo::writeDemoTokenizer(dir / "tokenizer");
  auto tok = ErnieTokenizer::load(dir / "tokenizer");
  ErnieDims::Text d;
  std::vector<int32_t> ids = ErnieTextEncoder::tokens("the", *tok, d);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), 0);  // the configured leading special token
  std::string longPrompt;
  // The text is long enough to pass the limit of the default sizes, so the result must have
  // exactly 2048 tokens.
  for (int i = 0; i < 3000; ++i) longPrompt += "x ";
  EXPECT_EQ(ErnieTextEncoder::tokens(longPrompt, *tok, d).size(), 2048u);
}

TEST(ErnieGeneration, LoopAndDecodesRestoreTheStartUpCacheLimitAndCancelKeepsTheNetworks) {
  testing::ScratchDir dir;
  demo::writeDemoModel(dir.path.string(), {});
  // A start-up limit unlike the 1 GiB of the text and decode phases.
  const size_t startUp = size_t(3) << 20;
  // The cache limit is global to the process; the old value is kept so that the last line can put
  // it back for the tests that follow.
  const size_t previous = t::memory::setCacheLimit(startUp);
  ErniePipeline pipe(dir.path.string(), {});
  std::vector<std::string> seen;
  // Both callbacks add a suffix when the limit in force is not the start-up one, so the comparison
  // of seen also checks the limit at the moment of each call.
  auto onStep = [&](int64_t step, int64_t steps) {
    seen.push_back("step " + std::to_string(step) + "/" + std::to_string(steps) +
                   (t::memory::cacheLimit() == startUp ? "" : " (phase limit)"));
  };
  auto onPreview = [&](int64_t step, const platform::RgbImage&) {
    seen.push_back("preview " + std::to_string(step) + (t::memory::cacheLimit() == startUp ? "" : " (phase limit)"));
  };
  pipe.generate("a red cube", 32, 32, 2, 7, onStep, onPreview);
  EXPECT_EQ(seen, (std::vector<std::string>{"step 1/2", "preview 1", "step 2/2", "preview 2"}));
  EXPECT_EQ(t::memory::cacheLimit(), startUp);
  // The text encoder is released once generation is done, while the transformer stays loaded for
  // the next run.
  EXPECT_EQ(pipe.textEncoder, nullptr);
  EXPECT_NE(pipe.transformer, nullptr);

  // A negative step count runs no step at all.
  seen.clear();
  // The step callback still fires once, with 0/0, and the preview callback may be left empty.
  pipe.generate("a red cube", 32, 32, -2, 7, onStep, {});
  EXPECT_EQ(seen, (std::vector<std::string>{"step 0/0"}));

  // A cancel that arrived before the loop is honoured at its first step: flag cleared, networks kept.
  seen.clear();
  pipe.cancelRequested.cancel();
  try {
    pipe.generate("a red cube", 32, 32, 2, 7, onStep, onPreview);
    // This records the failure without leaving the function, so the cache limit is still restored
    // at the end; FAIL would return here.
    ADD_FAILURE() << "not cancelled";
  } catch (const ErnieError& e) {
    EXPECT_EQ(e.kind(), ErnieError::Kind::cancelled);
  }
  EXPECT_TRUE(seen.empty());
  // The flag has to be cleared by the cancelled run itself, or the next generate would stop at
  // once.
  EXPECT_FALSE(pipe.cancelRequested.isCancelled());
  EXPECT_NE(pipe.transformer, nullptr);
  EXPECT_NE(pipe.vae, nullptr);
  t::memory::setCacheLimit(previous);
}

}  // namespace
}  // namespace ernie
