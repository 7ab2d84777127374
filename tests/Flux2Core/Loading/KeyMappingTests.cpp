/*
 * Checks how Flux2WeightLoader renames checkpoint arrays to the module paths of the transformer
 * and the VAE, and how it alters them on the way by splitting, swapping, dequantizing, converting
 * dtypes or reordering kernel axes. A test builds a small map of named arrays, hands it to a
 * mapping function and compares keys, shapes, values and dtypes, often along with the captured log
 * lines. The transformer mappers empty the map they are given, so anything a test needs afterwards
 * must be held elsewhere.
 */
#include <gtest/gtest.h>

#include "tests/Flux2Core/Loading/LoadingTest.h"
#include "tests/Support/ThrownError.h"

namespace flux2::loadingtest {
namespace {

// Fills the rows with 0, 1, 2, ... in row order, so row i starts at i * cols and a slice can be
// told by its numbers: rows(4) is {0,1}, {2,3}, {4,5}, {6,7}.
Array rows(int64_t n, int64_t cols = 2, tensor::Dtype dtype = tensor::float32) {
  return tensor::astype(tensor::reshape(tensor::arange(0.0, double(n * cols), 1.0), {n, cols}), dtype);
}

// Goes through float32 so half-precision results can be compared with float literals. Widening
// from float16 or bfloat16 loses nothing, which is why the tests can use exact equality.
std::vector<float> values(const Array& a) { return tensor::astype(a, tensor::float32).toVector<float>(); }

TEST(Flux2KeyMapping, DiffusersNamesBecomeModulePaths) {
  // Different spellings may share one path: to_out.0 and to_out both end as toOut, and
  // time_guidance_embed and time_text_embed both become timeGuidanceEmbed. The mapping is more
  // than camel-casing, since ff.linear_in moves to ff.activation.proj. A name that no rule matches
  // comes back unchanged, underscore included.
  const std::pair<const char*, const char*> cases[] = {
      {"single_transformer_blocks.7.attn.to_qkv_mlp_proj.weight", "singleTransformerBlocks.7.attn.toQkvMlp.weight"},
      {"transformer_blocks.3.attn.to_out.0.weight", "transformerBlocks.3.attn.toOut.weight"},
      {"transformer_blocks.3.attn.to_out.weight", "transformerBlocks.3.attn.toOut.weight"},
      {"time_guidance_embed.timestep_embedder.linear_1.weight", "timeGuidanceEmbed.timestepEmbedder.linear1.weight"},
      {"time_text_embed.guidance_embedder.linear_2.weight", "timeGuidanceEmbed.guidanceEmbedder.linear2.weight"},
      {"transformer_blocks.0.ff.linear_in.weight", "transformerBlocks.0.ff.activation.proj.weight"},
      {"transformer_blocks.0.ff_context.linear_out.weight", "transformerBlocks.0.ffContext.linearOut.weight"},
      {"transformer_blocks.1.attn.norm_added_k.weight", "transformerBlocks.1.attn.normAddedK.weight"},
      {"transformer_blocks.1.norm1_context.weight", "transformerBlocks.1.norm1Context.weight"},
      {"norm_out.linear.weight", "normOut.linear.weight"},
      {"proj_out.weight", "projOut.weight"},
      {"double_stream_modulation_txt.linear.weight", "doubleStreamModulationTxt.linear.weight"},
      {"something_else.weight", "something_else.weight"},
  };
  for (const auto& [from, to] : cases) EXPECT_EQ(Flux2WeightLoader::mapTransformerKeySimple(from), to) << from;
}

// Every parameter of the network, named as the Diffusers checkpoints name it, maps back to itself;
// the BFL checkpoint of the same parameters maps back to the same arrays.
TEST(Flux2KeyMapping, BothLayoutsCoverEveryTransformerParameter) {
  // Both settings are needed, because the guidance embedder's parameters exist in the network just
  // when guidanceEmbeds is on.
  for (bool guidance : {false, true}) {
    auto config = testing::tinyTransformerConfig(2, 3);
    config.guidanceEmbeds = guidance;
    Flux2Transformer2DModel model(config, MemoryOptimizationConfig::disabled);
    Weights params = testing::randomWeights(model, 3);
    for (const auto& [path, array] : params) {
      EXPECT_EQ(Flux2WeightLoader::mapTransformerKeySimple(testing::diffusersName(path)), path);
    }
    Weights diffusers = testing::diffusersCheckpoint(params, "transformer.");
    Weights fromDiffusers = Flux2WeightLoader::mapDiffusersTransformerWeights(diffusers);
    EXPECT_TRUE(diffusers.empty());
    // Equal sizes show that no two checkpoint names collapsed onto one path, which would silently
    // lose a parameter.
    EXPECT_EQ(fromDiffusers.size(), params.size());

    if (guidance) continue;  // the BFL layout has no guidance embedder
    Weights bfl = testing::bflCheckpoint(params);
    Weights mapped = Flux2WeightLoader::mapBFLTransformerWeights(bfl);
    EXPECT_TRUE(bfl.empty());
    // The size check catches surplus paths, and the loop below catches absent or altered ones;
    // neither is enough alone.
    ASSERT_EQ(mapped.size(), params.size());
    for (const auto& [path, array] : params) {
      // Asserted before the lookup, since at() would throw on an absent path without naming it.
      ASSERT_TRUE(mapped.count(path)) << path;
      EXPECT_EQ(values(mapped.at(path)), values(array)) << path;
    }
  }
}

TEST(Flux2KeyMapping, DiffusersQint8WeightsAreDequantizedToFloat16) {
  // The scale has shape [2, 1] and so applies per row: {-3, 1} * 0.5 gives {-1.5, 0.5} and {2, 4}
  // * 2 gives {4, 8}.
  Array data = tensor::astype(Array::fromVector<float>({-3, 1, 2, 4}, {2, 2}), tensor::int8);
  Array scale = Array::fromVector<float>({0.5f, 2.0f}, {2, 1});
  // Beside the full pair for to_q stand a _data without its _scale (to_k) and a _scale without its
  // _data (to_v). The lone _data still yields a weight; the lone _scale, input_scale and
  // output_scale leave no entry in the result.
  Weights w = {
      {"transformer.transformer_blocks.0.attn.to_q.weight._data", data},
      {"transformer.transformer_blocks.0.attn.to_q.weight._scale", scale},
      {"transformer.transformer_blocks.0.attn.to_q.weight", rows(2)},  // replaced by the quantized pair
      {"transformer_blocks.0.attn.to_k.weight._data", data},
      {"transformer_blocks.0.attn.to_v.weight._scale", scale},
      {"transformer_blocks.0.attn.to_q.input_scale", Array(1.0f)},
      {"transformer_blocks.0.attn.to_q.output_scale", Array(1.0f)},
      {"transformer_blocks.0.attn.norm_q.weight", tensor::ones({4}, tensor::bfloat16)},
  };
  Weights out;
  auto lines = logLines([&] { out = Flux2WeightLoader::mapDiffusersTransformerWeights(w); });
  EXPECT_TRUE(w.empty());
  std::vector<std::string> keys;
  for (const auto& [k, v] : out) keys.push_back(k);
  // The vector is compared in iteration order, so this also relies on Weights yielding its keys
  // sorted.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"transformerBlocks.0.attn.normQ.weight", "transformerBlocks.0.attn.toK.weight",
                                      "transformerBlocks.0.attn.toQ.weight"}));
  const Array& q = out.at("transformerBlocks.0.attn.toQ.weight");
  EXPECT_EQ(q.dtype(), tensor::float16);
  EXPECT_EQ(values(q), (std::vector<float>{-1.5f, 0.5f, 4, 8}));
  EXPECT_EQ(out.at("transformerBlocks.0.attn.toK.weight").dtype(), tensor::float16);
  // Without a scale the int8 numbers are merely cast to float16, and the loader warns instead of
  // failing. The "Dequantized 1" line below therefore counts toQ but not toK.
  EXPECT_EQ(values(out.at("transformerBlocks.0.attn.toK.weight")), (std::vector<float>{-3, 1, 2, 4}));
  // An unquantized bfloat16 array keeps its dtype on this path, unlike in the BFL mapper, which
  // converts to float16.
  EXPECT_EQ(out.at("transformerBlocks.0.attn.normQ.weight").dtype(), tensor::bfloat16);
  EXPECT_TRUE(hasLine(lines, "[Flux2:W] No scale found for quantized weight: transformerBlocks.0.attn.toK.weight"));
  EXPECT_TRUE(hasLine(lines, "[Flux2] Dequantized 1 qint8 weights to float16"));
  EXPECT_TRUE(hasLine(lines, "[Flux2] === Diffusers Weight Statistics ==="));
  // The statistics are taken over magnitudes: for {-1.5, 0.5, 4, 8} the mean is (1.5 + 0.5 + 4 +
  // 8) / 4 = 3.5, where the signed mean would be 2.75, and the minimum is 0.5, not -1.5.
  EXPECT_TRUE(
      hasLine(lines, "[Flux2]   transformerBlocks.0.attn.toQ.weight: shape=[2, 2], mean=3.5, max=8.0, min=0.5"));
  EXPECT_TRUE(hasLine(lines, "[Flux2]   xEmbedder.weight: NOT FOUND"));
}

TEST(Flux2KeyMapping, BlockIndexIsTheNumberBetweenPrefixAndDot) {
  // A sign is accepted, but text, an empty number, an absent closing dot, another prefix or a
  // number too large for int64 gives 0. Callers can't tell that 0 from a real block 0, so a
  // malformed key lands in the first block.
  const std::tuple<const char*, const char*, int64_t> cases[] = {
      {"double_blocks.12.img_mlp.0.weight", "double_blocks.", 12},
      {"double_blocks.+3.x", "double_blocks.", 3},
      {"double_blocks.-2.x", "double_blocks.", -2},
      {"double_blocks.x.img_mlp.0.weight", "double_blocks.", 0},
      {"double_blocks..x", "double_blocks.", 0},
      {"double_blocks.7", "double_blocks.", 0},
      {"single_blocks.4.linear1.weight", "double_blocks.", 0},
      {"double_blocks.99999999999999999999.x", "double_blocks.", 0},
  };
  for (const auto& [key, prefix, expected] : cases)
    EXPECT_EQ(Flux2WeightLoader::extractBlockIndex(key, prefix), expected) << key;
}

TEST(Flux2KeyMapping, BFLSplitsFusedProjectionsAndSwapsTheFinalModulation) {
  // Covers both fused attention streams, the final modulation, the single-block projection that
  // stays fused, a key with an unreadable block index and two keys the mapper has no place for.
  Weights w = {
      {"double_blocks.0.img_attn.qkv.weight", rows(3073, 1)},
      {"double_blocks.2.txt_attn.qkv.weight", rows(6)},
      {"final_layer.adaLN_modulation.1.weight", rows(4)},
      {"single_blocks.5.linear1.weight", rows(9)},
      {"double_blocks.x.img_mlp.0.weight", rows(1)},
      {"double_blocks.0.img_attn.qkv.bias", rows(3)},
      {"guidance_in.in_layer.weight", rows(1)},
  };
  Weights out;
  // Verbose level is required here, because unmapped keys and QKV splits are reported with the
  // [Flux2:V] tag.
  auto lines = logLines([&] { out = Flux2WeightLoader::mapBFLTransformerWeights(w); }, Flux2Debug::Level::verbose);
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(out.at("transformerBlocks.0.attn.toQ.weight").shape(), (tensor::Shape{1024, 1}));
  EXPECT_EQ(out.at("transformerBlocks.0.attn.toK.weight").shape(), (tensor::Shape{1024, 1}));
  // 3073 rows don't divide by three. The cuts fall at 1024 and 2048, so Q takes rows 0-1023, K
  // rows 1024-2047 and V the remaining 1025. With one column the value equals the row number,
  // hence K starts at 1024 and V ends at 3072.
  EXPECT_EQ(out.at("transformerBlocks.0.attn.toV.weight").shape(), (tensor::Shape{1025, 1}));
  EXPECT_EQ(values(out.at("transformerBlocks.0.attn.toK.weight"))[0], 1024.0f);
  EXPECT_EQ(values(out.at("transformerBlocks.0.attn.toV.weight")).back(), 3072.0f);
  // Six rows split into pairs, and V gets rows 4 and 5, which hold 8 to 11. The text stream's V
  // goes to addVProj rather than toV.
  EXPECT_EQ(values(out.at("transformerBlocks.2.attn.addVProj.weight")), (std::vector<float>{8, 9, 10, 11}));
  // The two halves along the first axis trade places: rows 2-3 (4 to 7) now come before rows 0-1
  // (0 to 3).
  EXPECT_EQ(values(out.at("normOut.linear.weight")), (std::vector<float>{4, 5, 6, 7, 0, 1, 2, 3}));
  EXPECT_EQ(out.at("singleTransformerBlocks.5.attn.toQkvMlp.weight").shape(), (tensor::Shape{9, 2}));
  // Comes from "double_blocks.x", whose index reads as 0.
  EXPECT_TRUE(out.count("transformerBlocks.0.ff.activation.proj.weight"));
  // Three arrays from each of the two QKV weights, plus normOut, toQkvMlp and the feed-forward
  // weight make 9; the two unmapped keys add nothing.
  EXPECT_EQ(out.size(), 9u);
  EXPECT_TRUE(hasLine(lines, "[Flux2:V] BFL format: unmapped key double_blocks.0.img_attn.qkv.bias"));
  EXPECT_TRUE(hasLine(lines, "[Flux2:V] BFL format: unmapped key guidance_in.in_layer.weight"));
  EXPECT_TRUE(hasLine(lines, "[Flux2] BFL: Swapped normOut.linear.weight halves (dim=2): [4, 2] -> [4, 2]"));
  // Counts input keys, so the unmapped qkv.bias is included. The 7 transformerBlocks keys further
  // down count outputs: 3 + 3 from the splits and 1 feed-forward weight.
  EXPECT_TRUE(hasLine(lines, "[Flux2] BFL format: found 4 double_blocks keys"));
  EXPECT_TRUE(hasLine(lines, "[Flux2:V] Splitting img_attn QKV: double_blocks.0.img_attn.qkv.weight shape=[3073, 1]"));
  EXPECT_TRUE(hasLine(lines, "[Flux2]   - transformerBlocks keys: 7"));
  EXPECT_TRUE(hasLine(lines, "[Flux2]   - singleTransformerBlocks keys: 1"));

  // A scalar has no axis to split along, and must be reported as a weight mismatch.
  Weights scalar = {{"double_blocks.0.img_attn.qkv.weight", Array(1.0f)}};
  EXPECT_EQ(testsupport::thrownKind<Flux2Error>([&] { Flux2WeightLoader::mapBFLTransformerWeights(scalar); }),
            Flux2Error::Kind::weightMismatch);
}

TEST(Flux2KeyMapping, BFLConvertsBFloat16ToFloat16UnlessItWouldOverflow) {
  // float16 ends at 65504, so -70000 would turn into infinity; the large value is negative to show
  // that the range check looks at magnitude. An array that already holds an infinity has nothing
  // more to lose and is converted.
  Array big = tensor::astype(Array::fromVector<float>({1.0f, -70000.0f}, {2}), tensor::bfloat16);
  Array inf = tensor::astype(Array::fromVector<float>({1.0f, INFINITY}, {2}), tensor::bfloat16);
  Weights w = {
      {"img_in.weight", rows(2, 2, tensor::bfloat16)},
      {"txt_in.weight", rows(2, 2, tensor::float32)},
      {"double_blocks.0.img_attn.norm.query_norm.scale", big},
      {"double_blocks.0.img_attn.norm.key_norm.scale", inf},
  };
  Weights out;
  auto lines = logLines([&] { out = Flux2WeightLoader::mapBFLTransformerWeights(w); });
  EXPECT_EQ(out.at("xEmbedder.weight").dtype(), tensor::float16);
  EXPECT_EQ(out.at("contextEmbedder.weight").dtype(), tensor::float32);
  EXPECT_EQ(out.at("transformerBlocks.0.attn.normQ.weight").dtype(), tensor::bfloat16);
  EXPECT_EQ(values(out.at("transformerBlocks.0.attn.normQ.weight"))[1], -70144.0f);  // bfloat16 of -70000
  EXPECT_EQ(out.at("transformerBlocks.0.attn.normK.weight").dtype(), tensor::float16);
  EXPECT_TRUE(std::isinf(values(out.at("transformerBlocks.0.attn.normK.weight"))[1]));
  // The two are img_in and key_norm: txt_in was float32 from the start, and query_norm stayed
  // bfloat16 because of its range.
  EXPECT_TRUE(hasLine(lines, "[Flux2] Converted 2 bfloat16 weights to float16 (direct)"));
  EXPECT_TRUE(hasLine(lines, "[Flux2] === Raw BFL Weight Statistics (BEFORE conversion) ==="));
  // The same weight is reported twice, first with its checkpoint dtype and then as float16, so
  // that damage done by the conversion would show up between the two lines.
  EXPECT_TRUE(hasLine(lines,
                      "[Flux2]   xEmbedder.weight: dtype=bfloat16, shape=[2, 2], mean=1.5, max=3.0, min=0.0, "
                      "hasNaN=false, numInf=0"));
  EXPECT_TRUE(hasLine(lines,
                      "[Flux2]   xEmbedder.weight: dtype=float16, shape=[2, 2], mean=1.5, max=3.0, min=0.0, "
                      "hasNaN=false, numInf=0"));
  EXPECT_TRUE(hasLine(lines, "[Flux2]   transformerBlocks.0.attn.toQ.weight: NOT FOUND"));

  Weights quiet = {{"img_in.weight", rows(2, 2, tensor::bfloat16)}};
  // The conversion still takes place, but at warning level an ordinary load must print nothing.
  auto silent = logLines([&] { Flux2WeightLoader::mapBFLTransformerWeights(quiet); }, Flux2Debug::Level::warning);
  EXPECT_TRUE(silent.empty());
}

TEST(Flux2KeyMapping, VAENamesBecomeModulePathsAndKernelsChannelsLast) {
  // The distinct axis sizes make the reordering visible: [4, 3, 1, 2] becomes [4, 1, 2, 3], with
  // the second axis moved last. The bias has four axes on purpose, to show that the key decides as
  // well as the rank, and the two-axis to_out weight stays as it is.
  Weights w = {
      {"encoder.down_blocks.0.resnets.0.conv1.weight", tensor::zeros({128, 64, 3, 3})},
      {"encoder.down_blocks.0.resnets.0.conv1.bias", tensor::zeros({2, 3, 4, 5})},
      {"decoder.mid_block.attentions.0.to_out.0.weight", tensor::zeros({8, 6})},
      {"decoder.up_blocks.2.upsamplers.0.conv.weight", tensor::zeros({4, 3, 1, 2})},
      {"encoder.mid_block.resnets.1.conv_shortcut.weight", tensor::zeros({1, 1, 1, 1})},
      {"post_quant_conv.weight", tensor::zeros({1})},
      {"quant_conv.bias", tensor::zeros({1})},
      {"bn.running_mean", tensor::zeros({1})},
      {"bn.num_batches_tracked", tensor::zeros({1})},
  };
  auto out = Flux2WeightLoader::mapVAEWeights(w);
  std::map<std::string, tensor::Shape> shapes;
  for (const auto& [k, v] : out) shapes[k] = v.shape();
  // Lists of submodules are flattened into positions: in the mid block, attentions.0 takes index 1
  // and resnets.1 takes index 2, while upsamplers.0 follows the resnets of its up block at index
  // 1.
  EXPECT_EQ(shapes, (std::map<std::string, tensor::Shape>{
                        {"encoder.downBlocks.0.0.0.conv1.weight", {128, 3, 3, 64}},
                        {"encoder.downBlocks.0.0.0.conv1.bias", {2, 3, 4, 5}},
                        {"decoder.midBlock.1.toOut.weight", {8, 6}},
                        {"decoder.upBlocks.2.1.conv.weight", {4, 1, 2, 3}},
                        {"encoder.midBlock.2.convShortcut.weight", {1, 1, 1, 1}},
                        {"postQuantConv.weight", {1}},
                        {"quantConv.bias", {1}},
                        {"latentBatchNorm.runningMean", {1}},
                        {"latentBatchNorm.numBatchesTracked", {1}},
                    }));
}

TEST(Flux2KeyMapping, VAEDiffusersNamesCoverEveryParameter) {
  // The second configuration sets the decoder's channel widths separately, so names and shapes are
  // also checked when the decoder is sized on its own.
  for (const auto& config : {testing::tinyVAEConfig(), [] {
                               auto c = testing::tinyVAEConfig();
                               c.decoderBlockOutChannels = std::vector<int64_t>{4, 8};
                               return c;
                             }()}) {
    AutoencoderKLFlux2 vae(config);
    Weights params = testing::randomWeights(vae, 5);
    Weights mapped = Flux2WeightLoader::mapVAEWeights(testing::diffusersVAECheckpoint(params));
    ASSERT_EQ(mapped.size(), params.size());
    for (const auto& [path, array] : params) {
      ASSERT_TRUE(mapped.count(path)) << path;
      // Comparing values proves that the kernels' elements are reordered properly, which the
      // zero-filled arrays of the previous test can't show.
      EXPECT_EQ(values(mapped.at(path)), values(array)) << path;
    }
  }
}

}  // namespace
}  // namespace flux2::loadingtest
