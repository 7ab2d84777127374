#include <gtest/gtest.h>

#include "Platform/Media/AacWriter.h"
#include "Platform/Media/AudioFileReader.h"
#include "Platform/Media/MediaFailure.h"
#include "Platform/Media/TrackDecoder.h"
#include "tests/AudioCommon/MediaFixtures.h"

using platform::media::AudioFileReader;
using platform::media::MediaFailure;
using platform::media::MediaFailureKind;

namespace {

MediaFailureKind failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const MediaFailure& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no MediaFailure";
  return MediaFailureKind::decode;
}

}  // namespace

TEST(AudioFileReader, ReadsWavBlocksAtTheFileRateAndChannels) {
  fixtures::TempDir dir;
  auto left = fixtures::sine(0.5, 22050, 440, 0.5f), right = fixtures::sine(0.5, 22050, 440, -0.25f);
  fixtures::writeWav16(dir / "s.wav", {left, right}, 22050);
  auto reader = AudioFileReader::open(dir / "s.wav");
  EXPECT_EQ(reader->sampleRate(), 22050);
  EXPECT_EQ(reader->channels(), 2);
  std::vector<std::vector<float>> out;
  EXPECT_EQ(reader->read(1000, out), 1000);
  int64_t total = 1000;
  while (int64_t n = reader->read(4096, out)) total += n;
  EXPECT_EQ(total, static_cast<int64_t>(left.size()));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0][100], left[100], 1e-4);
  EXPECT_NEAR(out[1][100], right[100], 1e-4);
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
    EXPECT_NEAR(fixtures::rms(out[0], 4410, 40000), 0.5 / std::sqrt(2.0), 0.02);
  }
}

TEST(AudioFileReader, RefusesVideoMissingAndNonMediaFiles) {
  fixtures::TempDir dir;
  ASSERT_TRUE(fixtures::ffmpeg("-f lavfi -i testsrc=d=1:s=64x48:r=10 -f lavfi -i sine=d=1 -shortest -c:v mpeg4 " +
                               (dir / "v.mp4")));
  EXPECT_EQ(failureOf([&] { AudioFileReader::open(dir / "v.mp4"); }), MediaFailureKind::notAudioFile);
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
  auto samples = platform::media::decodeMonoTrack(dir / "v.mp4", 16000, 1 << 30);
  EXPECT_NEAR(static_cast<double>(samples.size()), 32000.0, 1600.0);
  // Both channels carry the tone, so their average keeps its level.
  EXPECT_NEAR(fixtures::rms(samples, 3200, 28000), 0.3 / std::sqrt(2.0), 0.015);
}

TEST(TrackDecoder, StopsAtTheCapAndReportsFilesWithoutAudio) {
  fixtures::TempDir dir;
  fixtures::writeWav16(dir / "a.wav", {fixtures::sine(3.0, 8000)}, 8000);
  EXPECT_EQ(platform::media::decodeMonoTrack(dir / "a.wav", 8000, 5000).size(), 5000u);
  EXPECT_EQ(platform::media::decodeMonoTrack(dir / "a.wav", 8000, 0).size(), 0u);
  ASSERT_TRUE(fixtures::ffmpeg("-f lavfi -i testsrc=d=1:s=64x48:r=10 -c:v mpeg4 " + (dir / "silent.mp4")));
  EXPECT_EQ(failureOf([&] { platform::media::decodeMonoTrack(dir / "silent.mp4", 16000, 100); }),
            MediaFailureKind::noAudioTrack);
}

TEST(AacWriter, WritesMonoAacThatDecodesBack) {
  fixtures::TempDir dir;
  const auto signal = fixtures::sine(2.0, 24000, 440, 0.3f);
  platform::media::writeAac(dir / "tmp.partial", dir / "out.m4a", signal, 24000, 64000);
  auto reader = AudioFileReader::open(dir / "tmp.partial");
  EXPECT_EQ(reader->sampleRate(), 24000);
  EXPECT_EQ(reader->channels(), 1);
  std::vector<std::vector<float>> out;
  while (reader->read(1 << 15, out)) {
  }
  EXPECT_NEAR(static_cast<double>(out[0].size()), 48000.0, 2400.0);
  EXPECT_NEAR(fixtures::rms(out[0], 4800, 40000), 0.3 / std::sqrt(2.0), 0.02);
  EXPECT_EQ(failureOf([&] { platform::media::writeAac(dir / "no/such/x.m4a", "x.m4a", signal, 24000, 64000); }),
            MediaFailureKind::encode);
}
