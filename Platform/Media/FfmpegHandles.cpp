#include "Platform/Media/FfmpegHandles.h"

#include "Platform/Media/MediaFailure.h"

namespace platform::media {

std::string errorText(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

namespace detail {

void quietLibraryLog() {
  // The libraries' own chatter would mix with our log lines; keep only their errors.
  static const bool once = [] {
    av_log_set_level(AV_LOG_ERROR);
    return true;
  }();
  (void)once;
}

AudioInput openAudioInput(const std::string& path, bool audioOnly) {
  quietLibraryLog();
  AudioInput input;
  AVFormatContext* raw = nullptr;
  if (int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); rc < 0)
    throw MediaFailure(MediaFailureKind::open, errorText(rc));
  input.format.reset(raw);
  if (int rc = avformat_find_stream_info(raw, nullptr); rc < 0)
    throw MediaFailure(MediaFailureKind::open, errorText(rc));

  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    const AVStream* s = raw->streams[i];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && input.stream < 0) input.stream = static_cast<int>(i);
    if (audioOnly && s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC))
      throw MediaFailure(MediaFailureKind::notAudioFile, "file holds a video track");
  }
  if (input.stream < 0) throw MediaFailure(MediaFailureKind::noAudioTrack, "no audio track");

  const AVCodecParameters* par = raw->streams[input.stream]->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (!decoder) throw MediaFailure(MediaFailureKind::decode, "no decoder for the audio track");
  input.codec.reset(avcodec_alloc_context3(decoder));
  if (!input.codec) throw MediaFailure(MediaFailureKind::decode, errorText(AVERROR(ENOMEM)));
  if (int rc = avcodec_parameters_to_context(input.codec.get(), par); rc < 0)
    throw MediaFailure(MediaFailureKind::decode, errorText(rc));
  input.codec->pkt_timebase = raw->streams[input.stream]->time_base;
  if (int rc = avcodec_open2(input.codec.get(), decoder, nullptr); rc < 0)
    throw MediaFailure(MediaFailureKind::decode, errorText(rc));
  if (input.codec->sample_rate <= 0 || input.codec->ch_layout.nb_channels <= 0)
    throw MediaFailure(MediaFailureKind::decode, "audio track without rate or channels");
  return input;
}

FramePump::FramePump(AudioInput& input) : input_(input), packet_(av_packet_alloc()), frame_(av_frame_alloc()) {
  if (!packet_ || !frame_) throw MediaFailure(MediaFailureKind::decode, errorText(AVERROR(ENOMEM)));
}

AVFrame* FramePump::next() {
  AVCodecContext* codec = input_.codec.get();
  while (!drained_) {
    int rc = avcodec_receive_frame(codec, frame_.get());
    if (rc == 0) return frame_.get();
    if (rc == AVERROR_EOF) {
      drained_ = true;
      break;
    }
    if (rc != AVERROR(EAGAIN)) throw MediaFailure(MediaFailureKind::decode, errorText(rc));
    if (flushing_) {
      drained_ = true;
      break;
    }
    // The decoder wants input: feed it the next packet of our stream.
    for (;;) {
      rc = av_read_frame(input_.format.get(), packet_.get());
      if (rc < 0) {
        // End of file, or a read error on a truncated file: decode what came before.
        avcodec_send_packet(codec, nullptr);
        flushing_ = true;
        break;
      }
      if (packet_->stream_index != input_.stream) {
        av_packet_unref(packet_.get());
        continue;
      }
      rc = avcodec_send_packet(codec, packet_.get());
      av_packet_unref(packet_.get());
      // A damaged packet is skipped; the stream goes on with the next one.
      if (rc == 0 || rc == AVERROR_INVALIDDATA) break;
      if (rc == AVERROR(EAGAIN)) break;
      throw MediaFailure(MediaFailureKind::decode, errorText(rc));
    }
  }
  return nullptr;
}

}  // namespace detail
}  // namespace platform::media
