/*
 * Decodes files to float samples and converts their rate, either block by block or as whole
 * arrays. load keeps one mono result growing while it reads, mixes and converts each block.
 * loadStereo decodes everything first and hands two channels to resampleStereo, which shares
 * convertDrained with resample. loadWAV parses the bytes itself and returns the file's own rate.
 * In both converting paths the converter is fed in order, flushed after the last input, and only
 * then is the output set to its exact length.
 */
#include "AudioCommon/AudioFileLoader.h"

#include <soxr.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <system_error>

#include "AudioCommon/AudioFileStream.h"
#include "AudioCommon/AudioLoadError.h"
#include "AudioCommon/Resampler.h"
#include "Platform/Files/FileError.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Media/AudioFileReader.h"

namespace audio {
namespace {

// An estimate above this only skips the reserve; a conversion above it is not attempted.
constexpr int64_t kMaxFrames = 4294967295LL;

// Reads the whole file (or, with a limit, its first `limit` frames) as planar channels.
std::vector<std::vector<float>> readAll(platform::media::AudioFileReader& reader, std::optional<int64_t> limit) {
  std::vector<std::vector<float>> channels(reader.channels());
  const int64_t estimate = reader.lengthFrames();
  // The length is only a hint for reserving; the loop below runs until a read gives nothing.
  if (estimate > 0 && estimate <= kMaxFrames)
    for (auto& c : channels) c.reserve(static_cast<size_t>(limit ? std::min(*limit, estimate) : estimate));
  constexpr int64_t block = 1 << 16;
  for (;;) {
    int64_t want = block;
    // The frames still allowed are counted from channel 0: a limit of 100000 asks for 65536, then
    // 34464, then stops.
    if (limit) want = std::min(want, *limit - static_cast<int64_t>(channels.empty() ? 0 : channels[0].size()));
    if (want <= 0) break;
    if (reader.read(want, channels) == 0) break;
  }
  return channels;
}

// The whole input converted, drained, then cut or padded to round(ratio * n) per channel.
std::optional<std::vector<std::vector<float>>> convertDrained(const std::vector<std::vector<float>>& channels,
                                                              int64_t from, int64_t to, ResampleQuality quality) {
  // All channels must be as long as the first, since n is taken from it and every channel is read
  // up to n.
  const size_t count = channels.size();
  const size_t n = channels[0].size();
  const double ratio = static_cast<double>(to) / static_cast<double>(from);
  const double expectedReal = std::round(ratio * static_cast<double>(n));
  // Written as a negated comparison so that NaN is refused too. Very short input can also round to
  // nothing: one sample from 48000 to 16000 Hz gives 0.33, hence 0, and no conversion.
  if (!(expectedReal > 0) || ratio * static_cast<double>(n) + 4096 > static_cast<double>(kMaxFrames))
    return std::nullopt;
  const size_t expected = static_cast<size_t>(expectedReal);

  Resampler resampler(static_cast<double>(from), static_cast<double>(to), quality, static_cast<unsigned>(count));
  if (!resampler.valid()) return std::nullopt;
  std::vector<std::vector<float>> out(count);
  for (auto& c : out) c.reserve(static_cast<size_t>(std::ceil(ratio * static_cast<double>(n))) + 4096);
  std::vector<const float*> at(count);
  // Fed in blocks: the converter copies its input into its own queue, which is slow for a
  // whole file at once.
  constexpr size_t block = 1 << 15;
  // The last block takes what is left: 70000 samples go in as 32768, 32768 and 4464.
  for (size_t consumed = 0; consumed < n; consumed += block) {
    for (size_t c = 0; c < count; ++c) at[c] = channels[c].data() + consumed;
    if (!resampler.process(at.data(), std::min(block, n - consumed), out)) return std::nullopt;
  }
  // Flushing brings out the samples the converter still holds. No output at all counts as failure;
  // the resize below would otherwise turn it into silence of the right length.
  if (!resampler.flush(out) || out[0].empty()) return std::nullopt;
  // Cut the tail, or pad with zeros.
  for (auto& c : out) c.resize(expected, 0.0f);
  return out;
}

// Little-endian reads from a byte offset; the caller makes sure that all two or four bytes exist.
uint16_t u16(const std::vector<unsigned char>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t u32(const std::vector<unsigned char>& b, size_t at) {
  // Widened before shifting, because a byte of 0x80 or more shifted by 24 does not fit a signed
  // int.
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

}  // namespace

std::vector<float> AudioFileLoader::load(const std::string& path, int64_t targetSampleRate, ResampleQuality quality,
                                         const AudioChannelSelection& channelSelection,
                                         std::optional<int64_t> maxSamples) {
  auto reader = platform::media::AudioFileReader::open(path, true);
  const int64_t rate = static_cast<int64_t>(reader->sampleRate());
  // Resolved before any block is read, so a bad selection fails without decoding.
  const std::vector<int64_t> selected = channelSelection.resolve(reader->channels());
  // A negative maxSamples counts as 0, which skips the loop and gives an empty result.
  const size_t cap = maxSamples ? static_cast<size_t>(std::max<int64_t>(*maxSamples, 0)) : SIZE_MAX;

  // Decoded, mixed and resampled a block at a time, so the whole file is never held at its own
  // rate and channel count, and decoding stops once the cap is reached.
  std::optional<Resampler> resampler;
  if (rate != targetSampleRate)
    resampler.emplace(static_cast<double>(rate), static_cast<double>(targetSampleRate), quality);
  const bool converting = resampler && resampler->valid();
  std::vector<float> mono;
  const int64_t estimate = reader->lengthFrames();
  if (estimate > 0 && estimate <= kMaxFrames) {
    const double expected = converting ? std::ceil(static_cast<double>(estimate) * resampler->ratio()) + 4096
                                       : static_cast<double>(estimate);
    // Compared as doubles, so a short cap on a long file reserves only the cap.
    mono.reserve(static_cast<size_t>(std::min(expected, static_cast<double>(cap))));
  }
  std::vector<std::vector<float>> block;
  uint64_t frames = 0;
  constexpr int64_t blockFrames = 1 << 15;
  while (mono.size() < cap) {
    // combineChannels reads from the front of each channel, so old samples must go first; clear
    // keeps the memory for the next block.
    for (auto& c : block) c.clear();
    const int64_t got = reader->read(blockFrames, block);
    if (got == 0) break;
    frames += static_cast<uint64_t>(got);
    const std::vector<float> mixed = combineChannels(block, selected, static_cast<size_t>(got));
    if (!converting)
      mono.insert(mono.end(), mixed.begin(), mixed.end());
    else if (!resampler->process(mixed.data(), mixed.size(), mono))
      throw AudioLoadError::conversionFailed("sample-rate converter error");
  }
  // Once the cap is reached, whatever the converter still holds would be cut anyway, so it is not
  // flushed.
  if (converting && mono.size() < cap) {
    if (!resampler->flush(mono)) throw AudioLoadError::conversionFailed("sample-rate converter error");
    // Exactly round(ratio x n) samples, whatever delay or tail the converter adds.
    mono.resize(static_cast<size_t>(std::llround(resampler->ratio() * static_cast<double>(frames))), 0.0f);
  }
  // A whole block is added at a time, so the last one can overshoot the cap.
  if (mono.size() > cap) mono.resize(cap);
  return mono;
}

std::vector<std::vector<float>> AudioFileLoader::loadStereo(const std::string& path, int64_t targetSampleRate,
                                                            ResampleQuality quality) {
  auto reader = platform::media::AudioFileReader::open(path, true);
  const int64_t rate = static_cast<int64_t>(reader->sampleRate());
  auto channels = readAll(*reader, std::nullopt);
  std::vector<std::vector<float>> pair;
  pair.push_back(channels[0]);
  // Channels after the second are dropped, not mixed in.
  pair.push_back(channels.size() >= 2 ? channels[1] : channels[0]);
  if (rate == targetSampleRate) return pair;
  return resampleStereo(pair, rate, targetSampleRate, quality);
}

std::pair<std::vector<float>, int64_t> AudioFileLoader::loadWAV(const std::string& path,
                                                                const AudioChannelSelection& channelSelection) {
  std::vector<unsigned char> bytes;
  try {
    const std::string text = platform::files::InputFile::readText(path);
    bytes.assign(text.begin(), text.end());
  } catch (const platform::files::FileError& e) {
    // A pipe or a device is refused like a missing file.
    throw std::system_error(e.error() != 0 ? e.error() : EINVAL, std::generic_category(), e.what());
  }
  // More than 44 bytes guarantees that the fixed header offsets below exist and that length - 8
  // cannot wrap around.
  if (bytes.size() <= 44) throw AudioLoadError::invalidWAVFile();
  if (std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    throw AudioLoadError::invalidWAVFile();
  const uint16_t format = u16(bytes, 20);
  const uint16_t channelCount = u16(bytes, 22);
  const uint32_t sampleRate = u32(bytes, 24);
  const int16_t bits = static_cast<int16_t>(u16(bytes, 34));
  // A zero channel count must stop here, as the frame count below divides by it.
  if (format != 1 || channelCount == 0) throw AudioLoadError::unsupportedFormat("Not PCM format");
  if (bits != 16) throw AudioLoadError::unsupportedFormat("Not 16-bit");

  const size_t length = bytes.size();
  // The chunk walk starts right after a 16-byte format chunk: 12 bytes of RIFF header, 8 of chunk
  // header and 16 of fields make 36.
  size_t p = 36;
  bool found = false;
  uint32_t size = 0;
  // Keeps the full 8-byte chunk header, tag and size, inside the file.
  while (p < length - 8) {
    size = u32(bytes, p + 4);
    if (std::memcmp(bytes.data() + p, "data", 4) == 0) {
      found = true;
      break;
    }
    // Skips header and body: a 26-byte chunk at 36 leads to 36 + 8 + 26 = 70.
    p = p + 8 + size;
    if (p > length) throw AudioLoadError::invalidWAVFile();
  }
  if (!found) throw AudioLoadError::invalidWAVFile();
  // The declared size must fit in the file, because the sample loop trusts it for its bounds.
  if (p + 8 + static_cast<size_t>(size) > length) throw AudioLoadError::invalidWAVFile();

  const std::vector<int64_t> selected = channelSelection.resolve(channelCount);
  // An incomplete last frame is dropped: 10 bytes of stereo give 2 frames.
  const size_t frames = size / (static_cast<size_t>(channelCount) * 2);
  std::vector<float> out(frames, 0.0f);
  const float weight = 1.0f / static_cast<float>(selected.size());
  const unsigned char* data = bytes.data() + p + 8;
  for (size_t i = 0; i < frames; ++i) {
    for (int64_t k : selected) {
      // Samples are interleaved: frame 3, channel 1 of a stereo file starts at (3 * 2 + 1) * 2 =
      // 14.
      const size_t at = (i * channelCount + static_cast<size_t>(k)) * 2;
      const int16_t s = static_cast<int16_t>(data[at] | (data[at + 1] << 8));
      // Maps to [-1, 1): 16384 becomes 0.5, and with two channels selected it adds 0.25.
      const float value = weight * (static_cast<float>(s) * (1.0f / 32768.0f));
      out[i] = out[i] + value;
    }
  }
  return {std::move(out), static_cast<int64_t>(sampleRate)};
}

std::vector<float> AudioFileLoader::resample(const std::vector<float>& samples, int64_t from, int64_t to,
                                             ResampleQuality quality) {
  if (from == to || samples.empty()) return samples;
  if (from <= 0 || to <= 0 || samples.size() > static_cast<size_t>(kMaxFrames)) return samples;
  auto converted = convertDrained({samples}, from, to, quality);
  if (!converted) return samples;
  return std::move((*converted)[0]);
}

std::vector<std::vector<float>> AudioFileLoader::resampleStereo(const std::vector<std::vector<float>>& channels,
                                                                int64_t from, int64_t to, ResampleQuality quality) {
  if (channels.empty()) return {};
  if (channels.size() == 2) {
    // Unequal lengths come back untouched, as convertDrained would read past the shorter channel.
    if (from == to || channels[0].empty() || channels[0].size() != channels[1].size()) return channels;
    // Both channels go through one converter; if that fails, each is tried alone below.
    if (from > 0 && to > 0 && channels[0].size() <= static_cast<size_t>(kMaxFrames))
      if (auto converted = convertDrained(channels, from, to, quality)) return *converted;
  }
  std::vector<std::vector<float>> out;
  for (const auto& c : channels) out.push_back(resample(c, from, to, quality));
  return out;
}

// Bad options or an unreadable file surface from the iterator's next, not from this call.
AudioFileStream AudioFileLoader::stream(const std::string& path, const AudioFileStreamOptions& options) {
  return AudioFileStream(path, options);
}

}  // namespace audio
