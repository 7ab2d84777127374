/*
 * Writes small safetensors files to scratch folders and checks which of them the loader picks, how
 * it merges them and how it fails. Each file stores its own marker number under the shared key
 * "w", so the loaded value shows which file won. Captured log lines confirm the files read and
 * their order. The last tests need no files: they pass weight maps straight to the completeness
 * check and the summary.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Flux2Core/Loading/Flux2WeightLoader.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "tests/Flux2Core/Loading/CheckpointWriters.h"
#include "tests/Flux2Core/Loading/LogLines.h"
#include "tests/Support/ThrownError.h"

namespace flux2 {
namespace {

using tensor::Array;
using testing::freshDir;
using testing::logLines;
using testing::writeSafetensors;

Array filled(float v) { return tensor::full({2}, v); }

// The value of key "w" tells which file a tensor came from.
void writeMarked(const std::filesystem::path& dir, const std::string& name, float mark,
                 const std::string& extraKey = "") {
  testing::Weights w = {{"w", filled(mark)}};
  // The extra key is unique to one file, so its presence after loading proves that the file was
  // merged even when another file's "w" replaced its own.
  if (!extraKey.empty()) w[extraKey] = filled(mark);
  writeSafetensors(dir / name, w);
}

TEST(Flux2WeightFiles, FolderChoosesTheSingleFileThePrefixedFilesOrOneShardSeries) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, float>> files;
    float expectedW;
    std::vector<std::string> expectedKeys;
    std::vector<std::string> loadedLines;
  };
  // Files are listed out of order in the second and third cases, so the result has to come from
  // the loader's sorting and not from creation order. Later files overwrite earlier ones: b's 5
  // replaces a's 4, and shard 2's 7 replaces shard 1's 6.
  const std::vector<Case> cases = {
      {"single file wins over a complete series",
       {{"model.safetensors", 1}, {"t-00001-of-00002.safetensors", 2}, {"t-00002-of-00002.safetensors", 3}},
       1,
       {"w"},
       {"Loaded 1 tensors from model.safetensors"}},
      {"prefixed files in name order, the later one winning",
       {{"flux-2-klein-b.safetensors", 5}, {"flux-2-klein-a.safetensors", 4}},
       5,
       {"a", "b", "w"},
       {"Loaded 2 tensors from flux-2-klein-a.safetensors", "Loaded 2 tensors from flux-2-klein-b.safetensors"}},
      {"shards in shard order",
       {{"t-00002-of-00002.safetensors", 7}, {"t-00001-of-00002.safetensors", 6}},
       7,
       {"w"},
       {"Loaded 1 tensors from t-00001-of-00002.safetensors", "Loaded 1 tensors from t-00002-of-00002.safetensors"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share a folder name, so it has to start empty each time. A model.safetensors left
    // from the first case would win over the shards of the third.
    auto dir = freshDir("choose");
    for (const auto& [name, mark] : c.files) {
      const bool prefixed = name.rfind("flux-2-klein", 0) == 0;
      // Index 13 is the letter right after "flux-2-klein-", so the two prefixed files get the
      // extra keys "a" and "b".
      writeMarked(dir, name, mark, prefixed ? std::string(1, name[13]) : "");
    }
    Flux2WeightLoader::Weights w;
    auto lines = logLines([&] { w = Flux2WeightLoader::loadWeightsFromFolder(dir.string()); });
    std::vector<std::string> keys;
    for (const auto& [k, v] : w) keys.push_back(k);
    // The comparison is sensitive to order and relies on Weights iterating by key.
    EXPECT_EQ(keys, c.expectedKeys);
    EXPECT_EQ(w.at("w").toVector<float>()[0], c.expectedW);
    std::vector<std::string> loaded;
    for (const auto& l : lines)
      if (l.find("Loaded ") != std::string::npos) loaded.push_back(l.substr(l.find("Loaded ")));
    EXPECT_EQ(loaded, c.loadedLines);
    // The count covers the files chosen, not those present: the first case has three files on disk
    // and reports 1.
    EXPECT_EQ(lines.front(),
              "[Flux2] Found " + std::to_string(c.loadedLines.size()) + " safetensor files in " + dir.string());
  }
}

// An empty folder, one with nothing usable and one that does not exist end in the same error. The
// "._" file carries the right extension but is skipped by its name, so the extension alone is not
// enough.
TEST(Flux2WeightFiles, FoldersWithoutWeightFilesAreRefusedWithTheirPath) {
  auto empty = freshDir("empty");
  auto hidden = freshDir("hidden");
  writeMarked(hidden, "._model.safetensors", 1);
  std::ofstream(hidden / "notes.txt") << "x";
  for (const auto& path : {empty.string(), hidden.string(), (empty / "absent").string()}) {
    try {
      Flux2WeightLoader::loadWeightsFromFolder(path);
      FAIL() << path;
    } catch (const Flux2Error& e) {
      EXPECT_EQ(e.kind(), Flux2Error::Kind::noWeightsFound);
      EXPECT_EQ(e.description(), "No safetensors files found in: " + path);
    }
  }
}

TEST(Flux2WeightFiles, LocationIsOneFileOrAFolder) {
  auto dir = freshDir("location");
  writeMarked(dir, "model.safetensors", 1);
  writeMarked(dir, "other.safetensors", 2);
  Flux2WeightLoader::Weights w;
  // Naming a file bypasses the folder rules: the result is 2 although model.safetensors lies
  // beside it. Passing the folder instead lets model.safetensors win, which gives 1.
  auto lines = logLines([&] { w = Flux2WeightLoader::loadWeights(dir / "other.safetensors"); });
  EXPECT_EQ(w.at("w").toVector<float>()[0], 2.0f);
  EXPECT_EQ(lines, std::vector<std::string>{"[Flux2] Loading weights from single file: other.safetensors"});
  EXPECT_EQ(Flux2WeightLoader::loadWeights(dir).at("w").toVector<float>()[0], 1.0f);
  try {
    Flux2WeightLoader::loadWeights(dir / "nothing");
    FAIL();
  } catch (const Flux2Error& e) {
    EXPECT_EQ(e.kind(), Flux2Error::Kind::noWeightsFound);
    EXPECT_EQ(e.description(), "No safetensors files found in: " + (dir / "nothing").string());
  }
}

TEST(Flux2WeightFiles, DamagedFilesFailWithTheReadersError) {
  auto dir = freshDir("damaged");
  auto file = writeSafetensors(dir / "model.safetensors", {{"w", tensor::zeros({64})}});
  // Safetensors files start with a header that states where each tensor's bytes lie. Cutting the
  // tail leaves the header readable, but the range it gives for "w" now runs past the end of the
  // file.
  std::filesystem::resize_file(file, std::filesystem::file_size(file) - 8);
  EXPECT_EQ(
      testsupport::thrownKind<tensor::TensorError>([&] { Flux2WeightLoader::loadWeightsFromFolder(dir.string()); }),
      tensor::TensorError::Kind::file);
  // The format opens with an eight-byte header length. These eight characters are read as that
  // number, which is far larger than the file.
  std::ofstream(file, std::ios::trunc) << "garbage!";
  EXPECT_EQ(testsupport::thrownKind<tensor::TensorError>([&] { Flux2WeightLoader::loadWeights(file); }),
            tensor::TensorError::Kind::file);
}

// The same file loads under both settings, so the argument does not have to agree with the stored
// data. Its visible effect here is one closing log line for qint8 and none for bf16.
TEST(Flux2WeightFiles, QuantizedTransformerLoadOnlyNamesTheQuantization) {
  auto dir = freshDir("quantized");
  writeMarked(dir, "model.safetensors", 1);
  auto q8 =
      logLines([&] { Flux2WeightLoader::loadQuantizedTransformer(dir.string(), TransformerQuantization::qint8); });
  EXPECT_EQ(q8.back(), "[Flux2] Loading qint8 quantized weights");
  auto bf = logLines([&] { Flux2WeightLoader::loadQuantizedTransformer(dir.string(), TransformerQuantization::bf16); });
  EXPECT_EQ(testing::countWith(bf, "quantized weights"), 0u);
}

TEST(Flux2WeightFiles, CompletenessIsAPlainPrefixTest) {
  // Seven prefixes are required and this key satisfies one, which leaves six, reported in the
  // loader's own order.
  auto r = Flux2WeightLoader::verifyTransformerWeights({{"xEmbedder.weight", filled(0)}});
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.missing, (std::vector<std::string>{"contextEmbedder", "timeGuidanceEmbed", "transformerBlocks.0",
                                                 "singleTransformerBlocks.0", "normOut", "projOut"}));
  // "transformerBlocks.10" does not begin with "transformerBlocks.0", so block 10 cannot stand in
  // for block 0. The second key does satisfy its prefix, which again leaves six of seven missing.
  Flux2WeightLoader::Weights near = {{"transformerBlocks.10.attn.toQ.weight", filled(0)},
                                     {"singleTransformerBlocks.0.attn.toQkvMlp.weight", filled(0)}};
  auto n = Flux2WeightLoader::verifyTransformerWeights(near);
  EXPECT_EQ(n.missing.size(), 6u);
  EXPECT_EQ(std::count(n.missing.begin(), n.missing.end(), "transformerBlocks.0"), 1);

  Flux2WeightLoader::Weights all;
  // A made-up ".w" suffix is enough to pass: neither the rest of the name nor the shape is
  // examined, so a complete result does not prove that the weights fit the model.
  for (const auto& p : Flux2WeightLoader::requiredTransformerPrefixes()) all[p + ".w"] = filled(0);
  EXPECT_TRUE(Flux2WeightLoader::verifyTransformerWeights(all).complete);
}

TEST(Flux2WeightFiles, SummaryGroupsByFirstComponentLargestFirst) {
  // Group a has 2*3 + 3 = 9 elements, c has 4 and the scalar b counts as 1, 14 in total. Leading
  // dots are skipped, so "..c.x" belongs to c. Listing c before b shows that size, not name, sets
  // the order.
  Flux2WeightLoader::Weights w = {
      {"a.w", tensor::zeros({2, 3})}, {"a.b", tensor::zeros({3})}, {"b", Array(1.0f)}, {"..c.x", tensor::zeros({4})}};
  auto lines = logLines([&] { Flux2WeightLoader::summarizeWeights(w); });
  EXPECT_EQ(lines, (std::vector<std::string>{"[Flux2] Weight Summary:", "[Flux2]   a: 9 params (~0.00GB)",
                                             "[Flux2]   c: 4 params (~0.00GB)", "[Flux2]   b: 1 params (~0.00GB)",
                                             "[Flux2] Total: 14 parameters"}));
}

}  // namespace
}  // namespace flux2
