/*
 * Decodes a file's first audio stream into one mono vector by pulling frames from a FramePump and
 * passing each through a libswresample converter. The converter is built from the first frame and
 * replaced when the channel count, rate or sample format changes. Decoding stops at the end of the
 * stream or at the sample cap.
 */
#include "Platform/Media/TrackDecoder.h"

#include <algorithm>

#include "Platform/Media/FfmpegHandles.h"
#include "Platform/Media/MediaFailure.h"

namespace platform::media {
namespace {

// A converter from the frame's format to mono float at `rate`, with every channel weighted alike.
detail::SwrHandle makeConverter(const AVFrame* frame, int rate) {
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  // Files that name no channel order get the usual order for their count.
  AVChannelLayout source{};
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&source, frame->ch_layout.nb_channels);
  else
    av_channel_layout_copy(&source, &frame->ch_layout);
  SwrContext* raw = nullptr;
  int rc = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, rate, &source,
                               static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&source);
  // Owns the context before `rc` is checked, so each throw below frees it.
  detail::SwrHandle swr(raw);
  if (rc < 0) throw MediaFailure(MediaFailureKind::decode, errorText(rc));
  const int channels = frame->ch_layout.nb_channels;
  // One row of weights for the single output channel: 0.5 each for stereo, 1/6 each for six
  // channels. It has to be set before swr_init to replace the default mix.
  std::vector<double> matrix(channels, 1.0 / channels);
  if ((rc = swr_set_matrix(raw, matrix.data(), channels)) < 0)
    throw MediaFailure(MediaFailureKind::decode, errorText(rc));
  if ((rc = swr_init(raw)) < 0) throw MediaFailure(MediaFailureKind::decode, errorText(rc));
  return swr;
}

// Runs the converter on `frame` (nullptr drains it) and appends to `out`, never past `cap`.
void convert(SwrContext* swr, const AVFrame* frame, std::vector<float>& out, int64_t cap) {
  const int inSamples = frame ? frame->nb_samples : 0;
  // An upper bound that includes samples the resampler still holds, so `out` is grown to it and
  // then cut back to what was made.
  const int room = swr_get_out_samples(swr, inSamples);
  if (room <= 0) return;
  const size_t start = out.size();
  out.resize(start + room);
  uint8_t* dst = reinterpret_cast<uint8_t*>(out.data() + start);
  const int made =
      swr_convert(swr, &dst, room, frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr, inSamples);
  if (made < 0) throw MediaFailure(MediaFailureKind::decode, errorText(made));
  // With 900 samples present, 200 made and a cap of 1000, the size becomes 1000.
  out.resize(std::min<int64_t>(start + made, std::max<int64_t>(cap, 0)));
}

}  // namespace

std::vector<float> decodeMonoTrack(const std::string& path, int rate, int64_t maxSamples) {
  if (rate <= 0) throw MediaFailure(MediaFailureKind::decode, "invalid sample rate");
  detail::AudioInput input = detail::openAudioInput(path, false);
  detail::FramePump pump(input);
  std::vector<float> out;
  // Checked after opening, so an unreadable file still throws when no samples are wanted.
  if (maxSamples <= 0) return out;
  detail::SwrHandle swr;
  int layoutChannels = 0, layoutRate = 0, layoutFormat = -1;
  while (static_cast<int64_t>(out.size()) < maxSamples) {
    const AVFrame* frame = pump.next();
    if (!frame) {
      if (swr) convert(swr.get(), nullptr, out, maxSamples);
      break;
    }
    if (!swr || frame->ch_layout.nb_channels != layoutChannels || frame->sample_rate != layoutRate ||
        frame->format != layoutFormat) {
      // The old converter may still hold delayed samples, which must come out before the new
      // format's audio or they would be lost.
      if (swr) convert(swr.get(), nullptr, out, maxSamples);
      swr = makeConverter(frame, rate);
      layoutChannels = frame->ch_layout.nb_channels;
      layoutRate = frame->sample_rate;
      layoutFormat = frame->format;
    }
    convert(swr.get(), frame, out, maxSamples);
  }
  return out;
}

}  // namespace platform::media
