#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "AudioCommon/ResampleQuality.h"

namespace audio {

// A band-limited mono sample-rate converter fed block by block; the samples it gives are final
// as soon as they come out, whatever the block sizes.
class MonoResampler {
 public:
  // valid() is false when the converter cannot be made.
  MonoResampler(int64_t from, int64_t to, ResampleQuality quality);
  ~MonoResampler();
  MonoResampler(const MonoResampler&) = delete;
  MonoResampler& operator=(const MonoResampler&) = delete;

  bool valid() const { return soxr_ != nullptr; }
  double ratio() const { return ratio_; }
  // Appends the converted samples of `n` more input samples to `out`; false on a converter error.
  bool process(const float* in, size_t n, std::vector<float>& out);
  // Appends the converter's tail; false on a converter error.
  bool flush(std::vector<float>& out);

 private:
  void* soxr_ = nullptr;
  double ratio_ = 1;
};

}  // namespace audio
