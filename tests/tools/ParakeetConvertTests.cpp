// The .nemo converter: what it makes of a checkpoint and how it refuses the ones it cannot take.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "AudioCommon/SentencePieceModel.h"
#include "Platform/Files/InputFile.h"
#include "Tensor/Ops.h"
#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/ParakeetASR/TinyParakeet.h"
#include "tests/Support/ThrownError.h"
#include "tests/tools/HostileCheckpoints.h"
#include "tools/Checkpoints/TarArchive.h"
#include "tools/ParakeetConvert/Conversion/NemoParakeet.h"

using parakeet::convert::ConversionError;
using parakeet::convert::convertNemo;
using parakeet::convert::convertParakeet;
using testparakeet::PublicCheckpoint;
using testsupport::thrownKind;

namespace {

// Copies the checkpoint's named tensors into the map convertParakeet() takes. A test can add,
// replace or erase entries in its own map without touching the checkpoint's list.
std::map<std::string, tensor::Array> stateOf(const PublicCheckpoint& c) {
  return {c.stateDict.begin(), c.stateDict.end()};
}

// Changes the first occurrence only. If the text is not there, find() gives npos and replace()
// throws, so a case cannot quietly run on an unchanged configuration.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

// Returns the refusal's message, or "(converted)" when nothing was refused, so a missing refusal
// shows as a plain text difference in the table's comparison. An exception of another type passes
// through and fails the test.
std::string refusal(const std::string& yaml, const std::map<std::string, tensor::Array>& state,
                    const std::vector<std::string>& pieces) {
  try {
    convertParakeet(yaml, state, audio::SentencePieceModel::fromData(testparakeet::sentencePieceModel(pieces)));
  } catch (const ConversionError& e) {
    EXPECT_EQ(e.kind(), ConversionError::Kind::refused);
    return e.what();
  }
  return "(converted)";
}

}  // namespace

TEST(ParakeetConvert, ReadsSizesFromTheConfigurationAndReordersConvolutions) {
  const PublicCheckpoint c = testparakeet::publicCheckpoint();
  const auto conversion = convertParakeet(c.yaml, stateOf(c), audio::SentencePieceModel::fromData(c.tokenizerModel));
  const auto& b = conversion.contents;
  EXPECT_EQ(b.encoder.melBins, 16);  // through the ${preprocessor.features} reference
  EXPECT_EQ(b.decoder.hidden, 24);   // through ${model_defaults.pred_hidden}
  EXPECT_EQ(b.config.durationBins, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  // The 40 tokens have the ids 0 to 39, and the blank takes the next one.
  EXPECT_EQ(b.config.blankTokenId, 40);
  EXPECT_EQ(b.config.winLength, 400);
  EXPECT_EQ(b.vocabulary.at(37), "<|en|>");
  // The preprocessor's tensors and the batch counters are not needed.
  EXPECT_EQ(conversion.ignored.size(), 2u + 2u);
  // Each tensor of the checkpoint is counted either as converted or as ignored, so one dropped
  // without a word would break this sum.
  EXPECT_EQ(conversion.converted + static_cast<int64_t>(conversion.ignored.size()),
            static_cast<int64_t>(c.stateDict.size()));
  // [out, in, k] becomes [out, k, in]; [out, in, kh, kw] becomes [out, kh, kw, in].
  const auto& pw = b.encoderWeights.at("layers.0.conv.pointwise_conv1.weight");
  // The checkpoint holds this one as [64, 32, 1]: the input channels move from the second place to
  // the last.
  EXPECT_EQ(pw.shape(), (tensor::Shape{64, 1, 32}));
  EXPECT_EQ(b.encoderWeights.at("pre_encode.conv.0.weight").shape(), (tensor::Shape{8, 3, 3, 1}));
  // With one input channel the move from [32, 1, 5] to [32, 5, 1] shifts only an axis of length 1,
  // so the flat list of values must come out unchanged.
  const auto src = c.tensor("encoder.layers.0.conv.depthwise_conv.weight").toVector<float>();     // [32, 1, 5]
  const auto dst = b.encoderWeights.at("layers.0.conv.depthwise_conv.weight").toVector<float>();  // [32, 5, 1]
  EXPECT_EQ(src, dst);
  // The suffix l1 is the second LSTM layer, since layers count from 0; its name is kept as it was,
  // less the network's prefix.
  EXPECT_EQ(b.decoderWeights.count("lstm.weight_hh_l1"), 1u);
  EXPECT_EQ(b.jointWeights.count("joint_net.2.bias"), 1u);
  EXPECT_NE(parakeet::convert::summary(conversion).find("tensors converted: "), std::string::npos);
}

TEST(ParakeetConvert, RefusesCheckpointsItCannotTake) {
  const PublicCheckpoint c = testparakeet::publicCheckpoint();
  // Each map starts as the complete checkpoint and gets one defect, so the message can be traced
  // to that defect alone.
  auto extra = stateOf(c);
  // The name starts like the encoder's own, so it is reported as unexpected there; the prefix
  // ctc_decoder below belongs to none of the networks and gets a message of its own.
  extra["encoder.layers.0.self_attn.linear_extra.weight"] = tensor::zeros({2});
  auto foreign = stateOf(c);
  foreign["ctc_decoder.weight"] = tensor::zeros({2});
  auto missing = stateOf(c);
  missing.erase("joint.pred.bias");
  auto wrong = stateOf(c);
  wrong["joint.enc.weight"] = tensor::zeros({20, 31});
  // Convolutions are stored channels-last; their shapes are told as the checkpoint holds them.
  auto kernel = stateOf(c);
  // The last number is the kernel's length, 4 where the configuration asks for 5. The message must
  // give the shape in this order, not in the reordered one the converter stores.
  kernel["encoder.layers.0.conv.depthwise_conv.weight"] = tensor::zeros({32, 1, 4});
  auto subsampling = stateOf(c);
  subsampling["encoder.pre_encode.conv.0.weight"] = tensor::zeros({8, 2, 3, 3});
  // A row holds everything one conversion takes, and the full message expected. Rows that change
  // the configuration or the tokenizer keep the tensors as they were, and the other way round.
  struct Case {
    std::string yaml;
    std::map<std::string, tensor::Array> state;
    std::vector<std::string> pieces;
    std::string message;
  } cases[] = {
      {c.yaml, foreign, c.pieces, "checkpoint tensor ctc_decoder.weight has no place in the runtime's networks"},
      {c.yaml, extra, c.pieces,
       "the checkpoint's encoder does not match its configuration: unexpected "
       "encoder.layers.0.self_attn.linear_extra.weight"},
      {c.yaml, missing, c.pieces,
       "the checkpoint's joint network does not match its configuration: missing pred.bias"},
      {c.yaml, wrong, c.pieces,
       "the checkpoint's joint network does not match its configuration: joint.enc.weight: expected [20, 32], got "
       "[20, 31]"},
      {c.yaml, kernel, c.pieces,
       "the checkpoint's encoder does not match its configuration: encoder.layers.0.conv.depthwise_conv.weight: "
       "expected [32, 1, 5], got [32, 1, 4]"},
      {c.yaml, subsampling, c.pieces,
       "the checkpoint's encoder does not match its configuration: encoder.pre_encode.conv.0.weight: "
       "expected [8, 1, 3, 3], got [8, 2, 3, 3]"},
      {replaced(c.yaml, "subsampling: dw_striding", "subsampling: striding"), stateOf(c), c.pieces,
       "encoder subsampling 'striding' is not supported (only dw_striding)"},
      {replaced(c.yaml, "  tdt_durations: [0, 1, 2, 3, 4]\n", ""), stateOf(c), c.pieces,
       "model_config.yaml names no TDT durations (not a TDT model?)"},
      {replaced(c.yaml, "  d_model: 32", "  d_model: wide"), stateOf(c), c.pieces,
       "model_config.yaml: encoder.d_model is not an integer"},
      // A reference to a path of 200000 characters: nothing there.
      {replaced(c.yaml, "  d_model: 32", "  d_model: ${" + std::string(200'000, 'a') + "}"), stateOf(c), c.pieces,
       "model_config.yaml has no encoder.d_model"},
      {c.yaml, stateOf(c), std::vector<std::string>(c.pieces.begin(), c.pieces.end() - 1),
       "the tokenizer has 39 pieces, the model 40 tokens"},
  };
  // Messages are compared whole, so a change of wording in the converter has to be made here too.
  for (const auto& k : cases) EXPECT_EQ(refusal(k.yaml, k.state, k.pieces), k.message);
}

TEST(ParakeetConvert, NemoArchivesNeedTheirParts) {
  fixtures::TempDir dir;
  std::ofstream(dir / "plain.nemo") << "not an archive";
  // For a file that is no archive any standard exception will do; for an absent file the kind must
  // be refused. The second argument is the folder the members are extracted to, a new one for each
  // call.
  EXPECT_THROW(convertNemo(dir.path() / "plain.nemo", dir.path() / "s1"), std::exception);
  EXPECT_EQ(thrownKind<ConversionError>([&] { convertNemo(dir.path() / "absent.nemo", dir.path() / "s2"); }),
            ConversionError::Kind::refused);
  const PublicCheckpoint c = testparakeet::publicCheckpoint();
  testparakeet::writeNemo(dir.path() / "m.nemo", c);
  // The result is still usable after the scratch folder is gone, as the vocabulary check shows.
  const auto conversion = convertNemo(dir.path() / "m.nemo", dir.path() / "s3");
  EXPECT_EQ(conversion.contents.vocabulary.size(), 40u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "s3"));  // the extracted files are removed
}

namespace {

// The .nemo layout with other bytes in place of the weights member.
void writeNemoWithWeights(const std::filesystem::path& file, const PublicCheckpoint& c, const std::string& weights) {
  // The configuration and tokenizer are the checkpoint's own, so the weights are the only member
  // that can be at fault.
  checkpoints::writeTar(file, {{"./model_config.yaml", c.yaml},
                               {"./model_weights.ckpt", weights},
                               {"./5f1e_tokenizer.model", c.tokenizerModel}});
}

// Directory order is unspecified, so the names are sorted to compare with a fixed list. Names that
// start with a dot are listed too, which is what lets the tests notice hidden work folders left
// behind.
std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// A broken member is named inside the .nemo file, not in the scratch folder that is gone by then.
TEST(ParakeetConvert, ABrokenMemberIsNamedInsideTheArchive) {
  fixtures::TempDir dir;
  const auto nemo = dir.path() / "flip.nemo";
  writeNemoWithWeights(nemo, testparakeet::publicCheckpoint(), "not a checkpoint");
  try {
    parakeet::convert::convertNemoFile(nemo, dir.path() / "out");
    // Reached only if the conversion did not throw.
    ADD_FAILURE();
  } catch (const ConversionError& e) {
    EXPECT_EQ(e.kind(), ConversionError::Kind::refused);
    EXPECT_EQ(std::string(e.what()), nemo.string() + ": model_weights.ckpt: not a zip archive");
  }
  // Neither the output folder nor a work folder may remain: the archive is alone again.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"flip.nemo"});
}

// The model folder is replaced whole at the end; a failed run leaves the earlier model and nothing
// beside it, and what a killed run left is removed by the next.
TEST(ParakeetConvert, TheOutputFolderIsReplacedWholeOrNotAtAll) {
  fixtures::TempDir dir;
  const PublicCheckpoint c = testparakeet::publicCheckpoint();
  const auto good = dir.path() / "m.nemo", broken = dir.path() / "broken.nemo", out = dir.path() / "out";
  testparakeet::writeNemo(good, c);
  writeNemoWithWeights(broken, c, "not a checkpoint");
  // One file with a known name stands for the earlier model. After the failed run it must be the
  // only entry, so nothing of the new model was mixed in.
  std::filesystem::create_directories(out);
  std::ofstream(out / "vocab.json") << "earlier model";
  EXPECT_EQ(thrownKind<ConversionError>([&] { parakeet::convert::convertNemoFile(broken, out); }),
            ConversionError::Kind::refused);
  EXPECT_EQ(entries(out), std::vector<std::string>{"vocab.json"});

  // This yields the id of a process that has certainly ended, to name leftovers after. The child
  // leaves with _exit() so that it runs none of the test program's exit handlers and flushes none
  // of its buffers.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // Made to look like the work folders of a killed run, beside the output and carrying the dead
  // process's id, such as .out.partial-1234-0. The wait above matters: until it is collected, an
  // ended child still holds its id.
  for (const char* purpose : {".out.partial-", ".out.extract-"})
    std::filesystem::create_directories(dir.path() / (purpose + std::to_string(ended) + "-0"));
  const auto conversion = parakeet::convert::convertNemoFile(good, out);
  EXPECT_EQ(conversion.contents.vocabulary.size(), 40u);
  // The list is exact, so the folder holds the new model's entries and nothing else.
  EXPECT_EQ(entries(out), (std::vector<std::string>{"config.json", "decoder.mlmodelc", "encoder.mlmodelc",
                                                    "joint.mlmodelc", "vocab.json"}));
  // Both leftover folders are gone, and the two archives are untouched.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"broken.nemo", "m.nemo", "out"}));
}


// A hostile weights member (a pickle nested a million levels deep, a zip64 size that wraps, a
// tensor name that would take the renames' pattern matching past the end of the stack, a few
// kilobytes that the reader would join into gigabytes) is a broken checkpoint named inside the
// archive, and the earlier model stays whole with nothing left beside it. Each conversion runs in
// a child with capped memory, so that a crash or a runaway allocation fails its own case.
TEST(ParakeetConvert, AHostileCheckpointFailsTheConversionAndKeepsTheOldModel) {
  namespace hc = hostilecheckpoints;
  fixtures::TempDir dir;
  const PublicCheckpoint c = testparakeet::publicCheckpoint();
  const auto nemo = dir.path() / "hostile.nemo", out = dir.path() / "out";
  const std::string weights = dir / "weights.ckpt";
  // Each member is built as a file and read back into a string, so the same scratch path can serve
  // the next one. The last removal matters for the listing at the end, which allows only the
  // archive and the output.
  hc::writeCheckpoint(weights, hc::nestedTuples(1'000'000));
  const std::string deep = platform::files::InputFile::readText(weights);
  std::filesystem::remove(weights);
  // The expression ~0 - 15 is 2^64 - 16, so adding an offset of 16 or more to it passes zero and
  // gives a small number; the bounds check has to catch that.
  const std::string wrapping = hc::zip64Member("archive/data.pkl", "\x80\x02NN", 0, ~uint64_t{0} - 15);
  // The prefix has 17 characters, which with 200000 more makes the 200017 bytes named in the
  // expected message.
  hc::writeCheckpoint(weights, hc::tensorRecord(8, 0, {8}, {1}, "encoder.layers.0." + std::string(200'000, 'w')));
  const std::string longName = platform::files::InputFile::readText(weights);
  std::filesystem::remove(weights);
  hc::writeCheckpoint(weights, hc::doublingGlobal(36));
  const std::string doubling = platform::files::InputFile::readText(weights);
  hc::writeCheckpoint(weights, hc::sharedDictionaries(24, 36));
  const std::string shared = platform::files::InputFile::readText(weights);
  std::filesystem::remove(weights);
  // Each member is paired with the text that must follow the archive's path. The limit of 67108864
  // bytes in the last one is 64 MiB.
  const std::pair<std::string, std::string> members[] = {
      {deep, "model_weights.ckpt: the checkpoint does not hold a dictionary"},
      {wrapping, "model_weights.ckpt: zip member archive/data.pkl runs past the end"},
      {longName, "model_weights.ckpt: a tensor name of 200017 bytes (names of at most 1024 are read)"},
      {doubling, "model_weights.ckpt: a global's module and name are not strings"},
      {shared, "model_weights.ckpt: the names of the dictionaries' entries take more than 67108864 bytes"},
  };
  for (const auto& [member, reason] : members) {
    SCOPED_TRACE(reason);
    writeNemoWithWeights(nemo, c, member);
    // The earlier model is put back for every member, so a case that damages it does not carry
    // over into the next.
    std::filesystem::create_directories(out);
    std::ofstream(out / "vocab.json") << "earlier model";
    // A failed expectation inside the child would not reach this process, so the outcome comes
    // back as a number: 0 for the expected refusal and another value for each way to miss it.
    const int verdict = hc::inChild([&] {
      try {
        parakeet::convert::convertNemoFile(nemo, out);
        return 1;
      } catch (const ConversionError& e) {
        const bool named = std::string(e.what()) == nemo.string() + ": " + reason;
        return e.kind() == ConversionError::Kind::refused && named ? 0 : 2;
      } catch (...) {
        // Running out of the capped memory can surface as std::bad_alloc, which ends up here as 3
        // and not as a refusal.
        return 3;
      }
    });
    EXPECT_EQ(verdict, 0) << "1: converted, 2: another message, 3: another exception, above 128: a signal";
    // Checked by the parent after the child has ended, so the folders are inspected even when the
    // child died from a signal.
    EXPECT_EQ(entries(out), std::vector<std::string>{"vocab.json"});
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"hostile.nemo", "out"}));
  }
}
