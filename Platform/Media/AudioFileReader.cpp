/*
 * Turns decoded frames of varying size into blocks of planar floats of the size the caller asks
 * for. Opening decodes one frame ahead to settle the rate and channel count, and parks that frame
 * in `pending`. A read hands out parked samples first, then pulls frames from the FramePump and
 * converts them straight into the caller's vectors, parking the tail of a frame that does not fit.
 * Rate and channel count stay fixed after opening.
 */
#include "Platform/Media/AudioFileReader.h"

#include <algorithm>

#include "Platform/Media/FfmpegHandles.h"
#include "Platform/Media/MediaFailure.h"

namespace platform::media {

struct AudioFileReader::State {
  detail::AudioInput input;
  // Keeps a reference to `input`, so it is declared after it and destroyed before it; State lives
  // on the heap, so handing its pointer to the reader leaves that reference valid.
  std::unique_ptr<detail::FramePump> pump;
  double rate = 0;
  int channels = 0;
  // Counted in frames at `rate`; stays 0 when neither the stream nor the container gives a
  // duration.
  int64_t length = 0;
  int64_t position = 0;
  // Decoded frames not yet handed out (planar), from `pendingOffset` on.
  std::vector<std::vector<float>> pending;
  size_t pendingOffset = 0;
  bool ended = false;
};

namespace {

// Converts samples [from, to) of channel `c` of the frame to floats at `dst`, whatever the
// decoder's sample format.
template <typename T, typename Convert>
void convertRun(const uint8_t* base, int stride, int offset, int from, int to, float* dst, Convert convert) {
  const T* p = reinterpret_cast<const T*>(base);
  for (int i = from; i < to; ++i) *dst++ = convert(p[i * stride + offset]);
}

bool convertChannel(const AVFrame* frame, int c, int channels, int from, int to, float* dst) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const bool planar = av_sample_fmt_is_planar(format);
  const uint8_t* base = planar ? frame->extended_data[c] : frame->extended_data[0];
  // Sample i of channel c is p[i] in its own plane, or p[i * channels + c] when interleaved:
  // sample 3 of the second channel in packed stereo is p[7].
  const int stride = planar ? 1 : channels;
  const int offset = planar ? 0 : c;
  // Integer samples are divided by half their range, so unsigned 8-bit 0, 128 and 255 become -1, 0
  // and about 0.992. Floating-point samples pass unclamped and may exceed 1.
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      convertRun<uint8_t>(base, stride, offset, from, to, dst,
                          [](uint8_t v) { return (static_cast<float>(v) - 128.0f) / 128.0f; });
      return true;
    case AV_SAMPLE_FMT_S16:
      convertRun<int16_t>(base, stride, offset, from, to, dst,
                          [](int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); });
      return true;
    case AV_SAMPLE_FMT_S32:
      convertRun<int32_t>(base, stride, offset, from, to, dst,
                          [](int32_t v) { return static_cast<float>(static_cast<double>(v) / 2147483648.0); });
      return true;
    case AV_SAMPLE_FMT_S64:
      convertRun<int64_t>(base, stride, offset, from, to, dst,
                          [](int64_t v) { return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0); });
      return true;
    case AV_SAMPLE_FMT_FLT:
      convertRun<float>(base, stride, offset, from, to, dst, [](float v) { return v; });
      return true;
    case AV_SAMPLE_FMT_DBL:
      convertRun<double>(base, stride, offset, from, to, dst, [](double v) { return static_cast<float>(v); });
      return true;
    default:
      return false;
  }
}

// Appends frames [from, to) of every channel to `out`; channels the frame lacks get zeros.
void appendFrame(const AVFrame* frame, int channels, int from, int to, std::vector<std::vector<float>>& out) {
  const int frameChannels = frame->ch_layout.nb_channels;
  for (int c = 0; c < channels; ++c) {
    auto& dst = out[c];
    const size_t start = dst.size();
    // Every channel grows by the same length, which read relies on when it measures `pending` by
    // channel 0 alone.
    dst.resize(start + static_cast<size_t>(to - from), 0.0f);
    if (c < frameChannels && !convertChannel(frame, c, frameChannels, from, to, dst.data() + start))
      throw MediaFailure(MediaFailureKind::decode, "unsupported sample format");
  }
}

}  // namespace

AudioFileReader::AudioFileReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioFileReader::~AudioFileReader() = default;

std::unique_ptr<AudioFileReader> AudioFileReader::open(const std::string& path, bool audioOnly) {
  auto state = std::make_unique<State>();
  state->input = detail::openAudioInput(path, audioOnly);
  state->pump = std::make_unique<detail::FramePump>(state->input);
  const AVCodecContext* codec = state->input.codec.get();
  state->rate = codec->sample_rate;
  state->channels = codec->ch_layout.nb_channels;
  // Some streams only tell their true rate and layout in the first decoded frame (spectral band
  // replication doubles the rate), so that frame decides and is kept for the first read.
  if (const AVFrame* first = state->pump->next()) {
    if (first->sample_rate > 0) state->rate = first->sample_rate;
    if (first->ch_layout.nb_channels > 0) state->channels = first->ch_layout.nb_channels;
    state->pending.resize(state->channels);
    appendFrame(first, state->channels, 0, first->nb_samples, state->pending);
  } else {
    state->ended = true;
  }
  // Durations are rescaled only after the first frame has settled the rate: 220500 ticks of
  // 1/22050 s at 44100 Hz give 441000 frames. The stream's own duration is preferred over the
  // container's, which counts in AV_TIME_BASE units.
  const int rate = static_cast<int>(state->rate);
  const AVStream* stream = state->input.format->streams[state->input.stream];
  if (stream->duration > 0 && stream->time_base.den > 0)
    state->length = av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate});
  else if (state->input.format->duration > 0)
    state->length = av_rescale(state->input.format->duration, rate, AV_TIME_BASE);
  state->pending.resize(state->channels);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<AudioFileReader>(new AudioFileReader(std::move(state)));
}

double AudioFileReader::sampleRate() const { return state_->rate; }
int AudioFileReader::channels() const { return state_->channels; }
int64_t AudioFileReader::lengthFrames() const { return std::max<int64_t>(state_->length, 0); }
int64_t AudioFileReader::position() const { return state_->position; }

int64_t AudioFileReader::read(int64_t maxFrames, std::vector<std::vector<float>>& out) {
  State& s = *state_;
  out.resize(s.channels);
  int64_t delivered = 0;
  // With maxFrames at 0 or below the loop never runs, so a result of 0 means the end only for a
  // positive request.
  while (delivered < maxFrames) {
    const size_t available = s.pending.empty() || s.pending[0].empty() ? 0 : s.pending[0].size() - s.pendingOffset;
    if (available > 0) {
      const size_t take = static_cast<size_t>(std::min<int64_t>(maxFrames - delivered, available));
      for (int c = 0; c < s.channels; ++c) {
        const auto begin = s.pending[c].begin() + static_cast<std::ptrdiff_t>(s.pendingOffset);
        out[c].insert(out[c].end(), begin, begin + static_cast<std::ptrdiff_t>(take));
      }
      s.pendingOffset += take;
      delivered += static_cast<int64_t>(take);
      continue;
    }
    if (s.ended) break;
    // Clearing and resetting the offset belong together: a stale offset would make the unsigned
    // subtraction above wrap around.
    for (auto& channel : s.pending) channel.clear();
    s.pendingOffset = 0;
    const AVFrame* frame = s.pump->next();
    if (!frame) {
      s.ended = true;
      break;
    }
    // A changed channel count is tolerated: appendFrame fills missing channels with zeros and
    // ignores surplus ones. A new rate is refused because the output is not resampled.
    if (frame->ch_layout.nb_channels <= 0 || frame->sample_rate != static_cast<int>(s.rate))
      throw MediaFailure(MediaFailureKind::decode, "audio format changed inside the stream");
    // Straight into the caller's buffers; only what exceeds maxFrames waits in `pending`.
    const int n = frame->nb_samples;
    // With maxFrames 4000, 3072 delivered and a frame of 1024, 928 samples per channel go out
    // directly and 96 wait for the next read.
    const int direct = static_cast<int>(std::min<int64_t>(n, maxFrames - delivered));
    appendFrame(frame, s.channels, 0, direct, out);
    delivered += direct;
    if (direct < n) appendFrame(frame, s.channels, direct, n, s.pending);
  }
  s.position += delivered;
  return delivered;
}

}  // namespace platform::media
