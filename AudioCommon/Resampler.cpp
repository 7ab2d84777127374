/*
 * Converts float audio of one or more channels between sample rates with soxr, each channel in its
 * own buffer. The vector forms of process and flush share run, which grows the outputs as needed,
 * while processInto writes to a fixed buffer of the caller's. A failed construction leaves soxr_
 * null and a text in error_, and later conversion calls then report failure, except that process
 * with no input returns true.
 */
#include "AudioCommon/Resampler.h"

#include <soxr.h>

#include <cmath>

namespace audio {

Resampler::Resampler(double from, double to, ResampleQuality quality, unsigned channels) : channels_(channels) {
  // Written as a negated test so that a NaN rate is refused too.
  if (!(from > 0) || !(to > 0) || channels == 0) {
    error_ = "invalid sample rates";
    return;
  }
  ratio_ = to / from;
  soxr_error_t error = nullptr;
  // The _S formats mean split channels: soxr takes an array of pointers, one per channel, which is
  // why run keeps at and dst.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  const soxr_quality_spec_t spec = soxr_quality_spec(quality == ResampleQuality::mastering ? SOXR_VHQ : SOXR_HQ, 0);
  soxr_t soxr = soxr_create(from, to, channels, &error, &io, &spec, nullptr);
  if (!error && soxr) {
    soxr_ = soxr;
    return;
  }
  error_ = error ? error : "cannot create the converter";
  if (soxr) soxr_delete(soxr);
}

double Resampler::delay() const { return soxr_ ? soxr_delay(static_cast<soxr_t>(soxr_)) : 0; }

Resampler::~Resampler() {
  if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
}

// One call feeds `n` samples per channel (none: drain the tail) until they are consumed, or
// until the tail is drained; each round leaves room for all the output the input can give.
bool Resampler::run(const float* const* in, size_t n, std::vector<float>* const* out) {
  if (!soxr_) return false;
  const bool flushing = in == nullptr;
  std::vector<const float*> at(channels_);
  std::vector<float*> dst(channels_);
  size_t consumed = 0;
  for (;;) {
    const size_t room =
        flushing ? 4096 : static_cast<size_t>(std::ceil(static_cast<double>(n - consumed) * ratio_)) + 1024;
    // The first vector's length sets the write position for all channels, so the vectors must come
    // in equally long.
    const size_t start = out[0]->size();
    for (unsigned c = 0; c < channels_; ++c) {
      out[c]->resize(start + room);
      dst[c] = out[c]->data() + start;
      if (!flushing) at[c] = in[c] + consumed;
    }
    size_t used = 0, made = 0;
    const soxr_error_t error = soxr_process(
        static_cast<soxr_t>(soxr_), flushing ? nullptr : static_cast<soxr_in_t>(at.data()), flushing ? 0 : n - consumed,
        flushing ? nullptr : &used, static_cast<soxr_out_t>(dst.data()), room, &made);
    // Cut back to what was made before the error is looked at, so no unused room stays in the
    // output even on failure.
    for (unsigned c = 0; c < channels_; ++c) out[c]->resize(start + made);
    if (error) {
      error_ = error;
      return false;
    }
    if (flushing) {
      if (made == 0) return true;
      continue;
    }
    consumed += used;
    // A round that neither takes nor makes samples would repeat forever, so it ends the loop as
    // well.
    if (consumed >= n || (used == 0 && made == 0)) return true;
  }
}

bool Resampler::process(const float* in, size_t n, std::vector<float>& out) {
  if (channels_ != 1) return false;
  std::vector<float>* outs[] = {&out};
  // An empty block returns early and leaves the converter alone; the tail is drained by flush,
  // which passes null input.
  return n == 0 || run(&in, n, outs);
}

// Returns the samples written, or -1 on failure. Input taken before a failure stays in the
// converter, so the same block cannot simply be sent again.
int64_t Resampler::processInto(const float* in, size_t n, float* out, size_t capacity) {
  if (!soxr_ || channels_ != 1) return -1;
  size_t consumed = 0, written = 0;
  while (consumed < n) {
    const float* at[1] = {in + consumed};
    float* dst[1] = {out + written};
    size_t used = 0, made = 0;
    const soxr_error_t error =
        soxr_process(static_cast<soxr_t>(soxr_), static_cast<soxr_in_t>(at), n - consumed, &used,
                     static_cast<soxr_out_t>(dst), capacity - written, &made);
    if (error) {
      error_ = error;
      return -1;
    }
    consumed += used;
    written += made;
    // A standstill with the buffer full means that capacity was too small for the rest of the
    // input; with room left, what was written is the result.
    if (used == 0 && made == 0) return written == capacity ? -1 : static_cast<int64_t>(written);
  }
  return static_cast<int64_t>(written);
}

bool Resampler::flush(std::vector<float>& out) {
  if (channels_ != 1) return false;
  std::vector<float>* outs[] = {&out};
  return run(nullptr, 0, outs);
}

bool Resampler::process(const float* const* in, size_t n, std::vector<std::vector<float>>& out) {
  // run indexes one vector per channel, so the caller has to size the outer vector beforehand.
  if (out.size() != channels_) return false;
  std::vector<std::vector<float>*> outs;
  for (auto& o : out) outs.push_back(&o);
  return n == 0 || run(in, n, outs.data());
}

bool Resampler::flush(std::vector<std::vector<float>>& out) {
  if (out.size() != channels_) return false;
  std::vector<std::vector<float>*> outs;
  for (auto& o : out) outs.push_back(&o);
  return run(nullptr, 0, outs.data());
}

}  // namespace audio
