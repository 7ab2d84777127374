/*
 * Checks audio files read chunk by chunk: the loader makes a stream, the stream makes an iterator,
 * and next() hands out chunks until it returns nothing. Chunk sizes, frame indices and the final
 * mark are compared with values worked out from rate and duration. Bad options, bad channels and
 * cancellation surface from next(), not from making the stream. Some tests also ask a chunk reader
 * directly how it would read the file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioFileStream.h"
#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/InferenceCancellationToken.h"
#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/Support/ThrownError.h"

namespace audio {

namespace {

AudioFileStreamOptions options(int64_t rate, double duration,
                               AudioChannelSelection sel = AudioChannelSelection::mixAll()) {
  return {rate, duration, sel, ResampleQuality::standard};
}

// Drains a fresh iterator until next() returns nothing; an error from next() reaches the calling
// test.
std::vector<CapturedAudioChunk> readAll(const AudioFileStream& stream) {
  auto it = stream.makeIterator();
  std::vector<CapturedAudioChunk> chunks;
  while (auto chunk = it.next()) chunks.push_back(*chunk);
  return chunks;
}

}  // namespace

// At 16 kHz a one-second chunk is 16000 frames, so 40000 frames split into 16000, 16000 and 8000,
// starting at 0, 16000 and 32000. The short last chunk alone is marked final.
TEST(AudioFileStream, HandsOutChunksWithContiguousIndicesAndOneFinal) {
  fixtures::TempDir dir;
  fixtures::writeWav16(dir / "a.wav", {std::vector<float>(40000, 0.25f)}, 16000);
  const auto chunks = readAll(AudioFileLoader::stream(dir / "a.wav", options(16000, 1.0)));
  ASSERT_EQ(chunks.size(), 3u);
  const size_t sizes[] = {16000, 16000, 8000};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i].samples.size(), sizes[i]);
    EXPECT_EQ(chunks[i].frameIndex, static_cast<int64_t>(16000 * i));
    EXPECT_EQ(chunks[i].isFinal, i == 2);
    EXPECT_EQ(chunks[i].sampleRate, 16000);
    EXPECT_FALSE(chunks[i].hostTime.has_value());
  }
}

TEST(AudioFileStream, ResamplesWhileStreaming) {
  fixtures::TempDir dir;
  const auto left = fixtures::sine(2.0, 44100, 200, 0.5f), right = fixtures::sine(2.0, 44100, 200, 0.1f);
  fixtures::writeWav16(dir / "s.wav", {left, right}, 44100);
  // Built just to ask whether the rates call for conversion; the samples below come from a
  // separate stream.
  AudioFileChunkReader reader(dir / "s.wav", options(16000, 0.25));
  EXPECT_TRUE(reader.resamples());
  const auto chunks = readAll(AudioFileLoader::stream(dir / "s.wav", options(16000, 0.25)));
  std::vector<float> all;
  int64_t expectedIndex = 0;
  for (const auto& c : chunks) {
    // A chunk's index is the number of output samples handed out before it, so converted chunks
    // must join without gap or overlap even when their sizes vary.
    EXPECT_EQ(c.frameIndex, expectedIndex);
    // 0.25 s at 16 kHz is 4000 samples, an upper limit because the converter may yield fewer for a
    // read.
    EXPECT_LE(c.samples.size(), 4000u);
    expectedIndex += static_cast<int64_t>(c.samples.size());
    all.insert(all.end(), c.samples.begin(), c.samples.end());
  }
  EXPECT_TRUE(chunks.back().isFinal);
  // Two seconds make 32000 samples; the tolerance of 64 leaves room for the filter's ends.
  EXPECT_NEAR(static_cast<double>(all.size()), 32000.0, 64.0);
  // The mixed tone has amplitude (0.5 + 0.1) / 2 = 0.3.
  EXPECT_NEAR(fixtures::rms(all, 2000, 30000), 0.3 / std::sqrt(2.0), 0.005);

  // Reads far shorter than the converter's filter: the passes that only fill it are not taken
  // for a converter that makes no progress.
  struct Tiny {
    // At the file's 44.1 kHz, 0.0001 s is about 4 source frames and 0.00002 s is less than one.
    int64_t rate;
    double duration;
    ResampleQuality quality;
  } tiny[] = {{16000, 0.0001, ResampleQuality::standard},
              {8000, 0.00002, ResampleQuality::standard},
              {48000, 0.001, ResampleQuality::standard},
              {16000, 0.0001, ResampleQuality::mastering}};
  for (const auto& t : tiny) {
    size_t total = 0;
    const AudioFileStreamOptions o{t.rate, t.duration, AudioChannelSelection::mixAll(), t.quality};
    for (const auto& c : readAll(AudioFileLoader::stream(dir / "s.wav", o))) total += c.samples.size();
    // A stream that gave up during the filling passes would end far below 2 s of output, for
    // example 16000 samples at 8 kHz.
    EXPECT_NEAR(static_cast<double>(total), 2.0 * static_cast<double>(t.rate), 64.0) << t.rate;
  }
}

TEST(AudioFileStream, EdgeOptionsAndEmptyFiles) {
  fixtures::TempDir dir;
  fixtures::writeWav16(dir / "empty.wav", {std::vector<float>{}}, 16000);
  // An empty file yields no chunk at all, not an empty final one, both at its own rate and, below,
  // with conversion.
  EXPECT_TRUE(readAll(AudioFileLoader::stream(dir / "empty.wav", options(16000, 1.0))).empty());
  EXPECT_TRUE(readAll(AudioFileLoader::stream(dir / "empty.wav", options(8000, 1.0))).empty());
  fixtures::writeWav16(dir / "a.wav", {std::vector<float>(5, 0.1f)}, 16000);
  AudioFileChunkReader tiny(dir / "a.wav", options(16000, 0.00001));
  // 16000 * 0.00001 is 0.16 frames; a read is raised to one frame, since zero would never advance.
  // The five samples therefore arrive as five chunks.
  EXPECT_EQ(tiny.sourceFramesPerRead(), 1u);
  EXPECT_EQ(readAll(AudioFileLoader::stream(dir / "a.wav", options(16000, 0.00001))).size(), 5u);
  AudioFileChunkReader near(dir / "a.wav", options(16000, 1.0));
  EXPECT_FALSE(near.resamples());

  struct Bad {
    // Zero, negative, infinite and NaN durations share one message. A duration of 1e9 s is finite
    // but would need 1.6e13 frames per chunk, so it has its own.
    int64_t rate;
    double duration;
    const char* text;
  } bad[] = {
      {16000, 0, "Invalid audio stream configuration: Chunk duration must be positive and finite"},
      {16000, -1, "Invalid audio stream configuration: Chunk duration must be positive and finite"},
      {16000, std::numeric_limits<double>::infinity(),
       "Invalid audio stream configuration: Chunk duration must be positive and finite"},
      {16000, std::nan(""), "Invalid audio stream configuration: Chunk duration must be positive and finite"},
      {0, 1.0, "Invalid audio stream configuration: Target sample rate must be positive"},
      {16000, 1e9, "Invalid audio stream configuration: Chunk duration is too large"},
  };
  for (const auto& b : bad) {
    // Outside the try block, because making the stream and its iterator must succeed even with bad
    // options; the first next() reports the error.
    auto it = AudioFileLoader::stream(dir / "a.wav", options(b.rate, b.duration)).makeIterator();
    try {
      it.next();
      ADD_FAILURE() << b.text;
    } catch (const AudioModelError& e) {
      EXPECT_EQ(e.kind(), AudioModelError::Case::invalidStreamConfiguration);
      EXPECT_STREQ(e.what(), b.text);
    } catch (...) {
      ADD_FAILURE() << "other error for " << b.text;
    }
    // After the error the iterator behaves as at the end of the file.
    EXPECT_FALSE(it.next().has_value());  // the error is reported once
  }
}

TEST(AudioFileStream, ChannelChoiceAndCancellation) {
  fixtures::TempDir dir;
  fixtures::writeWav16(dir / "s.wav", {std::vector<float>(100, 0.5f), std::vector<float>(100, -0.25f)}, 16000);
  auto mixed =
      readAll(AudioFileLoader::stream(dir / "s.wav", options(16000, 1.0, AudioChannelSelection::select({1, 1, 0}))));
  ASSERT_EQ(mixed.size(), 1u);
  // The repeated channel 1 counts once, so the mean is (-0.25 + 0.5) / 2.
  EXPECT_NEAR(mixed[0].samples[0], 0.125, 1e-4);
  // The file has channels 0 and 1, so index 2 is refused, but not before the first read.
  auto it =
      AudioFileLoader::stream(dir / "s.wav", options(16000, 1.0, AudioChannelSelection::select({2}))).makeIterator();
  EXPECT_EQ(testsupport::thrownKind<AudioModelError>([&] { it.next(); }),
            AudioModelError::Case::invalidChannelSelection);

  InferenceCancellationToken token;
  token.cancel();
  // Two errors are waiting here: a target rate of 0 and a token that is already cancelled.
  auto broken = AudioFileLoader::stream(dir / "s.wav", options(0, 1.0)).makeIterator();
  // Cancellation comes first, and the stored error stays.
  EXPECT_EQ(testsupport::thrownKind<AudioModelError>([&] { broken.next(&token); }), AudioModelError::Case::cancelled);
  // The same iterator without the token now reports the configuration error, so the cancelled call
  // did not use it up.
  EXPECT_EQ(testsupport::thrownKind<AudioModelError>([&] { broken.next(); }),
            AudioModelError::Case::invalidStreamConfiguration);
}

}  // namespace audio
