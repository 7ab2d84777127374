/*
 * Moves audio between files and mono float samples: decoding with a length cap, linear resampling,
 * level adjustment, and writing WAV or M4A. Decoding tries the plain audio loader first and falls
 * back to the track decoder. Writers build an atomic file and commit it last, and their failures
 * pass through writeFailure(), so callers see one kind of error that names the path.
 */
#include "sv-audio/Engine/Media.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/WAVWriter.h"
#include "Platform/Files/AtomicFile.h"
#include "Platform/Files/FileError.h"
#include "Platform/Media/AacWriter.h"
#include "Platform/Media/MediaFailure.h"
#include "Platform/Media/TrackDecoder.h"
#include "sv-audio/Engine/MediaError.h"

namespace svaudio {
namespace {

// Turns a duration into a sample count: 24000 Hz for 14400 s gives 345600000. The negated test
// also sends NaN to 0, and the 9.0e18 bound keeps the cast within int64_t, so an infinite duration
// means no practical limit.
int64_t capOf(double rate, double maxSeconds) {
  const double cap = std::floor(rate * maxSeconds);
  if (!(cap > 0)) return 0;
  return cap >= 9.0e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(cap);
}

// The number of samples to decode for a cap: one more when the caller asks whether there were
// more.
int64_t beyond(int64_t cap, const bool* cut) {
  // The extra sample is how a cut is detected: with a cap of 10, 11 are requested, and an 11th
  // that arrives proves that the audio was longer. At the int64_t maximum nothing is added, as
  // that would overflow.
  return cut && cap < std::numeric_limits<int64_t>::max() ? cap + 1 : cap;
}

// The writers take at most 2^32 - 1 frames.
void checkLength(const std::vector<float>& samples) {
  if (samples.size() > 4294967295ull) throw MediaError::encode("signal too long");
}

}  // namespace

std::vector<float> decodeMono(const std::string& path, double rate, double maxSeconds, bool* cut) {
  const int64_t cap = capOf(rate, maxSeconds);
  std::optional<std::vector<float>> samples;
  {
    // The block ends this count before decodeTrack() runs, so the two attempts do not overlap.
    platform::media::SkippedAudioCount attempt;
    try {
      samples = audio::AudioFileLoader::load(path, static_cast<int64_t>(rate), audio::ResampleQuality::standard,
                                             audio::AudioChannelSelection::mixAll(), beyond(cap, cut));
    } catch (...) {
      // The loader opens plain audio files only; anything else goes to the track decoder, which
      // meets the same damage again.
      attempt.discard();
    }
  }
  if (!samples) return decodeTrack(path, rate, maxSeconds, cut);
  // Drops the extra sample asked for through beyond(), so the result never exceeds the cap whether
  // or not the caller asked about a cut.
  const bool longer = cutTo(*samples, cap);
  if (cut) *cut = longer;
  // The move is needed: returning the optional's content by name would copy the whole signal.
  return std::move(*samples);
}

std::vector<float> decodeTrack(const std::string& path, double rate, double maxSeconds, bool* cut) {
  using platform::media::MediaFailure;
  using platform::media::MediaFailureKind;
  const int64_t cap = capOf(rate, maxSeconds);
  std::vector<float> samples;
  try {
    samples = platform::media::decodeMonoTrack(path, static_cast<int>(rate), beyond(cap, cut));
  } catch (const MediaFailure& failure) {
    // Kept apart from the unreadable case because the two map to different event codes, "no_audio"
    // and "failed".
    if (failure.kind() == MediaFailureKind::noAudioTrack) throw MediaError::noAudioTrack(path);
    // The decoder's reasons name no file; the log line of the failed request must.
    throw MediaError::unreadable(path + ": " + failure.what());
  } catch (const std::bad_alloc&) {
    throw MediaError::unreadable("read");
  }
  const bool longer = cutTo(samples, cap);
  if (cut) *cut = longer;
  return samples;
}

std::string skippedAudioNote(const std::string& path, const platform::media::SkippedAudio& skipped) {
  std::string note = path + ": " + std::to_string(skipped.damagedPackets) + " damaged packet" +
                     (skipped.damagedPackets == 1 ? "" : "s") + " skipped";
  // Anything less would print as "0.0" with one decimal.
  if (skipped.missingSeconds >= 0.05) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", skipped.missingSeconds);
    note += std::string(", ") + seconds + " s of audio not decoded";
  }
  return note;
}

bool cutTo(std::vector<float>& samples, int64_t cap) {
  // The cap must not be negative: as an unsigned number it would become huge and cut nothing.
  // capOf() keeps to this.
  if (static_cast<uint64_t>(samples.size()) <= static_cast<uint64_t>(cap)) return false;
  samples.resize(static_cast<size_t>(cap));
  return true;
}

// Interpolates linearly between neighbouring samples. From 24000 to 48000 Hz, 3 samples become 6
// at a step of 0.5; the last reads position 2.5, where both neighbours clamp to sample 2, so the
// final value is held. Equal or non-positive rates return the input unchanged.
std::vector<float> resample(const std::vector<float>& samples, int from, int to) {
  const size_t n = samples.size();
  if (from == to || n == 0) return samples;
  if (from <= 0 || to <= 0) return samples;
  const double countReal = std::floor(static_cast<double>(to) * static_cast<double>(n) / static_cast<double>(from));
  // Too little input for even one output sample: 1 sample from 48000 to 16000 Hz rounds down to 0.
  if (!(countReal >= 1)) return {};
  const size_t count = static_cast<size_t>(countReal);
  const double step = static_cast<double>(from) / static_cast<double>(to);
  std::vector<float> out(count);
  for (size_t i = 0; i < count; ++i) {
    const double p = step * static_cast<double>(i);
    const size_t j = static_cast<size_t>(p);
    const float a = samples[std::min(j, n - 1)];
    const float b = samples[std::min(j + 1, n - 1)];
    const float t = static_cast<float>(p - static_cast<double>(j));
    out[i] = a + (b - a) * t;
  }
  return out;
}

// Scales the whole signal by one gain that brings its RMS to the target, unless the peak limit
// allows less.
void evenLevelInPlace(std::vector<float>& samples, float targetRMS) {
  const size_t n = samples.size();
  if (n == 0) return;
  float peak = 0, sum = 0;
  for (float s : samples) {
    peak = std::max(peak, std::fabs(s));
    sum += s * s;
  }
  const float rms = std::sqrt(sum / static_cast<float>(n));
  // Near silence stays as it is; this also avoids dividing by zero and boosting faint noise
  // enormously.
  if (rms < 0.00001f) return;
  float gain = targetRMS / rms;
  // The peak limit wins over the target. With a target of 0.1, an RMS of 0.02 and a peak of 0.3,
  // the gain of 5 would reach 1.5, so it drops to about 3.23.
  if (peak * gain > 0.97f) gain = 0.97f / peak;
  for (float& s : samples) s *= gain;
}

std::vector<float> evenLevel(const std::vector<float>& samples, float targetRMS) {
  std::vector<float> out = samples;
  evenLevelInPlace(out, targetRMS);
  return out;
}

std::optional<std::string> outPathProblem(const std::optional<std::string>& out) {
  if (!out) return "no \"out\"; it takes the absolute path of the file to write";
  // A std::string can carry a NUL, but a C path ends at it and would name another file.
  if (out->find('\0') != std::string::npos) return "\"out\" holds a NUL; it takes an absolute path";
  if (out->empty() || out->front() != '/')
    return "\"out\" is \"" + *out + "\", not an absolute path; it takes one that starts with \"/\"";
  return std::nullopt;
}

bool usableOutPath(const std::optional<std::string>& out) { return !outPathProblem(out); }

// Must be given a current exception. One that does not derive from std::exception passes through
// and is thrown on to the caller.
EngineError writeFailure(const std::string& path, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::files::FileError& e) {
    return MediaError::encode(e.forTarget(path));
  } catch (const std::exception& e) {
    // A media error already has its final form; wrapping it again would change its case and text.
    if (const auto* own = dynamic_cast<const EngineError*>(&e); own != nullptr && own->isMediaFailure()) return *own;
    return MediaError::encode(path + ": " + e.what());
  }
}

// Lets a caller learn of an unwritable path before doing long work, with the error in the form the
// writers use.
void checkOutput(const std::string& path) {
  try {
    platform::files::AtomicFile::tryBegin(path, platform::files::TemporaryName::hiddenUnique);
  } catch (const std::exception&) {
    throw writeFailure(path, std::current_exception());
  }
}

void writeWAV(const std::vector<float>& samples, int rate, const std::string& path) {
  checkLength(samples);
  try {
    // Encoding comes before the file is opened, so a failure here involves no temporary file.
    const std::vector<unsigned char> bytes = audio::WAVWriter::encode(samples, rate);
    platform::files::AtomicFile output(path, platform::files::TemporaryName::hiddenUnique);
    output.write(bytes.data(), bytes.size());
    output.commit();
  } catch (const std::exception&) {
    throw writeFailure(path, std::current_exception());
  }
}

void writeM4A(const std::vector<float>& samples, int rate, const std::string& path) {
  checkLength(samples);
  try {
    platform::files::AtomicFile output(path, platform::files::TemporaryName::hiddenUnique);
    // Encodes straight into the temporary file, which takes the target's name only at the commit
    // below.
    platform::media::writeAac(output.descriptor(), path, samples, rate, 64000);
    output.commit();
  } catch (const std::exception&) {
    throw writeFailure(path, std::current_exception());
  }
}

}  // namespace svaudio
