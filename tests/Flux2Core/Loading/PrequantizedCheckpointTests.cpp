/*
 * Checks saving a quantized transformer next to its source weights and loading it back instead of
 * quantizing again. Each test saves a checkpoint from a tiny network, changes the file, its
 * metadata or the source folder, and tries to load it into a fresh transformer. A load that is
 * refused returns false, so that the caller can take the standard road, and must leave the
 * target's parameters alone. The tests also pin the printed reason, the path, the metadata and the
 * source fingerprint that ties a checkpoint to its weights.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "Flux2Core/Loading/Flux2PrequantizedCheckpoint.h"
#include "Flux2Core/Loading/Flux2WeightLoader.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "tests/Flux2Core/Loading/CheckpointWriters.h"
#include "tests/Flux2Core/Loading/LogLines.h"
#include "tests/Flux2Core/Transformer/NetworkTestSupport.h"

namespace flux2 {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using testing::countWith;
using testing::logLines;
using C = Flux2PrequantizedCheckpoint;
using Weights = Flux2WeightLoader::Weights;

constexpr auto kQ8 = TransformerQuantization::qint8;

// A source folder with a tiny transformer, and that transformer loaded quantized.
class PrequantizedTest : public ::testing::Test {
 protected:
  // The order matters: the source file has to be on disk before loaded() can read and quantize it.
  // The weights are random but seeded.
  void SetUp() override {
    source = testing::freshDir("prequantized") / "tiny-transformer";
    auto m = testing::tinyTransformer();
    weights = testing::randomWeights(*m, 70, tensor::bfloat16);
    testing::writeSafetensors(source / "diffusion_pytorch_model.safetensors", testing::diffusersCheckpoint(weights));
    quantized = loaded(kQ8);
  }
  std::shared_ptr<Flux2Transformer2DModel> loaded(TransformerQuantization q) {
    auto m = testing::tinyTransformer();
    Flux2WeightLoader::loadTransformer(source, *m, q);
    return m;
  }
  fs::path url(TransformerQuantization q = kQ8) const { return C::weightsURL(source, q, "transformer"); }
  // Loads into a fresh transformer; the log lines and whether it loaded.
  std::pair<std::vector<std::string>, bool> tryLoad(TransformerQuantization q = kQ8) {
    // Both members are renewed on each call, so expectTargetUntouched speaks of the latest attempt
    // only.
    target = testing::tinyTransformer();
    before = target->parameters();
    bool ok = false;
    auto lines = logLines([&] {
      // The second argument builds another transformer of the same shape, apart from the target
      // whose parameters must survive a refusal.
      ok = C::load(
          *target, [] { return testing::tinyTransformer(); }, source, q, "transformer");
    });
    return {lines, ok};
  }
  // Compares array identities and not values: even a replacement by equal data would show that a
  // refused load had written to the target.
  void expectTargetUntouched() {
    auto now = target->parameters();
    ASSERT_EQ(now.size(), before.size());
    for (const auto& [k, v] : before) EXPECT_EQ(now.at(k).id(), v.id()) << k;
  }
  // Rewrites the checkpoint with changed tensors and metadata.
  void rewrite(const std::function<void(Weights&, std::map<std::string, std::string>&)>& change) {
    auto file = tensor::io::loadSafetensors(url().string());
    Weights arrays = file.arrays;
    auto metadata = file.metadata;
    for (auto& [k, v] : arrays) v = tensor::copy(v);  // off the mapping about to be replaced
    // The copies are lazy. Without evaluating them here they would read the mapped file only while
    // it is being overwritten.
    tensor::eval([&] {
      std::vector<Array> all;
      for (auto& [k, v] : arrays) all.push_back(v);
      return all;
    }());
    change(arrays, metadata);
    tensor::io::saveSafetensors(url().string(), arrays, metadata);
  }

  fs::path source;
  Weights weights;
  std::shared_ptr<Flux2Transformer2DModel> quantized, target;
  Weights before;
};

TEST_F(PrequantizedTest, SavedCheckpointLoadsTheSameQuantizedTransformer) {
  for (TransformerQuantization q :
       {TransformerQuantization::qint8, TransformerQuantization::mxfp4, TransformerQuantization::nvfp4}) {
    SCOPED_TRACE(q.rawValue());
    auto model = loaded(q);
    auto saveLines = logLines([&] { C::save(*model, source, q, "transformer", false); });
    // rfind with position 0 tests for a prefix, since the size that follows in brackets is not
    // fixed.
    EXPECT_EQ(saveLines.back().rfind("[Flux2] Pre-quantized checkpoint saved: " + url(q).string() + " (", 0), 0u);
    EXPECT_TRUE(C::exists(source, q, "transformer"));
    EXPECT_TRUE(C::isValid(source, q, "transformer"));
    auto [lines, ok] = tryLoad(q);
    ASSERT_TRUE(ok);
    // The tensor count is that of the quantized network, where a quantized layer holds more arrays
    // than its single weight.
    EXPECT_EQ(lines.back(), "[Flux2] Loaded pre-quantized transformer (" + q.rawValue() + ", " +
                                std::to_string(model->parameters().size()) +
                                " tensors) — skipped source read and quantize pass");
    // The reference is the network that was quantized from the source, so the stored road must end
    // at the same parameters as the slow one.
    testing::expectSameParameters(*target, *model);
  }
  const auto meta = tensor::io::readSafetensorsHeader(url().string()).metadata;
  // The whole map is compared, so an ordinary save may not write "lora_baked" at all. The
  // fingerprint is taken again after three saves below the source folder and still agrees: stored
  // checkpoints do not count as source weights.
  EXPECT_EQ(meta, (std::map<std::string, std::string>{{"format", "flux2-mlx-prequantized-v1"},
                                                      {"quantization", "qint8"},
                                                      {"bits", "8"},
                                                      {"group_size", "64"},
                                                      {"mode", "affine"},
                                                      {"component", "transformer"},
                                                      {"source", "tiny-transformer"},
                                                      {"source_fingerprint", C::sourceFingerprint(source)},
                                                      {"created_by", "Veltrane"}}));
  EXPECT_EQ(url(), source / "mlx-prequantized" / "qint8" / "transformer.safetensors");
}

TEST_F(PrequantizedTest, SavingRefusesBf16AndReplacesOnlyWhole) {
  try {
    // Refused before anything is written; the folder check below shows that not even the directory
    // was made.
    C::save(*quantized, source, TransformerQuantization::bf16, "transformer", false);
    FAIL();
  } catch (const Flux2Error& e) {
    EXPECT_EQ(e.description(),
              "Invalid configuration: Pre-quantized export requires a quantized model (got bf16). Use the original "
              "checkpoint instead.");
  }
  EXPECT_FALSE(fs::exists(source / "mlx-prequantized"));

  C::save(*quantized, source, kQ8, "transformer", false);
  // Saving over an existing checkpoint is allowed, and the last argument marks the weights as
  // having LoRA merged in, both in the log line and in the metadata.
  auto baked = logLines([&] { C::save(*quantized, source, kQ8, "transformer", true); });
  EXPECT_NE(baked.back().find(", LoRA-baked)"), std::string::npos);
  EXPECT_EQ(tensor::io::readSafetensorsHeader(url().string()).metadata.at("lora_baked"), "true");
  // Size and the "lora_baked" mark together identify the earlier checkpoint: the failing save
  // below passes false, so had it gone through, the mark would be missing.
  const auto size = fs::file_size(url());
  // A temporary that cannot be replaced makes the save fail; the earlier checkpoint stays.
  fs::create_directories(url().parent_path() / ".tmp-transformer.safetensors" / "blocker");
  // The blocker makes the temporary's path a directory that is not empty, which a file can neither
  // be written to nor simply take the place of.
  EXPECT_ANY_THROW(C::save(*quantized, source, kQ8, "transformer", false));
  EXPECT_EQ(fs::file_size(url()), size);
  EXPECT_EQ(tensor::io::readSafetensorsHeader(url().string()).metadata.at("lora_baked"), "true");
  // No half-written regular file may stay beside the checkpoint. The blocker is a directory and
  // does not count.
  for (const auto& e : fs::directory_iterator(url().parent_path()))
    EXPECT_FALSE(fs::is_regular_file(e.path()) && e.path() != url()) << e.path();
}

TEST_F(PrequantizedTest, IncompleteFilesAreRefused) {
  EXPECT_FALSE(tryLoad().second);  // none saved: no message
  C::save(*quantized, source, kQ8, "transformer", false);
  const auto size = fs::file_size(url());
  // One byte too few and one too many are both refused, since the file must have exactly the
  // length its header declares. Each round sizes from the original length, so the changes do not
  // add up.
  for (int64_t change : {-1, 1}) {
    fs::resize_file(url(), size + change);
    auto [lines, ok] = tryLoad();
    EXPECT_FALSE(ok);
    EXPECT_EQ(lines, std::vector<std::string>{"[Flux2:W] Pre-quantized checkpoint payload is incomplete (" +
                                              std::to_string(size + change) + " bytes on disk, header declares " +
                                              std::to_string(size) +
                                              ") — the file is truncated or corrupt: " + url().string()});
    expectTargetUntouched();
    EXPECT_FALSE(C::isValid(source, kQ8, "transformer"));
  }
  // A safetensors file begins with the header's length as eight little-endian bytes. Here that
  // length is 0, or 536870912 in a file of only 72 bytes; both are refused without a message.
  for (uint64_t length : {uint64_t(0), uint64_t(1) << 29}) {
    std::ofstream out(url(), std::ios::binary | std::ios::trunc);
    // Writes the lowest byte first: for 1 << 29 only the fourth byte is set, to 0x20.
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>((length >> (8 * i)) & 0xff));
    out << std::string(64, ' ');
    out.close();
    auto [lines, ok] = tryLoad();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(lines.empty());
  }
  // Five bytes do not even hold the length field.
  std::ofstream(url(), std::ios::trunc) << "short";
  EXPECT_FALSE(tryLoad().second);
}

TEST_F(PrequantizedTest, ForeignOrStaleCheckpointsFallBack) {
  C::save(*quantized, source, kQ8, "transformer", false);
  // Another quantization's folder holds this one's file: the first differing key is named.
  fs::create_directories(url(TransformerQuantization::int4).parent_path());
  // The file is intact and fits its own name; only its metadata shows that it does not belong in
  // the int4 folder.
  fs::copy_file(url(), url(TransformerQuantization::int4));
  auto [foreign, foreignOk] = tryLoad(TransformerQuantization::int4);
  EXPECT_FALSE(foreignOk);
  EXPECT_EQ(foreign, std::vector<std::string>{"[Flux2:W] Pre-quantized checkpoint metadata mismatch (quantization: "
                                              "qint8 ≠ int4) — falling back to standard load: " +
                                              url(TransformerQuantization::int4).string()});

  // Touching a source file makes it stale; restoring the time makes it valid again.
  const fs::path shard = source / "diffusion_pytorch_model.safetensors";
  // The fingerprint holds each source file's modification time in seconds, so moving it by an hour
  // is enough although the contents are the same.
  const auto stamp = fs::last_write_time(shard);
  fs::last_write_time(shard, stamp + std::chrono::hours(1));
  auto [stale, staleOk] = tryLoad();
  EXPECT_FALSE(staleOk);
  EXPECT_EQ(countWith(stale, "Pre-quantized checkpoint is stale (source weights changed since export"), 1u);
  expectTargetUntouched();
  fs::last_write_time(shard, stamp);
  // Also shows that the refused load did not delete or change the stored file.
  EXPECT_TRUE(tryLoad().second);

  // A missing key counts as a mismatch and is printed as nil.
  rewrite([](Weights&, std::map<std::string, std::string>& m) { m.erase("component"); });
  auto [noComponent, ok] = tryLoad();
  EXPECT_FALSE(ok);
  EXPECT_EQ(countWith(noComponent, "metadata mismatch (component: nil ≠ transformer)"), 1u);
}

TEST_F(PrequantizedTest, TensorsAreCheckedAgainstTheQuantizedStructure) {
  C::save(*quantized, source, kQ8, "transformer", false);
  // Unquantized parameters may be stored in any floating type.
  rewrite([](Weights& w, std::map<std::string, std::string>& m) {
    w.at("transformerBlocks.0.attn.normQ.weight") =
        tensor::astype(w.at("transformerBlocks.0.attn.normQ.weight"), tensor::float32);
    // Only the value "true" brings the notice about merged LoRA weights; the key being there is
    // not enough.
    m["lora_baked"] = "false";
  });
  auto [floats, ok] = tryLoad();
  EXPECT_TRUE(ok);
  EXPECT_EQ(countWith(floats, "BAKED IN"), 0u);

  rewrite([](Weights& w, std::map<std::string, std::string>&) {
    // The shape stays [32], so the type alone causes the refusal: integers cannot stand in for
    // floating-point weights.
    w.at("transformerBlocks.0.attn.normQ.weight") = tensor::zeros({32}, tensor::uint32);
  });
  auto [ints, intsOk] = tryLoad();
  EXPECT_FALSE(intsOk);
  EXPECT_EQ(ints, std::vector<std::string>{"[Flux2:W] Pre-quantized checkpoint tensor mismatch at "
                                           "transformerBlocks.0.attn.normQ.weight (shape [32] dtype uint32 ≠ expected "
                                           "[32] float16) — falling back to standard load: " +
                                           url().string()});
  expectTargetUntouched();

  rewrite([](Weights& w, std::map<std::string, std::string>& m) {
    // One key goes and one comes, so the number of tensors is unchanged and only comparing the
    // names can find it.
    w.erase("transformerBlocks.0.attn.normQ.weight");
    w["stray.weight"] = tensor::zeros({1});
    m["lora_baked"] = "true";
  });
  auto [keys, keysOk] = tryLoad();
  EXPECT_FALSE(keysOk);
  // The notice is printed although the load is then refused for its keys.
  EXPECT_EQ(countWith(keys, "BAKED IN"), 1u);
  EXPECT_EQ(countWith(keys,
                      "key set mismatch (missing 1, extra 1; e.g. transformerBlocks.0.attn.normQ.weight / "
                      "stray.weight)"),
            1u);
  expectTargetUntouched();
}

TEST_F(PrequantizedTest, FingerprintFollowsLinksAndSkipsHiddenFiles) {
  auto other = testing::freshDir("fingerprint");
  EXPECT_EQ(C::sourceFingerprint(other), "unknown");
  EXPECT_EQ(C::sourceFingerprint(other / "absent"), "unknown");
  // Names that begin with a dot are passed over even with the right extension, and so are files
  // with another extension.
  std::ofstream(other / "._model.safetensors") << "xx";
  std::ofstream(other / "notes.txt") << "xx";
  EXPECT_EQ(C::sourceFingerprint(other), "unknown");
  std::ofstream(other / "blob") << "12345";
  // stat follows links, so this is the time of the blob itself, which the fingerprint is expected
  // to report for the link.
  struct stat st;
  ::stat((other / "blob").c_str(), &st);
  fs::create_symlink(other / "blob", other / "b.safetensors");
  // A link whose target is gone is still listed, as "unreachable", so losing a weight file changes
  // the fingerprint.
  fs::create_symlink(other / "gone", other / "x.safetensors");
  // An entry is name, size and seconds: the link's own name with its target's 5 bytes.
  EXPECT_EQ(C::sourceFingerprint(other),
            "b.safetensors:5:" + std::to_string(st.st_mtim.tv_sec) + ",x.safetensors:unreachable");

  // No source weights: "unknown", and a checkpoint saved there stays valid while that holds.
  C::save(*quantized, other / "empty", kQ8, "transformer", false);
  EXPECT_TRUE(C::isValid(other / "empty", kQ8, "transformer"));

  // A checkpoint that is a link is not deleted through it.
  C::save(*quantized, source, kQ8, "transformer", false);
  const fs::path moved = other / "moved.safetensors";
  // Puts a link where the checkpoint was, with the real file in another folder.
  fs::rename(url(), moved);
  fs::create_symlink(moved, url());
  EXPECT_TRUE(C::isSymlinked(source, kQ8, "transformer"));
  // Neither the link nor the file behind it may go.
  C::remove(source, kQ8, "transformer");
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_TRUE(fs::is_symlink(url()));
  // With the real file back in place the same call does delete it, so it was the link that held it
  // back.
  fs::remove(url());
  fs::rename(moved, url());
  C::remove(source, kQ8, "transformer");
  EXPECT_FALSE(C::exists(source, kQ8, "transformer"));
}

}  // namespace
}  // namespace flux2
