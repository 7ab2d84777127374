#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "AudioCommon/ResampleQuality.h"

namespace audio {

// The speech library's one band-limited sample-rate converter, over libsoxr, fed block by block.
// The samples it gives are final as soon as they come out, whatever the block sizes, so a whole
// signal fed at once and the same signal fed in pieces convert alike. Several channels are held
// apart (one buffer per channel) and converted in step.
class Resampler {
 public:
  // valid() is false when the converter cannot be made (a rate that is not positive, among others).
  Resampler(double from, double to, ResampleQuality quality, unsigned channels = 1);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  bool valid() const { return soxr_ != nullptr; }
  double ratio() const { return ratio_; }
  // How many output samples the converter holds back before its first ones come out.
  double delay() const;
  // The converter's message for the last failure.
  const std::string& error() const { return error_; }

  // Appends the converted samples of `n` more input samples to `out`; false on a converter error.
  bool process(const float* in, size_t n, std::vector<float>& out);
  // Appends the converter's tail; false on a converter error.
  bool flush(std::vector<float>& out);
  // Mono, for real-time callbacks: converts `n` samples into `out`, which has room for
  // `capacity`, allocating nothing. The number written, or -1 on a converter error or when the
  // room does not take all the output.
  int64_t processInto(const float* in, size_t n, float* out, size_t capacity);

  // The same for several channels: in[c] holds `n` samples of channel c, out has one buffer per channel.
  bool process(const float* const* in, size_t n, std::vector<std::vector<float>>& out);
  bool flush(std::vector<std::vector<float>>& out);

 private:
  bool run(const float* const* in, size_t n, std::vector<float>* const* out);

  void* soxr_ = nullptr;
  double ratio_ = 1;
  unsigned channels_ = 1;
  std::string error_;
};

}  // namespace audio
