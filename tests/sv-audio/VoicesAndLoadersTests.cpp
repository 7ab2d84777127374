/*
 * Checks how reference voices are found, cached and refused, and how the loaders choose between a
 * missing folder and an unknown family. Each test builds its own temporary folder and changes
 * files between calls, so the order of statements matters: what was read earlier decides whether a
 * later call touches the disk. Failures are compared by their text, because the file named there
 * is what tells the user what to repair.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "AudioCommon/WAVWriter.h"
#include "sv-audio/Engine/EngineError.h"
#include "sv-audio/Engine/ModelLoaders.h"
#include "sv-audio/Engine/ReferenceVoices.h"
#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/sv-audio/TestModels.h"

namespace svaudio {

namespace fs = std::filesystem;

namespace {

// Writes 0.1 s at a constant level, which resampling leaves unchanged, so a single sample can
// later identify the voice. An empty text writes no transcript and leaves an existing one alone.
void writeVoice(const fs::path& dir, const std::string& name, float level, int rate, const std::string& text) {
  fs::create_directories(dir);
  audio::WAVWriter::write(std::vector<float>(static_cast<size_t>(rate / 10), level), rate,
                          (dir / (name + ".wav")).string());
  if (!text.empty()) std::ofstream(dir / (name + ".txt")) << text;
}

// Returns the message only for the missingModels kind. Another EngineError and no error at all
// both give "(other)", while an exception of a different type escapes and fails the test.
std::string missingWhat(const std::function<void()>& f) {
  try {
    f();
  } catch (const EngineError& e) {
    if (e.kind() == EngineError::Case::missingModels) return e.what();
  }
  return "(other)";
}

}  // namespace

TEST(ReferenceVoices, ValidNamesInvalidNamesAndTheCache) {
  fixtures::TempDir dir;
  // The last two bytes are U+0085, a line break outside ASCII, so trimming has to go by Unicode
  // white space.
  writeVoice(dir.path(), "woman-1", 0.25f, 24000, "\t Hello there.\r\n\xC2\x85");
  writeVoice(dir.path(), "man-9", -0.5f, 48000, "Deep voice");
  ReferenceVoices voices(dir.path());
  const auto man = voices.ref("man-9");
  EXPECT_EQ(man.text, "Deep voice");
  EXPECT_EQ(man.audio.size(), 2400u);  // 0.1 s resampled from 48 kHz to 24 kHz
  // None of these has the form of a voice name, so each falls back to woman-1 instead of failing.
  for (const std::string name : {"woman-10", "Woman-1", "", "boy-x"}) {
    SCOPED_TRACE(name);
    const auto v = voices.ref(name);
    EXPECT_EQ(v.text, "Hello there.");
    EXPECT_NEAR(v.audio[100], 0.25f, 1e-4);
  }
  // Entries are kept under the name that was asked for, not the voice it resolved to: man-9 and
  // the four names above make five, although only two voices were read.
  EXPECT_EQ(voices.cachedCount(), 5u);
  // A second call reads no file.
  fs::remove(dir.path() / "man-9.wav");
  EXPECT_EQ(voices.ref("man-9").text, "Deep voice");
}

TEST(ReferenceVoices, AMissingTranscriptFailsAndIsReadAgainLater) {
  fixtures::TempDir dir;
  writeVoice(dir.path(), "girl-2", 0.1f, 24000, "");
  ReferenceVoices voices(dir.path());
  // Every failure names the file it could not use, for the log line of the failed request.
  auto failure = [&](const std::string& name) {
    try {
      voices.ref(name);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    // Returned when nothing was thrown, so that the substring checks below fail with a readable
    // value.
    return std::string("(no failure)");
  };
  EXPECT_THAT(failure("girl-2"), testing::HasSubstr((dir.path() / "girl-2.txt").string()));
  // A failure must leave no entry behind; otherwise the transcript added next would not be picked
  // up.
  EXPECT_EQ(voices.cachedCount(), 0u);
  std::ofstream(dir.path() / "girl-2.txt") << "Now here";
  EXPECT_EQ(voices.ref("girl-2").text, "Now here");
  std::ofstream(dir.path() / "boy-1.txt") << "\xFF\xFE";
  // The empty text keeps writeVoice from overwriting the bad bytes just written as the transcript.
  writeVoice(dir.path(), "boy-1", 0.1f, 24000, "");
  EXPECT_THAT(failure("boy-1"), testing::HasSubstr("not UTF-8 text: " + (dir.path() / "boy-1.txt").string()));
  EXPECT_THAT(failure("boy-3"), testing::HasSubstr((dir.path() / "boy-3.wav").string()));  // no files at all
  // The transcript is fine here, so the failure has to come from the contents of the recording.
  std::ofstream(dir.path() / "man-2.wav") << "not a recording";
  std::ofstream(dir.path() / "man-2.txt") << "Hello";
  EXPECT_THAT(failure("man-2"), testing::HasSubstr((dir.path() / "man-2.wav").string()));
  // A named pipe in place of either file fails at once instead of waiting for a writer.
  writeVoice(dir.path(), "woman-3", 0.1f, 24000, "");
  // The voice above was written without a transcript because mkfifo fails if the path already
  // exists.
  ASSERT_EQ(::mkfifo((dir.path() / "woman-3.txt").c_str(), 0600), 0);
  EXPECT_THAT(failure("woman-3"), testing::HasSubstr((dir.path() / "woman-3.txt").string()));
  ASSERT_EQ(::mkfifo((dir.path() / "woman-4.wav").c_str(), 0600), 0);
  std::ofstream(dir.path() / "woman-4.txt") << "Hello";
  EXPECT_THAT(failure("woman-4"), testing::HasSubstr((dir.path() / "woman-4.wav").string()));
}

// A voice that is not there is named with the voices that are and what makes one.
TEST(ReferenceVoices, AMissingVoiceNamesTheVoicesThereAre) {
  fixtures::TempDir dir;
  writeVoice(dir.path(), "woman-1", 0.1f, 24000, "Hello");
  writeVoice(dir.path(), "man-2", 0.1f, 24000, "");       // no transcript
  writeVoice(dir.path(), "alice", 0.1f, 24000, "Hello");  // not a voice name
  writeVoice(dir.path(), "boy-4", 0.1f, 24000, "Hello");
  std::ofstream(dir.path() / "girl-3.txt") << "Hello";  // no recording
  const std::string made = " (a voice is NAME.wav with NAME.txt, its transcript)";
  // Only complete pairs with a valid name are listed. They are in alphabetical order, which a
  // directory listing does not promise, so the list has to be sorted.
  const std::string there = "; the voices of " + dir.path().string() + ": boy-4, woman-1" + made;
  // A well-formed name that is missing fails; it does not fall back to woman-1 as a malformed one
  // does. The file named is the one that is absent: the transcript for man-2, the recording for
  // girl-3. With both absent, as for girl-1, it is the recording.
  const struct {
    std::string name, failure;
  } cases[] = {
      {"girl-1", (dir.path() / "girl-1.wav").string() + ": No such file or directory" + there},
      {"man-2", (dir.path() / "man-2.txt").string() + ": No such file or directory" + there},
      {"girl-3", (dir.path() / "girl-3.wav").string() + ": No such file or directory" + there},
  };
  ReferenceVoices voices(dir.path());
  for (const auto& c : cases) {
    try {
      voices.ref(c.name);
      // Without this, a call that returned normally would let the row pass unchecked.
      ADD_FAILURE() << c.name;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.failure);
    }
  }
  EXPECT_EQ(voices.available(), (std::vector<std::string>{"boy-4", "woman-1"}));
  // A folder that does not exist gives an empty list and no exception.
  EXPECT_TRUE(ReferenceVoices(dir.path() / "none").available().empty());
  // The mapping is static and judges the form of the name alone: man-9 is kept although this
  // folder has no such voice, while woman-10 has one digit too many.
  for (const auto& [name, voice] : std::vector<std::pair<std::string, std::string>>{
           {"man-9", "man-9"}, {"woman-10", "woman-1"}, {"Woman-1", "woman-1"}, {"", "woman-1"}, {"alice", "woman-1"}})
    EXPECT_EQ(ReferenceVoices::voiceFor(name), voice) << name;
}

TEST(ModelLoaders, FolderTestComesBeforeTheFamilyTest) {
  fixtures::TempDir dir;
  const auto families = testmodels::families();
  const std::string missing = (dir.path() / "none").string();
  EXPECT_EQ(missingWhat([&] { loadHearing({"whisper", missing}, families); }), "missing_models: stt");
  // An unknown family in a missing folder gives the same message as a known one, which shows that
  // the folder is tested first.
  EXPECT_EQ(missingWhat([&] { loadHearing({"nonsense", missing}, families); }), "missing_models: stt");
  EXPECT_EQ(missingWhat([&] { loadSpeaking({"qwen3-tts", missing}, families); }), "missing_models: tts");
  // The folder exists now, so the family is what gets refused. Names are matched with case, and
  // the message repeats the spelling given.
  EXPECT_EQ(missingWhat([&] {
              loadHearing({"Whisper", dir.path().string()}, families);
            }),
            "missing_models: stt family Whisper");
  // "whisper" is known for hearing only, so the speaking loader refuses it.
  EXPECT_EQ(missingWhat([&] {
              loadSpeaking({"whisper", dir.path().string()}, families);
            }),
            "missing_models: tts family whisper");
  // A plain file counts as existing.
  std::ofstream(dir.path() / "file") << "x";
  // Loading gets through because the test model finds no script beneath a plain file and falls
  // back to its defaults.
  EXPECT_NE(loadHearing({"parakeet", (dir.path() / "file").string()}, families), nullptr);
  // A known family whose models are not in the build fails without missing_models.
  EXPECT_THROW(loadHearing({"whisper", dir.path().string()}, ModelFamilies{}), EngineError);
  EXPECT_THROW(loadSpeaking({"qwen3-tts", dir.path().string()}, ModelFamilies{}), EngineError);
}

}  // namespace svaudio
