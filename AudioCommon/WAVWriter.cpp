/*
 * Builds a complete WAV file as a byte vector and then writes it out. header() checks the sizes,
 * reserves room for the whole file and fills in the fields; the encode functions append the
 * converted samples behind it, and the write functions pass the result to writeBytes(). Numbers
 * are put low byte first by shifting, so the host's byte order does not matter.
 */
#include "AudioCommon/WAVWriter.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace audio {
namespace {

void put16(std::vector<unsigned char>& b, uint16_t v) {
  b.push_back(static_cast<unsigned char>(v & 0xFF));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
void put32(std::vector<unsigned char>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
}
void putText(std::vector<unsigned char>& b, const char* text) {
  // Copies exactly four characters and no terminator, so a shorter tag needs padding, as in "fmt
  // ".
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(text[i]));
}

std::vector<unsigned char> header(uint64_t frames, int64_t sampleRate, unsigned channels) {
  const uint64_t dataSize = frames * channels * 2;
  const uint64_t byteRate = static_cast<uint64_t>(sampleRate) * channels * 2;
  // Checked before the reserve, so oversized input throws without allocating. 36 is the 44-byte
  // header less the 8 bytes of the RIFF tag and size: 100 stereo frames give 400 data bytes, a
  // RIFF size of 436 and a file of 444.
  if (sampleRate < 0 || 36 + dataSize > 0xFFFFFFFFull || byteRate > 0xFFFFFFFFull)
    throw std::length_error("WAV header fields do not fit in 32 bits");
  std::vector<unsigned char> b;
  b.reserve(44 + dataSize);
  putText(b, "RIFF");
  put32(b, static_cast<uint32_t>(36 + dataSize));
  putText(b, "WAVE");
  putText(b, "fmt ");
  // The length of the format block: the six fields that follow, up to the "data" tag.
  put32(b, 16);
  put16(b, 1);
  put16(b, static_cast<uint16_t>(channels));
  put32(b, static_cast<uint32_t>(sampleRate));
  put32(b, static_cast<uint32_t>(byteRate));
  // Bytes per frame over all channels, 4 for stereo.
  put16(b, static_cast<uint16_t>(channels * 2));
  put16(b, 16);
  putText(b, "data");
  put32(b, static_cast<uint32_t>(dataSize));
  return b;
}

void writeBytes(const std::vector<unsigned char>& bytes, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::system_error(errno, std::generic_category(), path);
  const size_t written = std::fwrite(bytes.data(), 1, bytes.size(), f);
  // Saved before fclose, which may change errno; EIO stands in when a short write left errno at 0.
  const int error = written == bytes.size() ? 0 : (errno ? errno : EIO);
  // Closing flushes the buffered bytes, so a full disk may show only here. An earlier write error
  // takes precedence.
  if (std::fclose(f) != 0 && error == 0) throw std::system_error(errno ? errno : EIO, std::generic_category(), path);
  if (error) throw std::system_error(error, std::generic_category(), path);
}

}  // namespace

std::vector<unsigned char> WAVWriter::encode(const std::vector<float>& samples, int64_t sampleRate) {
  std::vector<unsigned char> b = header(samples.size(), sampleRate, 1);
  // The cast keeps the two's-complement bits: -1.0 becomes -32767, or 0x8001, stored as 01 80.
  for (float s : samples) put16(b, static_cast<uint16_t>(convert(s)));
  return b;
}

std::vector<unsigned char> WAVWriter::encodeStereo(const std::vector<float>& left, const std::vector<float>& right,
                                                   int64_t sampleRate) {
  // The longer channel is cut to the shorter: 5 and 3 samples give 3 frames.
  const size_t frames = std::min(left.size(), right.size());
  std::vector<unsigned char> b = header(frames, sampleRate, 2);
  for (size_t i = 0; i < frames; ++i) {
    // Frames are interleaved, left sample first.
    put16(b, static_cast<uint16_t>(convert(left[i])));
    put16(b, static_cast<uint16_t>(convert(right[i])));
  }
  return b;
}

void WAVWriter::write(const std::vector<float>& samples, int64_t sampleRate, const std::string& path) {
  // Encoding ends before the file is opened, so a length_error leaves an existing file untouched.
  writeBytes(encode(samples, sampleRate), path);
}

void WAVWriter::writeStereo(const std::vector<float>& left, const std::vector<float>& right, int64_t sampleRate,
                            const std::string& path) {
  writeBytes(encodeStereo(left, right, sampleRate), path);
}

}  // namespace audio
