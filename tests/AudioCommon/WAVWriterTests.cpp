/*
 * Checks 16-bit PCM WAV output byte by byte. Samples are encoded in memory, and little-endian
 * readers pick the header fields and samples back out of the bytes. The file test then compares
 * what was written to disk with the same in-memory encoding, so it relies on the header and
 * conversion checks for the content itself.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "AudioCommon/WAVWriter.h"
#include "tests/AudioCommon/MediaFixtures.h"

using audio::WAVWriter;

namespace {

// The top byte is widened first: as a promoted int, a value of 0x80 or more shifted by 24 would
// reach the sign bit.
uint32_t u32(const std::vector<unsigned char>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t u16(const std::vector<unsigned char>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

}  // namespace

TEST(WAVWriter, HeaderFieldsForMonoAndStereo) {
  struct Case {
    std::vector<unsigned char> bytes;
    uint32_t riff, byteRate, dataSize;
    uint16_t channels, align;
  } cases[] = {
      {WAVWriter::encode({}, 24000), 36, 48000, 0, 1, 2},
      {WAVWriter::encode({0.1f, 0.2f}, 24000), 40, 48000, 4, 1, 2},
      {WAVWriter::encodeStereo({1, 2, 3, 4, 5}, {1, 2, 3}, 24000), 48, 96000, 12, 2, 4},
  };
  // Stereo input of 5 and 3 samples stops at the shorter channel: 3 frames of 4 bytes give 12 data
  // bytes, and RIFF size 36 + 12 = 48.
  for (const auto& c : cases) {
    ASSERT_EQ(c.bytes.size(), 44 + c.dataSize);
    EXPECT_EQ(std::string(c.bytes.begin(), c.bytes.begin() + 4), "RIFF");
    EXPECT_EQ(u32(c.bytes, 4), c.riff);
    EXPECT_EQ(std::string(c.bytes.begin() + 8, c.bytes.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(c.bytes, 16), 16u);
    EXPECT_EQ(u16(c.bytes, 20), 1);
    EXPECT_EQ(u16(c.bytes, 22), c.channels);
    EXPECT_EQ(u32(c.bytes, 24), 24000u);
    EXPECT_EQ(u32(c.bytes, 28), c.byteRate);
    EXPECT_EQ(u16(c.bytes, 32), c.align);
    EXPECT_EQ(u16(c.bytes, 34), 16);
    EXPECT_EQ(std::string(c.bytes.begin() + 36, c.bytes.begin() + 40), "data");
    EXPECT_EQ(u32(c.bytes, 40), c.dataSize);
  }
}

TEST(WAVWriter, SampleConversionClipsAndTruncates) {
  // 0.5 * 32767 is 16383.5, cut toward zero to 16383. NaN comes out as full positive scale.
  const std::pair<float, int16_t> table[] = {{1.0f, 32767}, {-1.0f, -32767}, {0.5f, 16383},          {-0.5f, -16383},
                                             {2.0f, 32767}, {-3.0f, -32767}, {std::nanf(""), 32767}, {0.0f, 0}};
  for (auto [in, out] : table) EXPECT_EQ(WAVWriter::convert(in), out) << in;
  const auto stereo = WAVWriter::encodeStereo({0.5f}, {-0.5f}, 8000);
  EXPECT_EQ(static_cast<int16_t>(u16(stereo, 44)), 16383);
  EXPECT_EQ(static_cast<int16_t>(u16(stereo, 46)), -16383);
}

TEST(WAVWriter, WritesFilesAndReportsWriteFailures) {
  fixtures::TempDir dir;
  WAVWriter::write({0.25f, -0.25f}, 16000, dir / "a.wav");
  EXPECT_EQ(fixtures::readBytes(dir / "a.wav"), WAVWriter::encode({0.25f, -0.25f}, 16000));
  WAVWriter::write({}, 16000, dir / "a.wav");  // replaces
  EXPECT_EQ(fixtures::readBytes(dir / "a.wav").size(), 44u);
  EXPECT_THROW(WAVWriter::write({0.1f}, 16000, dir / "no/such/a.wav"), std::system_error);
  // At two bytes per sample this rate makes 2^32 bytes per second, one more than the 32-bit field
  // holds.
  EXPECT_THROW(WAVWriter::encode({0.1f}, int64_t{1} << 31), std::length_error);
}
