// The Qwen3-TTS checkpoint converter on a tiny download in the public layout: the engine's folder
// it writes loads and speaks, and every checkpoint it cannot place or verify is named in the
// error before anything is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "Platform/Logging/ProgressLog.h"
#include "Qwen3TTS/CodecConfiguration.h"
#include "Qwen3TTS/Qwen3TTSLoadingError.h"
#include "Qwen3TTS/Qwen3TTSModel.h"
#include "Tensor/IO.h"
#include "Tensor/Ops.h"
#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/Support/HubCache.h"
#include "tests/Support/ThrownError.h"
#include "tools/Qwen3TTSConvert/Conversion/PublicCheckpoint.h"
#include "tools/Qwen3TTSDemoModel/DemoBundle.h"

namespace fs = std::filesystem;
using qwen3tts::convert::ConversionError;

namespace {

using Tensors = std::map<std::string, tensor::Array>;

// One download in the public layout per test program; each case changes a copy of it.
const fs::path& publicDownload() {
  static const fixtures::TempDir dir;
  static const fs::path download = [] {
    const fs::path d = dir.path() / "Qwen3-TTS-12Hz-0.6B-Base";
    qwen3tts::demo::writePublicCheckpoint(d);
    return d;
  }();
  return download;
}

void rewriteWeights(const fs::path& file, const std::function<void(Tensors&)>& change) {
  Tensors tensors;
  // The mapped arrays keep the old file's data while the new one is written beside it and renamed.
  for (const auto& [name, a] : tensor::io::loadSafetensors(file.string()).arrays) tensors[name] = a;
  change(tensors);
  tensor::io::saveSafetensors(file.string(), tensors);
}

void rewriteJson(const fs::path& file, const std::function<void(nlohmann::json&)>& change) {
  std::ifstream in(file);
  nlohmann::json j = nlohmann::json::parse(in);
  in.close();
  change(j);
  std::ofstream(file) << j.dump();
}

}  // namespace

TEST(Qwen3TTSConvert, TurnsThePublicDownloadIntoAFolderTheEngineSpeaksWith) {
  fixtures::TempDir dir;
  const fs::path out = dir.path() / "qwen3-tts";
  const auto c = qwen3tts::convert::convertFolder(publicDownload(), publicDownload() / "speech_tokenizer", out);
  EXPECT_GT(c.modelTensors, 0);
  EXPECT_GT(c.codecTensors, 0);
  EXPECT_TRUE(c.ignored.empty());
  for (const char* f : {"talker/config.json", "talker/vocab.json", "talker/merges.txt", "talker/tokenizer_config.json",
                        "talker/model.safetensors", "tokenizer/model.safetensors", "tokenizer/codec_config.json"})
    EXPECT_TRUE(fs::is_regular_file(out / f)) << f;
  EXPECT_TRUE(fs::is_directory(out / "voices"));
  EXPECT_FALSE(fs::exists(out / "tokenizer" / "config.json"));  // the record stands for it

  // Loaded as the engine loads it: the codec at the download's sizes, not the built-in ones.
  const qwen3tts::demo::DemoBundleOptions options;
  const auto model = qwen3tts::Qwen3TTSModel::fromLocal(out / "talker", out / "tokenizer");
  EXPECT_EQ(model->config.speechTokenizerDecoder, options.decoder);
  EXPECT_EQ(qwen3tts::CodecConfiguration::resolve(out / "tokenizer", {}).encoder.dimension, options.encoder.dimension);
  const auto samples = model->synthesize("Hello", "english", std::nullopt, std::nullopt,
                                         qwen3tts::SamplingConfig::greedy(), false);
  EXPECT_EQ(samples.size() % 1920, 0u);

  // The engine's own folder (the demo bundle) passes the same checks: every network is written.
  const fs::path bundle = dir.path() / "bundle";
  qwen3tts::demo::writeDemoBundle(bundle);
  const auto own = qwen3tts::convert::check(bundle / "talker", bundle / "tokenizer");
  EXPECT_EQ(own.modelTensors, c.modelTensors);
  EXPECT_EQ(own.codecTensors, c.codecTensors);
}

TEST(Qwen3TTSConvert, RefusesDownloadsThatDoNotMatchTheirConfiguration) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
    const char* expected;  // the start of the refusal; empty: converts
  } cases[] = {
      {"tensor missing",
       [](const fs::path& d) {
         rewriteWeights(d / "model.safetensors", [](Tensors& t) { t.erase("talker.model.layers.0.mlp.up_proj.weight"); });
       },
       "the model folder's checkpoint does not match its configuration: missing "
       "talker.model.layers.0.mlp.up_proj.weight"},
      {"more layers than weights",
       [](const fs::path& d) {
         rewriteJson(d / "config.json", [](nlohmann::json& j) { j["talker_config"]["num_hidden_layers"] = 2; });
       },
       "the model folder's checkpoint does not match its configuration: missing talker.model.layers.1."},
      {"another width",
       [](const fs::path& d) {
         rewriteJson(d / "config.json", [](nlohmann::json& j) {
           j["talker_config"]["code_predictor_config"]["intermediate_size"] = 96;
         });
       },
       "the model folder's checkpoint does not match its configuration: "
       "talker.code_predictor.model.layers.0.mlp.down_proj.weight is [32, 64], expected [32, 96]"},
      {"no speaker encoder",
       [](const fs::path& d) {
         rewriteWeights(d / "model.safetensors", [](Tensors& t) {
           std::erase_if(t, [](const auto& e) { return e.first.rfind("speaker_encoder.", 0) == 0; });
         });
       },
       "the model folder holds no speaker encoder (speaker_encoder.*): voice cloning needs a Base model"},
      {"integer weights",
       [](const fs::path& d) {
         rewriteWeights(d / "model.safetensors", [](Tensors& t) {
           t["talker.model.norm.weight"] = tensor::astype(t["talker.model.norm.weight"], tensor::int32);
         });
       },
       "the model folder's checkpoint does not match its configuration: talker.model.norm.weight is not a "
       "floating-point tensor"},
      {"quantized",
       [](const fs::path& d) {
         rewriteJson(d / "config.json", [](nlohmann::json& j) { j["quantization_config"] = {{"bits", 8}}; });
       },
       "holds a quantized checkpoint"},
      {"packed by the array framework",
       [](const fs::path& d) {
         rewriteJson(d / "config.json", [](nlohmann::json& j) {
           j["quantization"] = {{"group_size", 64}, {"bits", 4}, {"mode", "affine"}};
         });
       },
       "holds a quantized checkpoint"},
      {"bad configuration",
       [](const fs::path& d) {
         rewriteJson(d / "config.json", [](nlohmann::json& j) { j["talker_config"]["head_dim"] = 0; });
       },
       "Invalid Qwen3-TTS configuration at "},
      {"no vocabulary", [](const fs::path& d) { fs::remove(d / "vocab.json"); }, "missing "},
      {"no merges", [](const fs::path& d) { fs::remove(d / "merges.txt"); }, "missing "},
      // What the engine refuses, named as it names it.
      {"an empty merges.txt", [](const fs::path& d) { std::ofstream(d / "merges.txt", std::ios::trunc); },
       "download/merges.txt: it holds no merges"},
      {"merges.txt of its version line only",
       [](const fs::path& d) { std::ofstream(d / "merges.txt", std::ios::trunc) << "#version: 0.2\n"; },
       "download/merges.txt: it holds no merges"},
      {"merges a link to nothing",
       [](const fs::path& d) {
         fs::remove(d / "merges.txt");
         fs::create_symlink("../../blobs/5b1f", d / "merges.txt");
       },
       "download/merges.txt (a link to a file that is not there)"},
      {"codec layers",
       [](const fs::path& d) {
         rewriteJson(d / "speech_tokenizer" / "config.json",
                     [](nlohmann::json& j) { j["decoder_config"]["num_hidden_layers"] = 2; });
       },
       "the speech tokenizer's checkpoint does not match its configuration: missing "
       "decoder.pre_transformer.layers.1."},
      {"codec sizes refused",
       [](const fs::path& d) {
         rewriteJson(d / "speech_tokenizer" / "config.json",
                     [](nlohmann::json& j) { j["encoder_config"]["num_filters"] = 0; });
       },
       "Invalid Qwen3-TTS configuration at "},
      {"codec without its config", [](const fs::path& d) { fs::remove(d / "speech_tokenizer" / "config.json"); },
       "the speech tokenizer's checkpoint does not match its configuration: "},
      {"no speech tokenizer", [](const fs::path& d) { fs::remove_all(d / "speech_tokenizer"); },
       "no speech-tokenizer folder "},
      // The loader takes a decoder codebook as its table as well.
      {"codebook as a table",
       [](const fs::path& d) {
         rewriteWeights(d / "speech_tokenizer" / "model.safetensors", [](Tensors& t) {
           const std::string p = "decoder.quantizer.rvq_rest.vq.layers.3._codebook";
           t[p + ".embed"] = t[p + ".embedding_sum"];
           t.erase(p + ".embedding_sum");
           t.erase(p + ".cluster_usage");
         });
       },
       ""},
  };
  for (const auto& t : cases) {
    fixtures::TempDir dir;
    const fs::path download = dir.path() / "download";
    fs::copy(publicDownload(), download, fs::copy_options::recursive);
    t.change(download);
    std::string outcome = "(converted)";
    try {
      qwen3tts::convert::convertFolder(download, download / "speech_tokenizer", dir.path() / "out");
    } catch (const ConversionError& e) {
      EXPECT_EQ(e.kind(), ConversionError::Kind::refused);
      outcome = e.what();
    }
    if (!*t.expected) {
      EXPECT_EQ(outcome, "(converted)") << t.name;
      continue;
    }
    EXPECT_NE(outcome.find(t.expected), std::string::npos) << t.name << ": " << outcome;
    EXPECT_FALSE(fs::exists(dir.path() / "out")) << t.name;  // nothing written
  }
}

TEST(Qwen3TTSConvert, WritesOnlyIntoAnEmptyOrNewFolder) {
  fixtures::TempDir dir;
  fs::create_directories(dir.path() / "out");
  std::ofstream(dir.path() / "out" / "old.safetensors") << "x";
  try {
    qwen3tts::convert::convertFolder(publicDownload(), publicDownload() / "speech_tokenizer", dir.path() / "out");
    ADD_FAILURE();
  } catch (const ConversionError& e) {
    EXPECT_EQ(e.kind(), ConversionError::Kind::refused);
    EXPECT_EQ(std::string(e.what()), "the output " + (dir.path() / "out").string() + " exists and is not an empty folder");
  }
}

// A download made with the hub's own client: every file of the snapshot a relative link into the
// cache's blobs/. The output holds the files themselves, so it loads with the cache gone.
TEST(Qwen3TTSConvert, TakesTheFilesBehindTheLinksOfAHubCacheDownload) {
  fixtures::TempDir dir;
  const fs::path snapshot =
      testsupport::putInHubCache(publicDownload(), dir.path() / "hub", "Qwen/Qwen3-TTS-12Hz-0.6B-Base", "5d83a5e");
  ASSERT_TRUE(fs::is_symlink(snapshot / "model.safetensors"));
  ASSERT_TRUE(fs::is_symlink(snapshot / "speech_tokenizer" / "model.safetensors"));
  const fs::path out = dir.path() / "qwen3-tts";
  qwen3tts::convert::convertFolder(snapshot, snapshot / "speech_tokenizer", out);
  fs::remove_all(dir.path() / "hub");
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    EXPECT_FALSE(entry.is_symlink()) << entry.path();
    EXPECT_TRUE(entry.is_directory() || entry.is_regular_file()) << entry.path();
  }
  EXPECT_NO_THROW(qwen3tts::Qwen3TTSModel::fromLocal(out / "talker", out / "tokenizer"));
}

// A download on another file system than the output cannot be hard-linked: its files are copied,
// byte for byte, and the copies are told as the write's progress.
TEST(Qwen3TTSConvert, ADownloadOnAnotherFileSystemIsCopiedWithItsProgress) {
  struct stat shm {}, temporary {};
  fixtures::TempDir dir;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &temporary) != 0 || shm.st_dev == temporary.st_dev)
    GTEST_SKIP() << "no second file system beside " << dir.path();
  const fs::path download = fs::path("/dev/shm") / dir.path().filename();
  fs::copy(publicDownload(), download, fs::copy_options::recursive);
  const fs::path out = dir.path() / "qwen3-tts";
  platform::logging::ProgressLog::channel.enabled.store(true);
  ::testing::internal::CaptureStderr();
  try {
    qwen3tts::convert::convertFolder(download, download / "speech_tokenizer", out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  const std::string lines = ::testing::internal::GetCapturedStderr();
  platform::logging::ProgressLog::channel.enabled.store(false);
  const auto bytes = [](const fs::path& file) { return fixtures::readBytes(file.string()); };
  for (const auto& [from, to] : {std::pair{download / "model.safetensors", out / "talker" / "model.safetensors"},
                                 {download / "speech_tokenizer" / "model.safetensors", out / "tokenizer" / "model.safetensors"},
                                 {download / "vocab.json", out / "talker" / "vocab.json"}}) {
    EXPECT_EQ(bytes(to), bytes(from)) << to;
    EXPECT_EQ(fs::hard_link_count(to), 1u) << to;
  }
  fs::remove_all(download);
  EXPECT_NE(lines.find("write " + out.string() + ": "), std::string::npos) << lines;
  EXPECT_NE(lines.find(" (100%)\n"), std::string::npos) << lines;
}

// The output shares files with the download only where they are the weights' blobs in the
// download's own cache: a snapshot file that links out of the cache (to a private file, say) is
// copied, so that no later write into the output can reach it, and so are the small files a user
// may edit in place.
TEST(Qwen3TTSConvert, HardLinksOnlyTheWeightBlobsOfTheDownloadsOwnCache) {
  fixtures::TempDir dir;
  const fs::path snapshot =
      testsupport::putInHubCache(publicDownload(), dir.path() / "hub", "Qwen/Qwen3-TTS-12Hz-0.6B-Base", "5d83a5e");
  const fs::path outside = dir.path() / "private";
  fs::create_directories(outside);
  const std::pair<fs::path, fs::path> ledOut[] = {
      {snapshot / "tokenizer_config.json", outside / "tokenizer_config.json"},
      {snapshot / "speech_tokenizer" / "model.safetensors", outside / "codec.safetensors"}};
  for (const auto& [link, file] : ledOut) {
    fs::copy_file(fs::canonical(link), file);
    fs::remove(link);
    fs::create_symlink(file, link);
  }
  const fs::path out = dir.path() / "qwen3-tts";
  qwen3tts::convert::convertFolder(snapshot, snapshot / "speech_tokenizer", out);

  const auto inode = [](const fs::path& p) {
    struct stat info {};
    EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
    return info.st_ino;
  };
  EXPECT_EQ(inode(out / "talker" / "model.safetensors"), inode(snapshot / "model.safetensors"));
  const std::pair<fs::path, fs::path> copies[] = {
      {out / "talker" / "tokenizer_config.json", outside / "tokenizer_config.json"},
      {out / "tokenizer" / "model.safetensors", outside / "codec.safetensors"},
      {out / "talker" / "config.json", fs::canonical(snapshot / "config.json")}};
  for (const auto& [copy, original] : copies) {
    EXPECT_NE(inode(copy), inode(original)) << copy;
    EXPECT_EQ(fs::hard_link_count(original), 1u) << original;
    EXPECT_EQ(fs::file_size(copy), fs::file_size(original)) << copy;
  }
}

// A folder whose tokenizer has no merges would read every prompt byte by byte: the engine's loader
// refuses it, naming the file.
TEST(Qwen3TTSConvert, TheEngineRefusesAConvertedFolderWithoutMerges) {
  fixtures::TempDir dir;
  const fs::path out = dir.path() / "qwen3-tts";
  qwen3tts::convert::convertFolder(publicDownload(), publicDownload() / "speech_tokenizer", out);
  const fs::path merges = out / "talker" / "merges.txt";
  const std::pair<const char*, std::string> cases[] = {
      {"", "Required Qwen3-TTS file is missing or is not a regular file: " + merges.string()},
      {"#version: 0.2\n", "Invalid Qwen3-TTS configuration at " + merges.string() + ": it holds no merges"}};
  for (const auto& [text, error] : cases) {
    fs::remove(merges);
    if (*text) std::ofstream(merges) << text;
    try {
      qwen3tts::Qwen3TTSModel::fromLocal(out / "talker", out / "tokenizer");
      ADD_FAILURE() << error;
    } catch (const qwen3tts::TTSError& e) {
      EXPECT_EQ(std::string(e.what()), error);
    }
  }
}

// Converting again into the output of an earlier conversion replaces the model whole and keeps
// the voices a user put there; a conversion that fails leaves the earlier one as it was, with no
// half-written folder beside it.
TEST(Qwen3TTSConvert, ConvertingAgainReplacesTheModelAndKeepsTheVoices) {
  fixtures::TempDir dir;
  const fs::path out = dir.path() / "qwen3-tts";
  qwen3tts::convert::convertFolder(publicDownload(), publicDownload() / "speech_tokenizer", out);
  std::ofstream(out / "voices" / "woman-2.txt") << "My own voice.\n";
  std::ofstream(out / "voices" / "woman-2.wav") << "RIFF";
  // What an earlier converter left from a cache download: a link that no longer leads anywhere.
  fs::remove(out / "talker" / "model.safetensors");
  fs::create_symlink("../../blobs/0f3c", out / "talker" / "model.safetensors");

  qwen3tts::convert::convertFolder(publicDownload(), publicDownload() / "speech_tokenizer", out);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "talker" / "model.safetensors")));
  std::ifstream text(out / "voices" / "woman-2.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(text), {}), "My own voice.\n");
  EXPECT_EQ(fs::file_size(out / "voices" / "woman-2.wav"), 4u);

  fixtures::TempDir broken;
  fs::copy(publicDownload(), broken.path(), fs::copy_options::recursive);
  rewriteWeights(broken.path() / "speech_tokenizer" / "model.safetensors",
                 [](Tensors& t) { t.erase("decoder.pre_conv.conv.weight"); });
  EXPECT_EQ(testsupport::thrownKind<ConversionError>(
                [&] { qwen3tts::convert::convertFolder(broken.path(), broken.path() / "speech_tokenizer", out); }),
            ConversionError::Kind::refused);
  EXPECT_TRUE(fs::is_regular_file(out / "tokenizer" / "model.safetensors"));
  EXPECT_TRUE(fs::is_regular_file(out / "voices" / "woman-2.wav"));
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "qwen3-tts") << "left beside the output: " << entry.path();
  EXPECT_NO_THROW(qwen3tts::Qwen3TTSModel::fromLocal(out / "talker", out / "tokenizer"));
}
