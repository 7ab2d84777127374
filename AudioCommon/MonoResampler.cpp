/*
 * Converts a mono float stream between two sample rates with soxr, one converter per object.
 * process feeds blocks and appends whatever comes out, which can lag the input because the filter
 * holds samples back; flush then drains that remainder. Both hand the converter straight to soxr,
 * so valid() has to be true first.
 */
#include "AudioCommon/MonoResampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace audio {

MonoResampler::MonoResampler(int64_t from, int64_t to, ResampleQuality quality) {
  if (from <= 0 || to <= 0) return;
  ratio_ = static_cast<double>(to) / static_cast<double>(from);
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t spec = soxr_quality_spec(quality == ResampleQuality::mastering ? SOXR_VHQ : SOXR_HQ, 0);
  soxr_t soxr = soxr_create(static_cast<double>(from), static_cast<double>(to), 1, &error, &io, &spec, nullptr);
  if (!error)
    soxr_ = soxr;
  else if (soxr)
    soxr_delete(soxr);
}

MonoResampler::~MonoResampler() {
  if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
}

bool MonoResampler::process(const float* in, size_t n, std::vector<float>& out) {
  size_t consumed = 0;
  while (consumed < n) {
    // The remaining input's share plus 1024 spare for samples held back earlier: 480 samples from
    // 48000 to 24000 get 240 + 1024 = 1264 places.
    const size_t room = static_cast<size_t>(std::ceil(static_cast<double>(n - consumed) * ratio_)) + 1024;
    const size_t start = out.size();
    out.resize(start + room);
    size_t used = 0, made = 0;
    const soxr_error_t error =
        soxr_process(static_cast<soxr_t>(soxr_), in + consumed, n - consumed, &used, out.data() + start, room, &made);
    out.resize(start + made);
    if (error) return false;
    consumed += used;
    if (used == 0 && made == 0) break;
  }
  return true;
}

bool MonoResampler::flush(std::vector<float>& out) {
  for (;;) {
    const size_t start = out.size();
    out.resize(start + 4096);
    size_t made = 0;
    // Null input tells soxr that the stream has ended; the loop goes on until a round makes
    // nothing.
    const soxr_error_t error =
        soxr_process(static_cast<soxr_t>(soxr_), nullptr, 0, nullptr, out.data() + start, 4096, &made);
    out.resize(start + made);
    if (error) return false;
    if (made == 0) return true;
  }
}

}  // namespace audio
