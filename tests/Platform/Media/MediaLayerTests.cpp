/*
 * Runs the media layer on real files made in a temporary directory: reading audio in blocks,
 * decoding a track to mono at a chosen rate, counting audio lost to damage, and encoding AAC.
 * Inputs are mostly sine tones, so results are judged by length and by RMS level, with tolerances
 * where a codec or resampler changes samples. Encoded output is opened again with AudioFileReader,
 * which makes the reader part of the writer's check. Refusals are told apart by the kind of
 * MediaFailure.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>

#include "Platform/Media/AacWriter.h"
#include "Platform/Media/AudioFileReader.h"
#include "Platform/Media/LibraryLines.h"
#include "Platform/Media/MediaFailure.h"
#include "Platform/Media/SkippedAudio.h"
#include "Platform/Media/TrackDecoder.h"
#include "tests/AudioCommon/MediaFixtures.h"

using platform::media::AudioFileReader;
using platform::media::MediaFailure;
using platform::media::MediaFailureKind;

namespace {

// Runs the call and returns the kind of MediaFailure it throws. Other exceptions pass through and
// fail the test in the framework.
MediaFailureKind failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const MediaFailure& e) {
    return e.kind();
  }
  // The recorded failure is what counts: the value returned below may equal the expected kind, and
  // the test fails all the same.
  ADD_FAILURE() << "no MediaFailure";
  return MediaFailureKind::decode;
}

}  // namespace

TEST(AudioFileReader, ReadsWavBlocksAtTheFileRateAndChannels) {
  fixtures::TempDir dir;
  // The channels differ in sign and level, so swapped or mixed channels show up in the sample
  // checks. Half a second at 22050 Hz is 11025 samples each.
  auto left = fixtures::sine(0.5, 22050, 440, 0.5f), right = fixtures::sine(0.5, 22050, 440, -0.25f);
  fixtures::writeWav16(dir / "s.wav", {left, right}, 22050);
  auto reader = AudioFileReader::open(dir / "s.wav");
  EXPECT_EQ(reader->sampleRate(), 22050);
  EXPECT_EQ(reader->channels(), 2);
  std::vector<std::vector<float>> out;
  // The count is in samples per channel, and read appends to `out`: sample 100 of the first block
  // is still at index 100 after the loop.
  EXPECT_EQ(reader->read(1000, out), 1000);
  int64_t total = 1000;
  while (int64_t n = reader->read(4096, out)) total += n;
  EXPECT_EQ(total, static_cast<int64_t>(left.size()));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0][100], left[100], 1e-4);
  EXPECT_NEAR(out[1][100], right[100], 1e-4);
  // The loop has already met the end; asking again still gives 0.
  EXPECT_EQ(reader->read(10, out), 0);
}

TEST(AudioFileReader, DecodesCompressedFormats) {
  fixtures::TempDir dir;
  fixtures::writeWav16(dir / "src.wav", {fixtures::sine(1.0, 44100)}, 44100);
  for (const std::string ext : {"flac", "mp3", "m4a"}) {
    SCOPED_TRACE(ext);
    ASSERT_TRUE(fixtures::ffmpeg("-i " + (dir / "src.wav") + " " + (dir / ("x." + ext))));
    auto reader = AudioFileReader::open(dir / ("x." + ext));
    std::vector<std::vector<float>> out;
    while (reader->read(1 << 15, out)) {
    }
    // Codecs add priming and padding; the length stays within 0.1 s.
    EXPECT_NEAR(static_cast<double>(out[0].size()), 44100.0, 4410.0);
    // The window skips the first 0.1 s and the tail, where padding would lower the level. A sine
    // of amplitude 0.5 has an RMS of about 0.354.
    EXPECT_NEAR(fixtures::rms(out[0], 4410, 40000), 0.5 / std::sqrt(2.0), 0.02);
  }
}

TEST(AudioFileReader, RefusesVideoMissingAndNonMediaFiles) {
  fixtures::TempDir dir;
  ASSERT_TRUE(fixtures::ffmpeg("-f lavfi -i testsrc=d=1:s=64x48:r=10 -f lavfi -i sine=d=1 -shortest -c:v mpeg4 " +
                               (dir / "v.mp4")));
  EXPECT_EQ(failureOf([&] { AudioFileReader::open(dir / "v.mp4"); }), MediaFailureKind::notAudioFile);
  // The same file opens once the second argument is false, so the refusal above concerns the video
  // in it, not a file that cannot be read.
  EXPECT_NO_THROW(AudioFileReader::open(dir / "v.mp4", false));
  EXPECT_EQ(failureOf([&] { AudioFileReader::open(dir / "none.wav"); }), MediaFailureKind::open);
  fixtures::writeBytes(dir / "t.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
  EXPECT_EQ(failureOf([&] { AudioFileReader::open(dir / "t.txt"); }), MediaFailureKind::open);
}

TEST(TrackDecoder, DecodesTheAudioTrackOfAVideoToMonoAtTheAskedRate) {
  fixtures::TempDir dir;
  const auto tone = fixtures::sine(2.0, 44100, 300, 0.3f);
  fixtures::writeWav16(dir / "st.wav", {tone, tone}, 44100);
  ASSERT_TRUE(fixtures::ffmpeg("-f lavfi -i testsrc=d=2:s=64x48:r=10 -i " + (dir / "st.wav") +
                               " -shortest -c:v mpeg4 -c:a aac " + (dir / "v.mp4")));
  // The cap of 1 << 30 samples is far above the 32000 expected from 2 s at 16000 Hz, so it cuts
  // nothing here.
  auto samples = platform::media::decodeMonoTrack(dir / "v.mp4", 16000, 1 << 30);
  EXPECT_NEAR(static_cast<double>(samples.size()), 32000.0, 1600.0);
  // Both channels carry the tone, so their average keeps its level.
  EXPECT_NEAR(fixtures::rms(samples, 3200, 28000), 0.3 / std::sqrt(2.0), 0.015);
}

TEST(TrackDecoder, StopsAtTheCapAndReportsFilesWithoutAudio) {
  fixtures::TempDir dir;
  fixtures::writeWav16(dir / "a.wav", {fixtures::sine(3.0, 8000)}, 8000);
  // Three seconds at 8000 Hz hold 24000 samples, so the cap is what ends this at exactly 5000.
  EXPECT_EQ(platform::media::decodeMonoTrack(dir / "a.wav", 8000, 5000).size(), 5000u);
  // A cap of 0 means no samples; it is neither an error nor "no limit".
  EXPECT_EQ(platform::media::decodeMonoTrack(dir / "a.wav", 8000, 0).size(), 0u);
  ASSERT_TRUE(fixtures::ffmpeg("-f lavfi -i testsrc=d=1:s=64x48:r=10 -c:v mpeg4 " + (dir / "silent.mp4")));
  EXPECT_EQ(failureOf([&] { platform::media::decodeMonoTrack(dir / "silent.mp4", 16000, 100); }),
            MediaFailureKind::noAudioTrack);
}

// Decoding goes on past damage, and counts what it left out: the damaged packets with the audio
// they held, and the rest of a file that breaks off. The libraries' own lines about it are shown
// only when asked for.
TEST(TrackDecoder, CountsWhatDamageLeftOut) {
  fixtures::TempDir dir;
  ASSERT_TRUE(fixtures::writeDamagedMp3(dir / "d.mp3"));
  ASSERT_TRUE(fixtures::writeCutM4a(dir / "cut.m4a"));
  fixtures::writeWav16(dir / "ok.wav", {fixtures::sine(1.0, 16000)}, 16000);
  const struct {
    const char* file;
    bool damaged;
    // For the damaged files the two add up to about 30 s: 27.9 + 2.2 and 9.5 + 20.5.
    double seconds, missing;  // decoded, and the rest of the length the container gives
  } cases[] = {
      {"d.mp3", true, 27.9, 2.2},
      {"cut.m4a", true, 9.5, 20.5},
      {"ok.wav", false, 1.0, 0},
  };
  for (const bool shown : {false, true}) {
    // The setting outlasts the call, which is why the test sets it to true again after the loops.
    platform::media::showLibraryLines(shown);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.file) + (shown ? " shown" : " quiet"));
      // Counts nest by lifetime: the decoder is handed neither of them, and the inner one passes
      // its share on when its scope closes. So `outer` must be declared first and checked after
      // that scope.
      platform::media::SkippedAudioCount outer;
      std::vector<float> samples;
      testing::internal::CaptureStderr();
      {
        platform::media::SkippedAudioCount count;
        samples = platform::media::decodeMonoTrack(dir / c.file, 16000, 1 << 30);
        const platform::media::SkippedAudio& s = count.skipped();
        EXPECT_EQ(s.damagedPackets > 0, c.damaged);
        EXPECT_NEAR(s.missingSeconds, c.missing, 0.5);
      }
      const std::string lines = testing::internal::GetCapturedStderr();
      EXPECT_NEAR(static_cast<double>(samples.size()) / 16000, c.seconds, 0.3);
      // Lines are expected in just one combination, a damaged file with the lines shown; the other
      // three must leave standard error empty.
      EXPECT_EQ(shown && c.damaged, !lines.empty()) << lines;
      // An inner count's share goes to the outer one.
      EXPECT_EQ(outer.skipped().any(), c.damaged);
    }
  }
  platform::media::showLibraryLines(true);
  // A count that is discarded leaves the outer one as it was.
  platform::media::SkippedAudioCount outer;
  {
    platform::media::SkippedAudioCount attempt;
    auto reader = AudioFileReader::open(dir / "d.mp3");
    std::vector<std::vector<float>> out;
    // Damage is counted while packets are read, so the file has to be read to its end although the
    // samples are not used.
    while (reader->read(1 << 16, out) > 0) {
    }
    EXPECT_GT(attempt.skipped().damagedPackets, 0);
    attempt.discard();
  }
  EXPECT_FALSE(outer.skipped().any());
}

TEST(AudioFileReader, ReadsOnlyOrdinaryLocalFilesAndPlausibleRates) {
  fixtures::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  // 16000 samples at 1 Hz claim 16000 s of sound. Brought to 24000 Hz that would be 384 million
  // samples, still below the cap of 1 << 30, so the cap alone would not stop it.
  fixtures::writeWav16(dir / "one-hertz.wav", {std::vector<float>(16000, 0.1f)}, 1);
  fixtures::writeWav16(dir / "ok.wav", {fixtures::sine(0.1, 8000)}, 8000);
  // Taken as a C string this path ends at the NUL and names the good ok.wav; it has to be refused
  // for its full length.
  const std::string withNul = (dir / "ok.wav") + std::string(1, '\0') + "junk";
  const auto started = std::chrono::steady_clock::now();
  for (const std::string& path : {std::string(dir / "pipe.wav"), std::string("http://127.0.0.1:9/x.wav"),
                                  std::string("tcp://127.0.0.1:9"), dir.path().string(), withNul})
    EXPECT_EQ(failureOf([&] { AudioFileReader::open(path); }), MediaFailureKind::open) << path;
  // A named pipe without a writer is refused at once, not waited on.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(failureOf([&] { AudioFileReader::open(dir / "one-hertz.wav"); }), MediaFailureKind::decode);
  EXPECT_EQ(failureOf([&] { platform::media::decodeMonoTrack(dir / "one-hertz.wav", 24000, 1 << 30); }),
            MediaFailureKind::decode);
  // The same file under its plain path opens, so the refusal above came from the NUL and what
  // follows it.
  EXPECT_NO_THROW(AudioFileReader::open(dir / "ok.wav"));
}

TEST(AacWriter, WritesMonoAacThatDecodesBack) {
  fixtures::TempDir dir;
  const auto signal = fixtures::sine(2.0, 24000, 440, 0.3f);
  for (const bool inPieces : {false, true}) {
    // The encoder writes to this descriptor, while out.m4a only tells it the container; the result
    // is therefore read back from tmp.partial. O_TRUNC clears the first round's bytes before the
    // second.
    const int file = ::open((dir / "tmp.partial").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    if (inPieces) {
      // Blocks of any size, across the encoder's frames.
      platform::media::AacEncoder encoder(file, dir / "out.m4a", 24000, 64000);
      // 48000 samples make 61 blocks of 777 and a last one of 603; the minimum keeps that one
      // inside the signal.
      for (size_t at = 0; at < signal.size(); at += 777)
        encoder.append(signal.data() + at, std::min<size_t>(777, signal.size() - at));
      // Finishing comes before the descriptor is closed and the file is read back.
      encoder.finish();
    } else {
      platform::media::writeAac(file, dir / "out.m4a", signal, 24000, 64000);
    }
    ::close(file);
    auto reader = AudioFileReader::open(dir / "tmp.partial");
    EXPECT_EQ(reader->sampleRate(), 24000);
    EXPECT_EQ(reader->channels(), 1);
    std::vector<std::vector<float>> out;
    while (reader->read(1 << 15, out)) {
    }
    EXPECT_NEAR(static_cast<double>(out[0].size()), 48000.0, 2400.0);
    EXPECT_NEAR(fixtures::rms(out[0], 4800, 40000), 0.3 / std::sqrt(2.0), 0.02);
  }
}

// The container follows the output's extension where that container holds AAC, and every other
// extension is refused instead of getting a file its name misdescribes.
TEST(AacWriter, TheContainerFollowsTheExtension) {
  fixtures::TempDir dir;
  const auto signal = fixtures::sine(0.2, 24000);
  struct Case {
    const char* name;
    std::string magic;  // at the start of the written file, from `at`; empty: refused
    size_t at = 0;
  };
  // Case does not matter in an extension, and a name without one gets the same container as .m4a.
  // "ftyp" is looked for at byte 4 because the box's four-byte size comes before it.
  const Case cases[] = {
      {"out.m4a", "ftyp", 4}, {"out.M4A", "ftyp", 4},  {"book.m4b", "ftyp", 4},
      {"out.mp4", "ftyp", 4}, {"out.3gp", "ftyp", 4},  {"out", "ftyp", 4},
      {"out.aac", "\xFF", 0}, {"out.adts", "\xFF", 0}, {"out.mka", "\x1A\x45\xDF\xA3", 0},
      {"out.caf", ""},        {"out.mp3", ""},         {"out.ogg", ""},
      {"out.wav", ""},        {"out.flac", ""},        {"out.txt", ""},
      {"list.m3u8", ""},      {"dash.mpd", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "written";
    const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    try {
      platform::media::writeAac(file, dir / c.name, signal, 24000, 64000);
      // A refused name that returns normally fails here; an accepted name that throws fails in the
      // handler.
      EXPECT_FALSE(c.magic.empty()) << "written";
    } catch (const MediaFailure& failure) {
      EXPECT_TRUE(c.magic.empty()) << failure.what();
      EXPECT_EQ(failure.kind(), MediaFailureKind::encode);
      EXPECT_NE(std::string(failure.what()).find("names no container for AAC audio"), std::string::npos)
          << failure.what();
    }
    ::close(file);
    if (c.magic.empty()) continue;
    const auto bytes = fixtures::readBytes(path);
    // Must stop the test on a short file, or the iterators below would run past the end of the
    // bytes.
    ASSERT_GE(bytes.size(), c.at + c.magic.size());
    EXPECT_EQ(std::string(bytes.begin() + c.at, bytes.begin() + c.at + c.magic.size()), c.magic);
    auto reader = AudioFileReader::open(path);
    EXPECT_EQ(reader->sampleRate(), 24000);
  }
}

TEST(AacWriter, RefusesContainersOfSeveralFilesAndFailedWrites) {
  fixtures::TempDir dir;
  const auto signal = fixtures::sine(0.2, 24000);
  const int file = ::open((dir / "x").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  for (const char* name : {"list.m3u8", "dash.mpd"})
    EXPECT_EQ(failureOf([&] { platform::media::writeAac(file, dir / name, signal, 24000, 64000); }),
              MediaFailureKind::encode)
        << name;
  ::close(file);
  // The one entry is x, opened above: the refused playlist names left no file of their own behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // On Linux every write to /dev/full fails for lack of space; where the device cannot be opened
  // this part is skipped.
  const int full = ::open("/dev/full", O_WRONLY);
  if (full >= 0) {
    // The .adts extension is an accepted one, so the failure comes from writing and not from the
    // choice of container.
    EXPECT_EQ(failureOf([&] { platform::media::writeAac(full, "x.adts", signal, 24000, 64000); }),
              MediaFailureKind::encode);
    ::close(full);
  }
}
