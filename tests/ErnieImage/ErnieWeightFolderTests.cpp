// Shard discovery, prefixes, taking tensors, quantization read from shapes, stacking.
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "ErnieImage/ErnieError.h"
#include "ErnieImage/ErnieWeightFolder.h"
#include "Tensor/IO.h"
#include "tests/ErnieImage/ErnieTestSupport.h"
#include "tests/Tensor/Core/ManyTensors.h"

namespace ernie {
namespace {

using tensor::Array;
using testing::ScratchDir;
using testing::values;
using testing::writeTensors;

// Strips the scratch directory from the paths but keeps their order, so comparisons check the
// order of the shards too.
std::vector<std::string> names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(std::filesystem::path(p).filename().string());
  return out;
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// call reads it. It does not create parent folders, and a failed open goes unreported, so the
// folder must exist first.
void writeText(const std::string& file, const std::string& text) { std::ofstream(file) << text; }

// Turns a failure into text that can be compared in one line. Only ErnieError is caught, so any
// other exception escapes and fails the test. The fallback text serves as the expected value where
// a call should succeed.
std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const ErnieError& e) {
    return e.description();
  }
  return "(no error)";
}

// A usable index decides the list, each shard once and in name order, even if the folder holds
// more. An index that cannot be parsed or has the wrong form falls back to listing the folder. An
// empty weight_map is well formed, so it gives an empty list and no fallback.
TEST(ErnieWeightFolder, ShardListComesFromTheIndexOrTheFolder) {
  struct Case {
    const char* label;
    const char* index;  // nullptr: no index file
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no index", nullptr, {"a.safetensors", "b.safetensors", "extra.safetensors"}},
      {"index",
       R"({"weight_map":{"x":"b.safetensors","y":"a.safetensors","z":"b.safetensors"}})",
       {"a.safetensors", "b.safetensors"}},
      {"malformed index", "{not json", {"a.safetensors", "b.safetensors", "extra.safetensors"}},
      {"weight_map not an object", R"({"weight_map":[1]})", {"a.safetensors", "b.safetensors", "extra.safetensors"}},
      {"value not text", R"({"weight_map":{"x":5}})", {"a.safetensors", "b.safetensors", "extra.safetensors"}},
      {"empty weight_map", R"({"weight_map":{}})", {}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    // The shards are created out of name order, so a sorted result cannot merely reflect the order
    // of creation. The text file written next must not be listed.
    for (const char* n : {"b.safetensors", "a.safetensors", "extra.safetensors"})
      writeTensors(dir / n, {{"t", values({1}, {1})}});
    writeText(dir / "notes.txt", "x");
    if (c.index) writeText(dir / "model.safetensors.index.json", c.index);
    EXPECT_EQ(names(ErnieWeightFolder::files(dir.path.string())), c.expected) << c.label;
  }
}

TEST(ErnieWeightFolder, MissingFolderAndMissingShardAreReportedByName) {
  ScratchDir dir;
  EXPECT_EQ(errorText([&] { ErnieWeightFolder::files(dir / "transformer"); }), "missing transformer");
  // A folder that exists but holds no shards is reported just like one that does not exist.
  std::filesystem::create_directories(dir / "vae");
  EXPECT_EQ(errorText([&] { ErnieWeightFolder(dir / "vae", ""); }), "missing vae");
  std::filesystem::create_directories(dir / "text_encoder");
  // The index is believed about which shards there are, so a listed file that is absent is an
  // error, reported with the folder's name in front.
  writeText(dir / "text_encoder/model.safetensors.index.json", R"({"weight_map":{"k":"part-1.safetensors"}})");
  EXPECT_EQ(errorText([&] { ErnieWeightFolder(dir / "text_encoder", ""); }), "missing text_encoder/part-1.safetensors");
}

TEST(ErnieWeightFolder, IndexNamesOutsideTheFolderAreRefused) {
  // The names climb out at the start, are absolute, climb out only after entering a subfolder, or
  // are empty. The third shows that checking the first path component alone is not enough.
  for (const char* name : {"../outside.safetensors", "/etc/passwd", "sub/../../x.safetensors", ""}) {
    ScratchDir dir;
    nlohmann::json index = {{"weight_map", {{"k", name}}}};
    writeText(dir / "model.safetensors.index.json", index.dump());
    EXPECT_THROW(ErnieWeightFolder::files(dir.path.string()), ErnieError) << name;
  }
}

// Shards are merged in name order, so b replaces the value 1 of "w" with 2. Keys lose the prefix,
// and keys without it, such as lm_head.weight, are dropped, leaving two tensors.
TEST(ErnieWeightFolder, LaterShardWinsAndPrefixFilters) {
  ScratchDir dir;
  const std::string p = "language_model.model.";
  writeTensors(dir / "enc/a.safetensors", {{p + "w", values({1}, {1})}, {"lm_head.weight", values({9}, {1})}});
  writeTensors(dir / "enc/b.safetensors", {{p + "w", values({2}, {1})}, {p + "norm.weight", values({3}, {1})}});
  ErnieWeightFolder folder(dir / "enc", p);
  EXPECT_EQ(folder.name, "enc");
  ASSERT_EQ(folder.arrays.size(), 2u);
  EXPECT_EQ(folder.take("w").item<float>(), 2.0f);
  // Taking a tensor removes it from the folder, so a second take of the same key fails, and
  // whatever remains at the end was never used.
  EXPECT_EQ(errorText([&] { folder.take("w"); }), "bad weights: enc: no w");
  EXPECT_EQ(folder.arrays.size(), 1u);  // only the unused norm is left
}

// A shard of more tensors than any checkpoint holds (a text encoder's file made of empty tensors)
// is refused as its header is read, and the refusal names the file.
TEST(ErnieWeightFolder, AShardOfTooManyTensorsIsRefusedNamingIt) {
  ScratchDir dir;
  std::filesystem::create_directories(dir / "text_encoder");
  const std::string shard = dir / "text_encoder/model.safetensors";
  // 70,000 tensors exceed the limit of 65,536 that the message states.
  manytensors::write(shard, 70'000, 1);
  // The refusal comes as a TensorError, which errorText does not catch, so it is handled here. Its
  // message carries the full path, unlike the folder errors.
  try {
    ErnieWeightFolder folder(dir / "text_encoder", "");
    ADD_FAILURE() << "read " << folder.arrays.size() << " tensors";
  } catch (const tensor::TensorError& e) {
    EXPECT_EQ(e.kind(), tensor::TensorError::Kind::file);
    EXPECT_EQ(std::string(e.what()), "safetensors file " + shard + ": more than 65536 tensors");
  }
}

// An empty index loads as an empty folder even though a shard lies beside it. The failure comes
// only when a layer asks for its weight, and it names that weight.
TEST(ErnieWeightFolder, EmptyIndexFailsOnTheFirstTake) {
  ScratchDir dir;
  writeTensors(dir / "transformer/x.safetensors", {{"k.weight", values({1}, {1})}});
  writeText(dir / "transformer/model.safetensors.index.json", R"({"weight_map":{}})");
  ErnieWeightFolder folder(dir / "transformer", "");
  EXPECT_TRUE(folder.arrays.empty());
  EXPECT_EQ(errorText([&] { folder.linear("text_proj", 4); }), "bad weights: transformer: no text_proj.weight");
}

// Packed weights hold 32-bit words, so bits = columns * 32 / inputs, and group = inputs / scale
// columns. For 384 columns, 48 scales and 3072 inputs that is 12288 / 3072 = 4 bits and 3072 / 48
// = 64 per group.
TEST(ErnieWeightFolder, QuantizationIsReadFromShapes) {
  struct Case {
    tensor::Shape weight, scales;
    int64_t inputs;
    std::string expected;  // "bits/group" or the error text
  };
  // The refusals are of two kinds. Shapes that give no whole number are quoted as they are: 400
  // columns would be 4.17 bits, 7 scales do not divide 3072, and 0 inputs cannot be divided by.
  // Whole results that are not accepted, such as 7 bits or a group of 16, are reported as bits and
  // group.
  const std::vector<Case> cases = {
      {{4096, 384}, {4096, 48}, 3072, "4/64"},
      {{8, 768}, {8, 96}, 3072, "8/32"},
      {{8, 192}, {8, 24}, 3072, "2/128"},
      {{8, 288}, {8, 48}, 3072, "3/64"},
      {{8, 480}, {8, 48}, 3072, "5/64"},
      {{8, 576}, {8, 24}, 3072, "6/128"},
      {{4096, 400}, {4096, 48}, 3072, "bad weights: k: shapes [4096, 400] / [4096, 48] for 3072 inputs"},
      {{8, 672}, {8, 48}, 3072, "bad weights: k: 7 bits, group 64"},
      {{8, 384}, {8, 192}, 3072, "bad weights: k: 4 bits, group 16"},
      {{8, 384}, {8, 7}, 3072, "bad weights: k: shapes [8, 384] / [8, 7] for 3072 inputs"},
      {{8, 384}, {8, 48}, 0, "bad weights: k: shapes [8, 384] / [8, 48] for 0 inputs"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      auto [bits, group] = ErnieWeightFolder::quantization("k", c.weight, c.scales, c.inputs);
      got = std::to_string(bits) + "/" + std::to_string(group);
    } catch (const ErnieError& e) {
      got = e.description();
    }
    EXPECT_EQ(got, c.expected) << shapeText(c.weight);
  }
}

TEST(ErnieWeightFolder, LinearLayersTakeTheirOptionalTensors) {
  ScratchDir dir;
  tensor::QuantizedWeight q = tensor::quantize(testing::randomArray({8, 64}, 1), 32, 4);
  // The offsets in q.biases are deliberately not stored, so the packed layer must load from weight
  // and scales alone.
  writeTensors(dir / "w/m.safetensors", {
                                            {"plain.weight", testing::randomArray({8, 64}, 2)},
                                            {"plain.biases", values({1}, {1})},
                                            {"packed.weight", q.weight},
                                            {"packed.scales", q.scales},
                                            {"biased.weight", testing::randomArray({8, 64}, 3)},
                                            {"biased.bias", testing::randomArray({8}, 4)},
                                        });
  ErnieWeightFolder folder(dir / "w", "");
  ErnieLinear plain = folder.linear("plain", 64);
  EXPECT_FALSE(plain.quantized());
  EXPECT_EQ(plain.bits(), 0);
  EXPECT_TRUE(folder.has("plain.biases"));  // an unquantized layer never looks at offsets
  ErnieLinear packed = folder.linear("packed", 64);
  EXPECT_EQ(packed.bits(), 4);
  EXPECT_EQ(packed.groupSize(), 32);
  EXPECT_EQ(packed.arrays().size(), 2u);  // weight and scales: no offsets were stored
  ErnieLinear biased = folder.linear("biased", 64);
  EXPECT_FALSE(biased.parts.front()->bias.isNull());
  // Six tensors were stored and five taken: one for plain, two for packed, two for biased. Only
  // plain.biases is left.
  EXPECT_EQ(folder.arrays.size(), 1u);
}

TEST(ErnieWeightFolder, StackingNeedsPartsStoredAlike) {
  // Makes a layer of 64 inputs and 4 outputs, where 0 bits means unquantized. Offsetting the bias
  // seed by 100 keeps it apart from the weight seeds, and an empty Array stands for no bias.
  auto layer = [](int seed, bool bias, int bits) {
    Array b = bias ? testing::randomArray({4}, seed + 100) : Array();
    if (!bits) return ErnieLinear(tensor::nn::Linear::fromWeights(testing::randomArray({4, 64}, seed), b));
    tensor::QuantizedWeight q = tensor::quantize(testing::randomArray({4, 64}, seed), 64, bits);
    return ErnieLinear(tensor::nn::QuantizedLinear::fromPacked(q.weight, q.scales, q.biases, b, 64, bits));
  };
  // Stacking yields nothing for an empty list, and also when the parts differ in having a bias, in
  // bit width, or in being quantized at all.
  EXPECT_FALSE(ErnieLinear::stacking({}).has_value());
  EXPECT_FALSE(ErnieLinear::stacking({layer(1, true, 0), layer(2, false, 0)}).has_value());
  EXPECT_FALSE(ErnieLinear::stacking({layer(1, false, 4), layer(2, false, 8)}).has_value());
  EXPECT_FALSE(ErnieLinear::stacking({layer(1, false, 4), layer(2, false, 0)}).has_value());
  for (int bits : {0, 4, 8}) {
    std::vector<ErnieLinear> parts = {layer(1, true, bits), layer(2, true, bits), layer(3, true, bits)};
    auto fused = ErnieLinear::stacking(parts);
    ASSERT_TRUE(fused.has_value()) << bits;
    EXPECT_EQ(fused->parts.size(), 3u);
    EXPECT_EQ(fused->bits(), bits);
    Array x = testing::randomArray({2, 5, 64}, 9);
    // The fused layer must equal the separate results joined on the last axis: three layers of 4
    // outputs give 12 columns, in the order of the parts.
    Array expected = tensor::concatenate({parts[0](x), parts[1](x), parts[2](x)}, -1);
    EXPECT_LT(testing::maxDiff(fused->operator()(x), expected), 1e-5f) << bits;
    // split runs the fused layer once and hands the columns back per part, so piece 1 must match
    // the second layer alone.
    std::vector<Array> pieces = fused->split(x, 3);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_LT(testing::maxDiff(pieces[1], parts[1](x)), 1e-6f);
  }
}

TEST(ErnieWeightFolder, KernelsAreReadInEitherOrderAndMisfitsReportedInTheFilesOrder) {
  // A 3x3 kernel of 32 inputs and 8 outputs, stored both ways: the same values once reordered.
  Array pytorch = testing::randomArray({8, 32, 3, 3}, 1);
  // Moves the input axis to the end, from {8, 32, 3, 3} to {8, 3, 3, 32}, the layout convWeight
  // returns for both storage orders.
  Array channelsLast = tensor::transpose(pytorch, {0, 2, 3, 1});
  ErnieWeightFolder both({{"a.weight", pytorch}, {"b.weight", channelsLast}}, "vae");
  EXPECT_EQ(testing::maxDiff(both.convWeight("a.weight", 32, 3, 8), channelsLast), 0.0f);
  // This kernel is accepted although the one read before it was in the other order: a shape that
  // fits is taken in its own order. The output count is left out here, so it is not checked.
  EXPECT_EQ(testing::maxDiff(both.convWeight("b.weight", 32, 3), channelsLast), 0.0f);

  struct Case {
    std::vector<std::pair<std::string, tensor::Shape>> stored;  // read in this order
    int64_t in, kernel, out;                                    // of the last one
    std::string expected;
  };
  // An output count of -1 leaves that dimension unchecked, and the message then repeats the stored
  // count. With no earlier kernel, a misfit is described in the order its own shape suggests, so
  // {8, 3, 3, 16} is said channels-last. With 3 inputs and a 3x3 kernel both orders give the same
  // shape, so the kernel is refused instead of guessed.
  const std::vector<Case> cases = {
      {{{"k.weight", {8, 16, 3, 3}}},
       32,
       3,
       -1,
       "bad weights: vae: k.weight has shape [8, 16, 3, 3], expected [8, 32, 3, 3] (out, in, kh, kw)"},
      {{{"k.weight", {8, 3, 3, 16}}},
       32,
       3,
       -1,
       "bad weights: vae: k.weight has shape [8, 3, 3, 16], expected [8, 3, 3, 32] (out, kh, kw, in)"},
      {{{"k.weight", {8, 32, 3, 3}}},
       32,
       3,
       4,
       "bad weights: vae: k.weight has shape [8, 32, 3, 3], expected [4, 32, 3, 3] (out, in, kh, kw)"},
      // After a PyTorch-order kernel, a misfit is said in PyTorch order whatever its own shape.
      {{{"a.weight", {8, 32, 1, 1}}, {"k.weight", {8, 3, 3, 16}}},
       32,
       3,
       -1,
       "bad weights: vae: k.weight has shape [8, 3, 3, 16], expected [8, 32, 3, 3] (out, in, kh, kw)"},
      {{{"k.weight", {8, 3, 3, 3}}},
       3,
       3,
       -1,
       "bad weights: vae: k.weight [8, 3, 3, 3] reads alike as (out, in, kh, kw) and as (out, kh, kw, in), so its "
       "order "
       "cannot be told"},
      {{{"k.weight", {8, 32}}},
       32,
       1,
       -1,
       "bad weights: vae: k.weight has shape [8, 32], expected [8, 32, 1, 1] (out, in, kh, kw)"},
  };
  for (const Case& c : cases) {
    std::map<std::string, Array> tensors;
    // Only shapes matter to these checks, so zeros will do.
    for (const auto& [key, shape] : c.stored) tensors[key] = tensor::zeros(shape);
    ErnieWeightFolder folder(tensors, "vae");
    std::string got = errorText([&] {
      // Reads the earlier kernels first, so the folder has learned an order before the last one is
      // tried. They are read with fixed sizes, 32 inputs and a 1x1 kernel, so any leading entry in
      // a case must have that shape.
      for (size_t i = 0; i + 1 < c.stored.size(); ++i) folder.convWeight(c.stored[i].first, 32, 1);
      folder.convWeight(c.stored.back().first, c.in, c.kernel, c.out);
    });
    EXPECT_EQ(got, c.expected);
  }
}

// Weights are (outputs, inputs), so linear("p", 64, 8) expects [8, 64]. The four-dimensional shape
// is refused even though it holds the same number of elements, so nothing is reshaped silently.
TEST(ErnieWeightFolder, LayerShapesAreCheckedAgainstTheirWidths) {
  const std::vector<std::pair<tensor::Shape, std::string>> cases = {
      {{8, 64}, "(no error)"},
      {{8, 60}, "bad weights: w: p.weight has shape [8, 60], expected [8, 64]"},
      {{6, 64}, "bad weights: w: p.weight has shape [6, 64], expected [8, 64]"},
      {{8, 64, 1, 1}, "bad weights: w: p.weight has shape [8, 64, 1, 1], expected [8, 64]"},
  };
  for (const auto& [shape, expected] : cases) {
    ErnieWeightFolder folder({{"p.weight", tensor::zeros(shape)}}, "w");
    EXPECT_EQ(errorText([&] { folder.linear("p", 64, 8); }), expected);
  }
  ErnieWeightFolder norms({{"n.weight", tensor::zeros({63})}, {"e.weight", tensor::zeros({10, 30})}}, "w");
  EXPECT_EQ(errorText([&] { norms.take("n.weight", {64}); }), "bad weights: w: n.weight has shape [63], expected [64]");
  // An embedding is checked only for its width. The row count, 10 here, is taken from the tensor
  // itself and repeated in the message.
  EXPECT_EQ(errorText([&] { norms.embedding("e", 32); }),
            "bad weights: w: e.weight has shape [10, 30], expected [10, 32]");
}

}  // namespace
}  // namespace ernie
