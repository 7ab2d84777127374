#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Media/SkippedAudio.h"
#include "sv-audio/Engine/MediaError.h"

namespace svaudio {

// Mono samples at `rate` from any media file, at most rate x maxSeconds of them: the audio-file
// loader first (all channels averaged, band-limited resampling), the track decoder when the loader
// cannot open the file. Decoding stops at the cap; `cut`, when given, tells whether the file held
// more (one sample past the cap is decoded to know). Throws MediaError.
std::vector<float> decodeMono(const std::string& path, double rate, double maxSeconds, bool* cut = nullptr);

// The first audio track of any media file, mono at `rate`, decoding no further than the cap, with
// `cut` as for decodeMono. Throws MediaError (noAudioTrack for a file without audio).
std::vector<float> decodeTrack(const std::string& path, double rate, double maxSeconds, bool* cut = nullptr);

// What decoding `path` left out, as a request's line on standard error tells it ("/a/d.mp3: 4
// damaged packets skipped, 2.2 s of audio not decoded"). Both decoders above count into the
// thread's open SkippedAudioCount, once for a file the loader gives up on.
std::string skippedAudioNote(const std::string& path, const platform::media::SkippedAudio& skipped);

// Keeps the first `cap` samples; true when there were more.
bool cutTo(std::vector<float>& samples, int64_t cap);

// Linear interpolation to floor(to x n / from) samples; the last sample is repeated past the end.
std::vector<float> resample(const std::vector<float>& samples, int from, int to);

// Scales to the target RMS, but never above a peak of 0.97; silence is returned unchanged.
std::vector<float> evenLevel(const std::vector<float>& samples, float targetRMS);
// The same scaling in place.
void evenLevelInPlace(std::vector<float>& samples, float targetRMS);

// Whether a request's `out` can name the file to write: an absolute path without a NUL. When it
// cannot, the problem says so, naming the value.
std::optional<std::string> outPathProblem(const std::optional<std::string>& out);
bool usableOutPath(const std::optional<std::string>& out);

// The failure of a write to `path` as MediaError::encode, naming the path and the reason rather
// than the temporary beside it; a media case passes as it is.
EngineError writeFailure(const std::string& path, std::exception_ptr error);

// A write to `path` begun and abandoned at once (its temporary made and removed), so that an
// output that cannot be written fails before the work that fills it. Throws MediaError::encode as
// the writers below would.
void checkOutput(const std::string& path);

// 16-bit PCM WAV and AAC (64 kbit/s) writers. Each writes a temporary file beside `path` and
// renames it over the target, so a failed write leaves any earlier file in place; a target that
// is not an ordinary file is refused. Throw MediaError::encode, naming `path` and the reason.
void writeWAV(const std::vector<float>& samples, int rate, const std::string& path);
void writeM4A(const std::vector<float>& samples, int rate, const std::string& path);

}  // namespace svaudio
