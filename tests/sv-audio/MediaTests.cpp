/*
 * Drives the media layer end to end on files in a temporary folder: fixtures write WAV files,
 * ffmpeg turns them into other containers, and the decoders and writers are judged on what comes
 * back. Lossless results are compared exactly; lossy ones by length and RMS within a tolerance,
 * since codecs add padding. Failures are compared through the text of the thrown EngineError. The
 * last test feeds synthesised speech through decoding, silence trimming, levelling and window
 * cutting in turn, so each stage works on the previous one's output.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/WAVWriter.h"
#include "sv-audio/Engine/Media.h"
#include "sv-audio/Engine/MediaError.h"
#include "sv-audio/Engine/TakeChecks.h"
#include "sv-audio/Engine/Windows.h"
#include "tests/AudioCommon/MediaFixtures.h"

namespace svaudio {

namespace {

// Runs `f` and turns its outcome into a string to compare. The "(no error)" result matches no
// expected text, so a call that wrongly succeeds fails the caller's check. Only EngineError is
// caught; another exception type escapes and fails the test.
std::string mediaErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EngineError& e) {
    EXPECT_TRUE(e.isMediaFailure()) << e.what();
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(DecodeMono, ReadsCommonFormatsAtTheAskedRate) {
  fixtures::TempDir dir;
  // 300 Hz lies far below the 4000 Hz that an 8 kHz file can carry, so one expected level fits
  // every file. Both stereo channels hold the same tone, so the mix to mono must keep the
  // amplitude at 0.4 and not double it.
  const auto tone = fixtures::sine(2.0, 44100, 300, 0.4f);
  fixtures::writeWav16(dir / "st.wav", {tone, tone}, 44100);
  fixtures::writeWav16(dir / "m8.wav", {fixtures::sine(2.0, 8000, 300, 0.4f)}, 8000);
  ASSERT_TRUE(fixtures::ffmpeg("-i " + (dir / "st.wav") + " " + (dir / "x.flac")));
  ASSERT_TRUE(fixtures::ffmpeg("-i " + (dir / "st.wav") + " " + (dir / "x.mp3")));
  ASSERT_TRUE(fixtures::ffmpeg("-i " + (dir / "st.wav") + " -c:a aac " + (dir / "x.m4a")));
  // Puts a video stream beside the audio, so the decoder has to pick the audio track out of the
  // container.
  ASSERT_TRUE(fixtures::ffmpeg("-f lavfi -i testsrc=d=2:s=64x48:r=10 -i " + (dir / "st.wav") +
                               " -shortest -c:v mpeg4 -c:a aac " + (dir / "v.mp4")));
  for (const std::string name : {"st.wav", "m8.wav", "x.flac", "x.mp3", "x.m4a", "v.mp4"}) {
    SCOPED_TRACE(name);
    const auto samples = decodeMono(dir / name, 16000, 14400);
    EXPECT_NEAR(static_cast<double>(samples.size()), 32000.0, 1600.0);  // priming and padding
    // Measures from 0.2 s to 1.75 s, clear of the codec's edges. A sine of amplitude 0.4 has an
    // RMS of 0.4 / sqrt(2), about 0.283.
    EXPECT_NEAR(fixtures::rms(samples, 3200, 28000), 0.4 / std::sqrt(2.0), 0.02);
  }
  // A WAV file gives exactly the loader's result.
  EXPECT_EQ(decodeMono(dir / "st.wav", 16000, 14400),
            audio::AudioFileLoader::load(dir / "st.wav", 16000, audio::ResampleQuality::standard,
                                         audio::AudioChannelSelection::mixAll()));
}

TEST(DecodeMono, CapsTheLengthAndReportsBadFiles) {
  fixtures::TempDir dir;
  fixtures::writeWav16(dir / "a.wav", {std::vector<float>(32000, 0.1f)}, 16000);
  EXPECT_EQ(decodeMono(dir / "a.wav", 16000, 1.0).size(), 16000u);
  EXPECT_EQ(decodeMono(dir / "a.wav", 16000, 2.0).size(), 32000u);  // exactly the cap: whole
  // A cap of zero seconds is valid input: it gives no samples and does not throw.
  EXPECT_TRUE(decodeMono(dir / "a.wav", 16000, 0).empty());
  EXPECT_EQ(decodeTrack(dir / "a.wav", 16000, 0.5).size(), 8000u);
  // Whether the file held more than the cap, by either decoder (a video file goes to the track
  // decoder): a limit that cut the input is never silent.
  ASSERT_TRUE(fixtures::ffmpeg("-f lavfi -i testsrc=d=2:s=64x48:r=10 -f lavfi -i sine=d=2:r=16000 -c:v mpeg4 -c:a aac " +
                               (dir / "clip.mp4")));
  struct CutCase {
    const char* file;
    bool track;
    double seconds;
    std::optional<size_t> size;  // none: whatever the encoder's padding gives
    bool cut;
  };
  // a.wav holds exactly 2 s, so a 2.0 s cap cuts nothing, while a zero cap counts as a cut because
  // samples were left out.
  for (const auto& c : {CutCase{"a.wav", false, 1.0, 16000, true}, CutCase{"a.wav", false, 2.0, 32000, false},
                        CutCase{"a.wav", false, 0, 0, true}, CutCase{"a.wav", true, 0.5, 8000, true},
                        CutCase{"a.wav", true, 2.0, 32000, false}, CutCase{"clip.mp4", false, 1.0, 16000, true},
                        CutCase{"clip.mp4", false, 5.0, std::nullopt, false}}) {
    SCOPED_TRACE(std::string(c.file) + (c.track ? " track " : " ") + std::to_string(c.seconds));
    // Starts as the opposite of the expected value, so a decoder that never sets the flag fails
    // the check.
    bool cut = !c.cut;
    const auto samples = c.track ? decodeTrack(dir / c.file, 16000, c.seconds, &cut)
                                 : decodeMono(dir / c.file, 16000, c.seconds, &cut);
    if (c.size) {
      EXPECT_EQ(samples.size(), *c.size);
    }
    EXPECT_EQ(cut, c.cut);
  }

  ASSERT_TRUE(fixtures::ffmpeg("-f lavfi -i testsrc=d=1:s=64x48:r=10 -c:v mpeg4 " + (dir / "silent.mp4")));
  EXPECT_EQ(mediaErrorOf([&] { decodeMono(dir / "silent.mp4", 16000, 10); }), "no_audio_track");
  // The exception's text and its code are separate strings: "no_audio_track" is the message,
  // "no_audio" the code.
  EXPECT_EQ(MediaError::noAudioTrack().code(), "no_audio");
  fixtures::writeBytes(dir / "junk.wav", std::vector<unsigned char>(1000, 0x5A));
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // detail after it open.
  EXPECT_EQ(mediaErrorOf([&] { decodeMono(dir / "junk.wav", 16000, 10); }).rfind("unreadable: ", 0), 0u);
  EXPECT_EQ(mediaErrorOf([&] { decodeMono(dir / "missing.mp3", 16000, 10); }).rfind("unreadable: ", 0), 0u);
  EXPECT_EQ(MediaError::unreadable("x").code(), "failed");
}

TEST(DecodeMono, TruncatedFilesGiveWhatIsThere) {
  fixtures::TempDir dir;
  fixtures::writeWav16(dir / "a.wav", {fixtures::sine(4.0, 16000)}, 16000);
  ASSERT_TRUE(fixtures::ffmpeg("-i " + (dir / "a.wav") + " " + (dir / "a.mp3")));
  for (const std::string name : {"a.wav", "a.mp3"}) {
    SCOPED_TRACE(name);
    auto bytes = fixtures::readBytes(dir / name);
    // Half of a 4 s file leaves about 2 s, or 32000 samples at 16 kHz. The WAV header still states
    // the full length, so the decoder must stop at the real end of the data without failing.
    bytes.resize(bytes.size() / 2);
    fixtures::writeBytes(dir / ("half-" + name), bytes);
    const auto samples = decodeMono(dir / ("half-" + name), 16000, 14400);
    EXPECT_NEAR(static_cast<double>(samples.size()), 32000.0, 3200.0);
  }
}

TEST(Writers, WavAndM4aReplaceTheTargetAndKeepItWhenAWriteFails) {
  fixtures::TempDir dir;
  const auto tone = fixtures::sine(1.0, 24000, 440, 0.3f);
  writeWAV(tone, 24000, dir / "out.wav");
  EXPECT_EQ(fixtures::readBytes(dir / "out.wav"), audio::WAVWriter::encode(tone, 24000));
  writeWAV({0.5f}, 24000, dir / "out.wav");  // over an existing file
  // 46 bytes are the 44-byte header plus one 16-bit sample; leftover bytes of the longer first
  // file would show here.
  EXPECT_EQ(fixtures::readBytes(dir / "out.wav").size(), 46u);

  writeM4A(tone, 24000, dir / "out.m4a");
  const auto back = decodeMono(dir / "out.m4a", 24000, 100);
  EXPECT_NEAR(static_cast<double>(back.size()), 24000.0, 2400.0);
  EXPECT_NEAR(fixtures::rms(back, 2400, 20000), 0.3 / std::sqrt(2.0), 0.02);

  // Writing into a folder that does not exist fails with encode.
  EXPECT_EQ(mediaErrorOf([&] { writeWAV(tone, 24000, dir / "no/such/x.wav"); }).rfind("encode: ", 0), 0u);
  EXPECT_EQ(mediaErrorOf([&] { writeM4A(tone, 24000, dir / "no/such/x.m4a"); }).rfind("encode: ", 0), 0u);
  // A target that cannot be replaced (a folder) keeps what is there and leaves no temporary file.
  std::filesystem::create_directories(dir.path() / "taken.m4a" / "inside");
  EXPECT_EQ(mediaErrorOf([&] { writeM4A(tone, 24000, dir / "taken.m4a"); }).rfind("encode: ", 0), 0u);
  // The inner folder makes the target non-empty, so a plain remove or rename cannot clear it away,
  // and its survival shows the target was untouched.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "taken.m4a" / "inside"));
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
  }
  // The count also catches a leftover under a name without ".partial", or a "no" folder created by
  // the failed writes above. The iterator does not descend, so "inside" is not counted.
  EXPECT_EQ(entries, 3u);  // out.wav, out.m4a, taken.m4a
}

TEST(RealSpeech, SilenceTrimLevelAndQuietCuts) {
  fixtures::TempDir dir;
  // The shell returns a non-zero status when the program cannot be found, which skips the test.
  if (std::system(("espeak-ng -w " + (dir / "s.wav") +
                   " 'The quick brown fox jumps over the lazy dog. "
                   "Then it rests for a while.' >/dev/null 2>&1")
                      .c_str()) != 0)
    GTEST_SKIP() << "espeak-ng is not installed";
  const auto speech = decodeMono(dir / "s.wav", 24000, 100);
  ASSERT_GT(speech.size(), 24000u);
  // One second of silence on both sides is cut back to the 20 ms margins.
  std::vector<float> padded(24000, 0.0f);
  padded.insert(padded.end(), speech.begin(), speech.end());
  padded.insert(padded.end(), 24000, 0.0f);
  const auto trimmed = svaudio::trimSilence(padded, 24000);
  // Two margins of 20 ms at 24 kHz are 2 * 480 = 960 samples.
  EXPECT_LE(trimmed.size(), speech.size() + 960);
  // The lower bound catches a trim that eats into the speech, with room for silence in the
  // recording itself.
  EXPECT_GE(trimmed.size(), speech.size() / 2);
  // Levelled to an RMS of 0.1 unless the peak limit holds it lower.
  const auto level = evenLevel(trimmed, 0.1f);
  float peak = 0;
  for (float s : level) peak = std::max(peak, std::fabs(s));
  EXPECT_LE(peak, 0.97f + 1e-6f);
  // Speech whose peak is more than 9.7 times its RMS would pass 0.97 at an RMS of 0.1; then the
  // peak must sit at the limit instead.
  EXPECT_TRUE(std::fabs(fixtures::rms(level) - 0.1) < 0.002 || std::fabs(peak - 0.97f) < 1e-4);
  // A window cut on speech lands in the quietest 100 ms frame of the last 3 s.
  std::vector<float> at16 = decodeMono(dir / "s.wav", 16000, 100);
  // Repeats the recording to at least 10 s so that 5 s windows give two or more. The loop ends
  // only if `at16` is not empty, which the length check above on the same file ensures.
  std::vector<float> longer;
  while (longer.size() < 16000 * 10) longer.insert(longer.end(), at16.begin(), at16.end());
  const auto w = svaudio::windows(longer, 16000, 5);
  ASSERT_GE(w.size(), 2u);
  // Sums squares over 1600 samples, 100 ms at 16 kHz. With equal frame lengths the sum ranks
  // frames as their RMS would. The caller must keep `from` + 1600 within `longer`.
  auto energy = [&](size_t from) {
    double e = 0;
    for (size_t i = from; i < from + 1600; ++i) e += longer[i] * longer[i];
    return e;
  };
  // The cut falls in the middle of the chosen frame, so its start is half a frame, 800 samples,
  // earlier.
  const size_t chosen = w[0].second - 800;
  // Compares against the 30 frames starting from sample 32000 to 78400, the last 3 s before the 5
  // s limit; the small tolerance absorbs rounding.
  for (size_t h = 5 * 16000 - 48000; h + 1600 <= 5 * 16000; h += 1600) EXPECT_LE(energy(chosen), energy(h) + 1e-9);
}

}  // namespace svaudio
