// The converters given an input they do not read: each says what is wrong with the path and what
// it reads instead, and writes nothing.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/ParakeetASR/TinyParakeet.h"
#include "tests/WhisperASR/TinyWhisper.h"
#include "tests/sv-audio/ChildProcess.h"
#include "tools/Qwen3TTSDemoModel/DemoBundle.h"

namespace fs = std::filesystem;

namespace {

// One case for expectRefusals: the program is run on an input it has to refuse. The input may be a
// file, a folder or a path where nothing exists.
struct Refusal {
  const char* program;
  fs::path input;
  // The whole message, program name included but without its newline, which expectRefusals adds.
  // It also labels the checks on status, output and folder, so a failure tells which case it
  // belongs to.
  std::string error;
};

// Each converter run on its input into `dir`/out fails with exactly `error` and leaves `dir` as
// it was.
void expectRefusals(const std::vector<Refusal>& cases, const fs::path& dir) {
  // Counted once, before the first run, so the caller must have made its inputs by then. The
  // iterator does not descend into subfolders but does count names that start with a dot. The
  // first test below puts six entries here (empty, notes.txt, download, whisper, parakeet,
  // repository); an output folder or a hidden folder beside it would make one more and fail the
  // case.
  const auto entries = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  // Never created here, and shared by the cases: each one expects it to be still absent after its
  // run.
  const fs::path out = dir / "out";
  for (const auto& c : cases) {
    const auto o = testprocess::run(c.program, {c.input.string(), out.string()}, {});
    EXPECT_EQ(o.status, 1) << c.error;
    // Compared whole, so a further line on the error stream, such as a progress line, fails the
    // case as much as a wrong wording does.
    EXPECT_EQ(o.error, c.error + "\n");
    EXPECT_TRUE(o.lines.empty()) << c.error;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), entries) << c.error;
  }
}

}  // namespace

// Each input is wrong in one way, and the expected text is the path, the complaint, then what the
// converter reads instead. A folder that is already converted gets the name of the family that
// loads it in place of that last part.
TEST(ConverterInputProcess, WrongInputsSayWhatTheConverterReads) {
  fixtures::TempDir dir;
  const fs::path empty = dir.path() / "empty", file = dir.path() / "notes.txt", download = dir.path() / "download";
  fs::create_directories(empty);
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // converter opens the file.
  std::ofstream(file) << "not a checkpoint\n";
  fs::create_directories(download);
  // The parakeet converter is given the folder, not this file, and its message has to offer this
  // file's full path as the example.
  std::ofstream(download / "parakeet-tdt-0.6b-v2.nemo") << "an archive\n";
  const fs::path whisperConverted = dir.path() / "whisper", parakeetConverted = dir.path() / "parakeet";
  // An empty folder of this name is all the test provides, so the converter has to recognise a
  // converted model without reading anything inside it.
  fs::create_directories(whisperConverted / "AudioEncoder.mlmodelc");
  fs::create_directories(parakeetConverted / "encoder.mlmodelc");
  // Only named, never created, for the "does not exist" cases.
  const fs::path missing = dir.path() / "missing";
  // A repository's safetensors weights beside its .nemo, and a PyTorch checkpoint (a zip) alone.
  const fs::path repository = dir.path() / "repository";
  // Makes the repository folder too. The checkpoint in "alone" has no .nemo file beside it, so its
  // message falls back on a general file name, while model.safetensors, one level up, gets the
  // path of the .nemo next to it.
  fs::create_directories(repository / "alone");
  const std::string header = "{\"__metadata__\":{}}";
  // The count of 8 keeps the zero bytes; without it the string would end at the first of them.
  std::ofstream(repository / "model.safetensors") << std::string("\x12\0\0\0\0\0\0\0", 8) << header;
  std::ofstream(repository / "parakeet-tdt-0.6b-v2.nemo") << "an archive\n";
  // The first four bytes are the signature that opens a zip file. What follows is no real archive,
  // so the answer has to come from the start of the file.
  std::ofstream(repository / "alone" / "model.ckpt") << "PK\x03\x04 and the rest";

  // Begins with a semicolon because it is appended to a complaint about the path.
  const std::string whisperReads =
      "; whisper-convert reads a downloaded Whisper checkpoint folder: config.json, generation_config.json, "
      "tokenizer.json and its .safetensors weights";
  // Ends without a full stop, since some cases go on with ", such as" and a .nemo file to use.
  const std::string nemoReads = "; parakeet-convert reads the .nemo file of a Parakeet-TDT checkpoint";
  const std::string ttsReads =
      "; qwen3-tts-convert reads a downloaded Qwen3-TTS Base model folder: config.json, vocab.json, merges.txt, its "
      ".safetensors weights and the speech tokenizer in speech_tokenizer/";
  expectRefusals(
      {
          {WHISPER_CONVERT_PATH, missing, "whisper-convert: " + missing.string() + " does not exist" + whisperReads},
          {WHISPER_CONVERT_PATH, file, "whisper-convert: " + file.string() + " is a file, not a folder" + whisperReads},
          {WHISPER_CONVERT_PATH, empty, "whisper-convert: " + empty.string() + " holds no config.json" + whisperReads},
          {WHISPER_CONVERT_PATH, whisperConverted,
           "whisper-convert: " + whisperConverted.string() +
               " is a converted model already: sv-audio's \"whisper\" family loads it as it is"},
          {PARAKEET_CONVERT_PATH, missing, "parakeet-convert: " + missing.string() + " does not exist" + nemoReads},
          {PARAKEET_CONVERT_PATH, download,
           "parakeet-convert: " + download.string() + " is a folder, not a file" + nemoReads + ", such as " +
               (download / "parakeet-tdt-0.6b-v2.nemo").string()},
          // A file that is no archive names the .nemo file the converter reads.
          {PARAKEET_CONVERT_PATH, file,
           "parakeet-convert: " + file.string() + " is not a .nemo file (a tar archive)" + nemoReads +
               ", such as parakeet-tdt-0.6b-v2.nemo, which the model's repository on the hub holds"},
          {PARAKEET_CONVERT_PATH, repository / "model.safetensors",
           "parakeet-convert: " + (repository / "model.safetensors").string() +
               " is not a .nemo file (a tar archive): it holds safetensors weights" + nemoReads + ", such as " +
               (repository / "parakeet-tdt-0.6b-v2.nemo").string()},
          {PARAKEET_CONVERT_PATH, repository / "alone" / "model.ckpt",
           "parakeet-convert: " + (repository / "alone" / "model.ckpt").string() +
               " is not a .nemo file (a tar archive): it is a zip archive, as a PyTorch checkpoint is" + nemoReads +
               ", such as parakeet-tdt-0.6b-v2.nemo, which the model's repository on the hub holds"},
          {PARAKEET_CONVERT_PATH, parakeetConverted,
           "parakeet-convert: " + parakeetConverted.string() +
               " is a converted model already: sv-audio's \"parakeet\" family loads it as it is"},
          {QWEN3_TTS_CONVERT_PATH, missing, "qwen3-tts-convert: " + missing.string() + " does not exist" + ttsReads},
          {QWEN3_TTS_CONVERT_PATH, file, "qwen3-tts-convert: " + file.string() + " is a file, not a folder" + ttsReads},
      },
      dir.path());
}

// Another family's download or converted model: each converter says what the folder is and which
// program or family takes it, where it once failed on the first file it missed.
TEST(ConverterInputProcess, AnotherFamilysFolderIsNamedWithWhatTakesIt) {
  // All five folders are written before expectRefusals is called, because it counts the entries of
  // this directory first and expects the same number after each run.
  fixtures::TempDir dir;
  const fs::path whisperDownload = dir.path() / "whisper-large-v3-turbo", whisperModel = dir.path() / "whisper";
  testwhisper::writeCheckpoint(whisperDownload, testwhisper::tinyCheckpoint());
  testwhisper::writeConvertedModel(whisperModel);
  const fs::path parakeetModel = dir.path() / "parakeet";
  testparakeet::writeConvertedModel(parakeetModel);
  const fs::path ttsDownload = dir.path() / "Qwen3-TTS-12Hz-0.6B-Base", ttsModel = dir.path() / "qwen3-tts";
  qwen3tts::demo::writePublicCheckpoint(ttsDownload);
  qwen3tts::demo::writeDemoBundle(ttsModel);

  // Kept without a program name, as the sentence describes the folder and not the converter that
  // was given it; each case puts its own converter's name in front.
  const std::string whisperIs = whisperDownload.string() +
                                " is a Whisper checkpoint folder as downloaded: whisper-convert converts it, for "
                                "sv-audio's \"whisper\" family";
  // Expected word for word from both the whisper and the parakeet converter, so the two have to
  // agree on how they describe this folder.
  const std::string ttsIs = ttsDownload.string() +
                            " is a Qwen3-TTS model folder as downloaded: qwen3-tts-convert converts it, for "
                            "sv-audio's \"qwen3-tts\" family";
  // The parakeet converter takes a file, yet for these folders it has to say whose they are and
  // not just that they are no file. A converter given its own family's output says "a converted
  // model already"; given another family's, it names that family.
  expectRefusals(
      {
          {WHISPER_CONVERT_PATH, ttsDownload, "whisper-convert: " + ttsIs},
          {PARAKEET_CONVERT_PATH, ttsDownload, "parakeet-convert: " + ttsIs},
          {QWEN3_TTS_CONVERT_PATH, whisperDownload, "qwen3-tts-convert: " + whisperIs},
          {QWEN3_TTS_CONVERT_PATH, ttsModel,
           "qwen3-tts-convert: " + ttsModel.string() +
               " is a converted model already: sv-audio's \"qwen3-tts\" family loads it as it is"},
          {QWEN3_TTS_CONVERT_PATH, parakeetModel,
           "qwen3-tts-convert: " + parakeetModel.string() +
               " is a converted Parakeet model: sv-audio's \"parakeet\" family loads it as it is"},
          {WHISPER_CONVERT_PATH, parakeetModel,
           "whisper-convert: " + parakeetModel.string() +
               " is a converted Parakeet model: sv-audio's \"parakeet\" family loads it as it is"},
          {PARAKEET_CONVERT_PATH, whisperModel,
           "parakeet-convert: " + whisperModel.string() +
               " is a converted Whisper model: sv-audio's \"whisper\" family loads it as it is"},
      },
      dir.path());
}
