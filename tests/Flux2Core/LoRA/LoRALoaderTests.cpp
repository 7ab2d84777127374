/*
 * Tests the loader that turns a LoRA safetensors file into down and up matrices keyed by the
 * transformer's layer paths. The static helpers for metadata scale, name mapping and model
 * detection are tested directly on strings. The fixture tests then write small adapter files, load
 * them and compare layer paths, shapes, counts and log lines. Failure cases check both the kind of
 * error and that the loader still reports its initial state. Log text is compared literally, so
 * rewording a message in the loader breaks these tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Flux2Core/LoRA/LoRALoader.h"
#include "Flux2Core/LoRA/LoRALoaderError.h"
#include "tests/Flux2Core/Loading/CheckpointWriters.h"
#include "tests/Flux2Core/Loading/LogLines.h"
#include "tests/Support/ThrownError.h"

namespace flux2 {
namespace {

using tensor::Array;
using testing::hasLine;
using testing::logLines;
using testing::LoRAPair;

// Gives each test an emptied directory, so files left by an earlier run cannot affect the result.
class LoRALoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = testing::freshDir("lora-loader"); }
  LoRALoader loaded(const std::map<std::string, LoRAPair>& pairs, const std::map<std::string, std::string>& meta = {},
                    std::vector<std::string>* lines = nullptr) {
    auto file = testing::writeLoRA(dir / "adapter.safetensors", pairs, meta);
    LoRALoader loader(LoRAConfig{file.string()});
    // Captured at verbose level so that the lines tagged Flux2:V can be checked along with the
    // normal ones.
    auto out = logLines([&] { loader.load(); }, Flux2Debug::Level::verbose);
    if (lines) *lines = out;
    return loader;
  }
  std::filesystem::path dir;
};

TEST(LoRALoaderMetadata, ScaleIsAlphaOverRankWhenBothReadAsNumbers) {
  // The scale is alpha divided by rank, so 1e1 over 4 gives 2.5, and a zero or negative alpha is
  // kept. It falls back to 1.0 when the rank is zero, negative or nan, when alpha is infinite, or
  // when either text is not entirely a number: surrounding spaces, an empty string and a double
  // sign all count as unreadable.
  const std::tuple<const char*, const char*, float> cases[] = {
      {"16", "8", 2.0f},   {"1e1", "4", 2.5f}, {"+4", "2", 2.0f},  {"0", "8", 0.0f},    {"-8", "4", -2.0f},
      {"16", "0", 1.0f},   {"16", " 8", 1.0f}, {"16", "8 ", 1.0f}, {"x", "8", 1.0f},    {"16", "-4", 1.0f},
      {"16", "nan", 1.0f}, {"inf", "8", 1.0f}, {"16", "", 1.0f},   {"16", "+-4", 1.0f},
  };
  for (const auto& [alpha, rank, scale] : cases)
    EXPECT_EQ(LoRALoader::parseMetadata({{"lora_alpha", alpha}, {"lora_rank", rank}}), scale) << alpha << "/" << rank;
  EXPECT_EQ(LoRALoader::parseMetadata({{"lora_alpha", "16"}}), 1.0f);
  auto lines = logLines([] { LoRALoader::parseMetadata({{"lora_alpha", "16"}, {"lora_rank", "8"}}); });
  EXPECT_EQ(lines, std::vector<std::string>{"[Flux2] [LoRA] Found metadata: alpha=16.0, rank=8.0, computed scale=2.0"});
  // A rank without an alpha is treated as no metadata, and its zero value causes no other message.
  // Both lines are verbose ones.
  auto quiet = logLines(
      [] {
        LoRALoader::parseMetadata({{"lora_rank", "0"}, {"format", "pt"}});
      },
      Flux2Debug::Level::verbose);
  EXPECT_EQ(quiet, (std::vector<std::string>{"[Flux2:V] [LoRA] No alpha/rank metadata found, using default scale=1.0",
                                             "[Flux2:V] [LoRA] Format: pt"}));
}

TEST(LoRALoaderNames, DiffusersAndBFLNamesBecomeLayerPaths) {
  // Some BFL names, such as img_in, final_layer.linear and time_in.out_layer, are accepted by the
  // Diffusers mapping too. Both spellings of the fused single-block projection lead to one path,
  // and a name without a rule comes back unchanged.
  const std::pair<const char*, const char*> diffusers[] = {
      {"transformer_blocks.2.ff_context.linear_in", "transformerBlocks.2.ffContext.activation.proj"},
      {"single_transformer_blocks.9.attn.to_qkv_mlp_proj", "singleTransformerBlocks.9.attn.toQkvMlp"},
      {"single_transformer_blocks.9.attn.to_qkv_mlp", "singleTransformerBlocks.9.attn.toQkvMlp"},
      {"transformer_blocks.0.attn.to_out.0", "transformerBlocks.0.attn.toOut"},
      {"transformer_blocks.0.attn.add_k_proj", "transformerBlocks.0.attn.addKProj"},
      {"norm_out.linear", "normOut.linear"},
      {"time_text_embed.timestep_embedder.linear_2", "timeGuidanceEmbed.timestepEmbedder.linear2"},
      {"double_stream_modulation_img.lin", "doubleStreamModulationImg.linear"},
      {"img_in", "xEmbedder"},
      {"final_layer.linear", "projOut"},
      {"time_in.out_layer", "timeGuidanceEmbed.timestepEmbedder.linear2"},
      {"proj_out", "projOut"},
      {"untouched.layer", "untouched.layer"},
  };
  for (const auto& [base, path] : diffusers) EXPECT_EQ(LoRALoader::mapDiffusersPathToLayerPath(base), path) << base;
  // The last two names have no counterpart in this mapping and come back as they are. A caller can
  // therefore recognise an unmapped name by comparing output with input.
  const std::pair<const char*, const char*> bfl[] = {
      {"double_blocks.3.img_attn.proj", "transformerBlocks.3.attn.toOut"},
      {"double_blocks.3.txt_mlp.2", "transformerBlocks.3.ffContext.linearOut"},
      {"single_blocks.12.linear1", "singleTransformerBlocks.12.attn.toQkvMlp"},
      {"single_blocks.12.linear2", "singleTransformerBlocks.12.attn.toOut"},
      {"single_stream_modulation.lin", "singleStreamModulation.linear"},
      {"txt_in", "contextEmbedder"},
      {"time_in.in_layer", "timeGuidanceEmbed.timestepEmbedder.linear1"},
      {"double_blocks.3.img_attn.norm", "double_blocks.3.img_attn.norm"},
      {"final_layer.adaLN_modulation.1", "final_layer.adaLN_modulation.1"},
  };
  for (const auto& [base, path] : bfl) EXPECT_EQ(LoRALoader::mapBFLPathToLayerPath(base), path) << base;
  // The marker may sit anywhere in the name, and reading stops at the first character that is not
  // a digit, so 14abc gives 14. A missing marker or missing digits give 0, which looks the same as
  // a real block 0.
  EXPECT_EQ(LoRALoader::extractBlockIndex("x.double_blocks.14abc", "double_blocks."), 14);
  EXPECT_EQ(LoRALoader::extractBlockIndex("double_blocks.x", "double_blocks."), 0);
  EXPECT_EQ(LoRALoader::extractBlockIndex("single_blocks.3", "double_blocks."), 0);
}

// Every linear layer of the network, named as each layout names its adapters, maps to its path.
TEST(LoRALoaderNames, BothLayoutsReachEveryLinearLayer) {
  auto config = testing::tinyTransformerConfig(2, 2);
  // Makes the network build its guidance embedder, so that those linear layers are checked as
  // well.
  config.guidanceEmbeds = true;
  Flux2Transformer2DModel model(config, MemoryOptimizationConfig::disabled);
  testing::Weights linears, all = model.parameters();
  // The cast picks out the linear layers; norms and container modules yield null and are passed
  // over.
  for (auto& [path, module] : model.namedModules())
    if (auto l = std::dynamic_pointer_cast<tensor::nn::Linear>(module)) linears[path + ".weight"] = l->weight;
  for (const auto& [key, w] : linears) {
    // Both names end in .weight, which is 7 characters; the mapping works on the base name without
    // it.
    const std::string path = key.substr(0, key.size() - 7), name = testing::diffusersName(key);
    EXPECT_EQ(LoRALoader::mapDiffusersPathToLayerPath(name.substr(0, name.size() - 7)), path);
  }
  all.erase("timeGuidanceEmbed.guidanceEmbedder.linear1.weight");  // the BFL layout has no guidance embedder
  all.erase("timeGuidanceEmbed.guidanceEmbedder.linear2.weight");
  for (const auto& [key, w] : testing::bflCheckpoint(all)) {
    if (key.find("norm") != std::string::npos) continue;
    const std::string base = key.substr(0, key.size() - 7);
    // A fused qkv matrix stands for three layers and so has no single path, and the adaLN name is
    // one that the mapping leaves unchanged.
    if (base.find(".qkv") != std::string::npos || base == "final_layer.adaLN_modulation.1") continue;
    EXPECT_TRUE(linears.count(LoRALoader::mapBFLPathToLayerPath(base) + ".weight")) << base;
  }
}

TEST_F(LoRALoaderTest, DiffusersFileWithTrainerPrefixes) {
  std::vector<std::string> lines;
  auto loader = loaded(
      {
          {"transformer.transformer_blocks.0.attn.to_q", testing::randomLoRA(8, 6, 2, 1)},
          {"base_model.model.transformer.single_transformer_blocks.4.attn.to_out", testing::randomLoRA(8, 6, 2, 3)},
          {"transformer.base_model.model.x_embedder", testing::randomLoRA(8, 6, 2, 5)},
          {"transformer_blocks.1.attn.to_k", LoRAPair{testing::randomLoRA(8, 6, 2, 7).down, Array()}},
      },
      {{"lora_alpha", "4"}, {"lora_rank", "2"}, {"software", "trainer 1.0"}}, &lines);
  // One trainer prefix is removed, not a chain of them: transformer. and
  // base_model.model.transformer. disappear, but after transformer. is taken off the third name,
  // its base_model.model. stays in the path. The names come out sorted.
  EXPECT_EQ(loader.layerPaths(),
            (std::vector<std::string>{"base_model.model.xEmbedder", "singleTransformerBlocks.4.attn.toOut",
                                      "transformerBlocks.0.attn.toQ"}));
  // Alpha 4 over rank 2.
  EXPECT_EQ(loader.metadataScale(), 2.0f);
  ASSERT_TRUE(loader.info());
  EXPECT_EQ(loader.info()->numLayers, 3);
  EXPECT_EQ(loader.info()->rank, 2);
  // Each pair holds a 2 by 6 down and an 8 by 2 up matrix, 28 values, which makes 84 for three
  // pairs. The down matrix without a partner is not counted.
  EXPECT_EQ(loader.info()->numParameters, 3 * (2 * 6 + 8 * 2));
  EXPECT_EQ(loader.info()->targetModel, LoRAInfo::TargetModel::unknown);
  EXPECT_EQ(loader.getWeights("transformerBlocks.0.attn.toQ")->rank(), 2);
  // Half a pair cannot be applied, so it is dropped with a warning while the rest of the file
  // still loads.
  EXPECT_FALSE(loader.getWeights("transformerBlocks.1.attn.toK"));
  EXPECT_TRUE(hasLine(lines, "[Flux2] [LoRA] Warning: Missing pair for transformer_blocks.1.attn.to_k"));
  EXPECT_TRUE(hasLine(lines, "[Flux2] [LoRA] Detected format: Diffusers"));
  EXPECT_TRUE(hasLine(lines, "[Flux2:V] [LoRA] Created with: trainer 1.0"));
  EXPECT_TRUE(hasLine(lines, "[Flux2] [LoRA] Info: 3 layers, rank=2, params=84, target=unknown"));
  EXPECT_TRUE(hasLine(lines, "[Flux2] [LoRA] Mapped 3 layer pairs"));
  EXPECT_TRUE(hasLine(lines, "[Flux2] [LoRA] loraA dtype: float32, loraB dtype: float32"));

  // Clearing frees the matrices but keeps the summary. The 84 floats take 336 bytes, which rounds
  // to the 0.0 MB in the message.
  auto cleared = logLines([&] { loader.clearWeightsAfterFusion(); });
  EXPECT_FALSE(loader.hasWeightsInMemory());
  EXPECT_TRUE(loader.info());
  EXPECT_EQ(cleared, std::vector<std::string>{"[Flux2] [LoRA] Cleared weights after fusion, freed ~0.0 MB"});
}

TEST_F(LoRALoaderTest, BFLFileSplitsFusedProjectionsAndGuessesTheModel) {
  // The qkv entries have 18 and 10 output rows to split three ways, one evenly and one not. The
  // last entry has just an up matrix, so it yields no layer.
  std::map<std::string, LoRAPair> pairs = {
      {"diffusion_model.double_blocks.3.img_attn.qkv", testing::randomLoRA(18, 12, 4, 1)},
      {"double_blocks.4.txt_attn.qkv", testing::randomLoRA(10, 12, 4, 3)},
      {"single_blocks.19.linear2", testing::randomLoRA(12, 30, 4, 5)},
      {"final_layer.adaLN_modulation.1", testing::randomLoRA(24, 12, 4, 7)},
      {"double_blocks.0.img_mlp.0", LoRAPair{Array(), testing::randomLoRA(8, 12, 4, 9).up}},
  };
  std::vector<std::string> lines;
  auto loader = loaded(pairs, {}, &lines);
  const auto q = *loader.getWeights("transformerBlocks.3.attn.toQ");
  const auto v = *loader.getWeights("transformerBlocks.3.attn.toV");
  EXPECT_EQ(q.loraA.array.id(), v.loraA.array.id());  // one shared down matrix
  EXPECT_EQ(q.loraB.shape(), (std::vector<int64_t>{6, 4}));
  // With 18 rows each projection gets 6, so the value part is rows 12 to 18 of the original up
  // matrix, compared with zero tolerance.
  const Array up = pairs.at("diffusion_model.double_blocks.3.img_attn.qkv").up;
  EXPECT_TRUE(tensor::allClose(v.loraB.array, tensor::sliceAxis(up, 0, 12, 18), 0, 0).item<bool>());
  // Ten rows do not divide by three: the query takes 10 / 3 = 3 rows, and the value part at the
  // end takes 4, including the remainder.
  EXPECT_EQ(loader.getWeights("transformerBlocks.4.attn.addQProj")->loraB.shape()[0], 3);
  EXPECT_EQ(loader.getWeights("transformerBlocks.4.attn.addVProj")->loraB.shape()[0], 4);
  // A pair whose name has no mapping is still kept, under its original name, and is noted in the
  // verbose log.
  EXPECT_TRUE(loader.getWeights("final_layer.adaLN_modulation.1"));
  // Two fused entries give three layers each, and the two other complete pairs give one each: 3 +
  // 3 + 1 + 1 = 8.
  EXPECT_EQ(loader.info()->numLayers, 8);
  // The shared down matrix of a fused entry counts once per projection, hence 3 * 48, while its up
  // rows are counted once in total.
  EXPECT_EQ(loader.info()->numParameters, 3 * 48 + 18 * 4 + 3 * 48 + 10 * 4 + (48 + 120) + (48 + 96));
  // The lone half still counts for the block numbering: 5 double blocks, 20 single blocks.
  EXPECT_EQ(loader.info()->targetModel, LoRAInfo::TargetModel::klein4B);
  EXPECT_TRUE(hasLine(lines, "[Flux2] [LoRA] Detected structure: 5 double blocks, 20 single blocks"));
  EXPECT_TRUE(hasLine(lines, "[Flux2:V] [LoRA] No mapping for: final_layer.adaLN_modulation.1"));
  EXPECT_TRUE(hasLine(lines, "[Flux2] [LoRA] Detected format: BFL"));
}

TEST(LoRALoaderTargets, BlockNumberingGuessesTheModel) {
  using T = LoRAInfo::TargetModel;
  // The block counts are the highest index plus one, in either layout: 4 and 19 mean 5 double and
  // 20 single blocks. Both counts must match a known model, so 4 double blocks with 20 single ones
  // stay unknown, as does an adapter that names no blocks.
  const std::pair<std::vector<std::string>, T> cases[] = {
      {{"double_blocks.4.a", "single_blocks.19.b"}, T::klein4B},
      {{"transformer_blocks.7.a", "single_transformer_blocks.23.b"}, T::klein9B},
      {{"transformer_blocks.7.a", "single_transformer_blocks.47.b"}, T::dev},
      {{"x_embedder"}, T::unknown},
      {{"double_blocks.3.a", "single_blocks.19.b"}, T::unknown},
  };
  for (const auto& [bases, target] : cases) EXPECT_EQ(LoRALoader::detectTargetModel(bases), target);
}

TEST_F(LoRALoaderTest, BadFilesAreRefusedAndChangeNothing) {
  auto good = testing::randomLoRA(8, 6, 2, 1);
  // In turn: a down matrix that is a scalar, ranks 2 and 3 that disagree, an integer matrix, and
  // an up matrix with three dimensions under a fused name.
  const std::map<std::string, LoRAPair> bad[] = {
      {{"transformer_blocks.0.attn.to_q", LoRAPair{Array(1.0f), good.up}}},
      {{"transformer_blocks.0.attn.to_q", LoRAPair{good.down, testing::randomLoRA(8, 6, 3, 2).up}}},
      {{"transformer_blocks.0.attn.to_q", LoRAPair{tensor::zeros({2, 6}, tensor::int32), good.up}}},
      {{"double_blocks.0.img_attn.qkv", LoRAPair{good.down, tensor::zeros({9, 2, 1})}}},
  };
  for (const auto& pairs : bad) {
    // This metadata would give a scale of 8 / 2 = 4, so the 1.0 checked below shows that a failed
    // load does not keep even the scale.
    auto file = testing::writeLoRA(dir / "bad.safetensors", pairs, {{"lora_alpha", "8"}, {"lora_rank", "2"}});
    LoRALoader loader(LoRAConfig{file.string()});
    try {
      loader.load();
      // Reached when load does not throw. FAIL returns from the test instead of throwing, so the
      // handler below does not catch it.
      FAIL();
    } catch (const Flux2Error& e) {
      EXPECT_EQ(e.kind(), Flux2Error::Kind::invalidFormat);
      EXPECT_EQ(std::string(e.what()).rfind("Invalid LoRA format: ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(loader.info());
    EXPECT_EQ(loader.metadataScale(), 1.0f);
    EXPECT_FALSE(loader.hasWeightsInMemory());
  }
  LoRALoader missing(LoRAConfig{(dir / "none.safetensors").string()});
  try {
    missing.load();
    FAIL();
  } catch (const Flux2Error& e) {
    // A missing file has its own error kind, and the message carries the full path.
    EXPECT_EQ(e.kind(), Flux2Error::Kind::loraFileNotFound);
    EXPECT_EQ(std::string(e.what()), "LoRA file not found: " + (dir / "none.safetensors").string());
  }
  auto file = testing::writeLoRA(dir / "cut.safetensors", {{"transformer_blocks.0.attn.to_q", good}});
  // Removing 4 bytes cuts the last float off the data while the header still describes the full
  // length. The tensor library's own file error reaches the caller here, not a Flux2Error.
  std::filesystem::resize_file(file, std::filesystem::file_size(file) - 4);
  LoRALoader cut(LoRAConfig{file.string()});
  EXPECT_EQ(testsupport::thrownKind<tensor::TensorError>([&] { cut.load(); }), tensor::TensorError::Kind::file);
  EXPECT_FALSE(cut.info());
  // A named pipe in place of the file is refused at once, not waited on.
  const auto pipe = dir / "pipe.safetensors";
  // Nothing ever opens the write end, so an ordinary blocking open for reading would hang the
  // test. The call also needs the emptied directory, since mkfifo fails if the path already
  // exists.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  LoRALoader piped(LoRAConfig{pipe.string()});
  EXPECT_EQ(testsupport::thrownKind<tensor::TensorError>([&] { piped.load(); }), tensor::TensorError::Kind::file);
  EXPECT_FALSE(piped.info());

  // Other tensors of a file are skipped; a file with no usable pair loads empty.
  auto other = testing::writeSafetensors(dir / "other.safetensors",
                                         {{"__meta", tensor::zeros({1})}, {"a.alpha", tensor::zeros({1})}});
  LoRALoader empty(LoRAConfig{other.string()});
  auto lines = logLines([&] { empty.load(); }, Flux2Debug::Level::verbose);
  EXPECT_TRUE(hasLine(lines, "[Flux2:V] [LoRA] Skipping non-LoRA key: a.alpha"));
  // The __meta entry is passed over without a log line, unlike a.alpha, which is reported as
  // skipped.
  EXPECT_EQ(testing::countWith(lines, "__meta"), 0u);
  ASSERT_TRUE(empty.info());
  EXPECT_EQ(empty.info()->numLayers, 0);
  EXPECT_EQ(empty.info()->rank, 0);
}

}  // namespace
}  // namespace flux2
