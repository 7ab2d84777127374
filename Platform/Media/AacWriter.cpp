#include "Platform/Media/AacWriter.h"

#include <algorithm>
#include <cstring>

#include "Platform/Media/FfmpegHandles.h"
#include "Platform/Media/MediaFailure.h"

namespace platform::media {
namespace {

struct OutputCloser {
  void operator()(AVFormatContext* c) const {
    if (c->pb && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};

void check(int rc) {
  if (rc < 0) throw MediaFailure(MediaFailureKind::encode, errorText(rc));
}

// Sends one frame (nullptr flushes) and writes every packet the encoder gives back.
void encode(AVCodecContext* codec, AVFormatContext* out, AVStream* stream, const AVFrame* frame, AVPacket* packet) {
  check(avcodec_send_frame(codec, frame));
  for (;;) {
    int rc = avcodec_receive_packet(codec, packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    check(rc);
    av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
    packet->stream_index = stream->index;
    check(av_interleaved_write_frame(out, packet));
  }
}

}  // namespace

void writeAac(const std::string& path, const std::string& nameForFormat, const std::vector<float>& samples, int rate,
              int bitRate) {
  detail::quietLibraryLog();
  const AVOutputFormat* format = av_guess_format(nullptr, nameForFormat.c_str(), nullptr);
  if (!format || avformat_query_codec(format, AV_CODEC_ID_AAC, FF_COMPLIANCE_NORMAL) != 1)
    format = av_guess_format("ipod", nullptr, nullptr);
  AVFormatContext* raw = nullptr;
  check(avformat_alloc_output_context2(&raw, format, nullptr, path.c_str()));
  std::unique_ptr<AVFormatContext, OutputCloser> out(raw);

  const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!encoder) throw MediaFailure(MediaFailureKind::encode, "no AAC encoder");
  detail::CodecHandle codec(avcodec_alloc_context3(encoder));
  if (!codec) check(AVERROR(ENOMEM));
  codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
  codec->sample_rate = rate;
  codec->bit_rate = bitRate;
  codec->time_base = AVRational{1, rate};
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  check(av_channel_layout_copy(&codec->ch_layout, &mono));
  if (out->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(avcodec_open2(codec.get(), encoder, nullptr));

  AVStream* stream = avformat_new_stream(out.get(), nullptr);
  if (!stream) check(AVERROR(ENOMEM));
  stream->time_base = codec->time_base;
  check(avcodec_parameters_from_context(stream->codecpar, codec.get()));

  if (!(out->oformat->flags & AVFMT_NOFILE)) check(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE));
  check(avformat_write_header(out.get(), nullptr));

  detail::FrameHandle frame(av_frame_alloc());
  detail::PacketHandle packet(av_packet_alloc());
  if (!frame || !packet) check(AVERROR(ENOMEM));
  const int frameSize = codec->frame_size > 0 ? codec->frame_size : 1024;
  int64_t pts = 0;
  for (size_t at = 0; at < samples.size(); at += static_cast<size_t>(frameSize)) {
    const int n = static_cast<int>(std::min<size_t>(frameSize, samples.size() - at));
    av_frame_unref(frame.get());
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = rate;
    frame->nb_samples = n;
    check(av_channel_layout_copy(&frame->ch_layout, &mono));
    check(av_frame_get_buffer(frame.get(), 0));
    std::memcpy(frame->data[0], samples.data() + at, sizeof(float) * static_cast<size_t>(n));
    frame->pts = pts;
    pts += n;
    encode(codec.get(), out.get(), stream, frame.get(), packet.get());
  }
  encode(codec.get(), out.get(), stream, nullptr, packet.get());
  check(av_write_trailer(out.get()));
  if (out->pb) {
    avio_flush(out->pb);
    if (out->pb->error < 0) check(out->pb->error);
    check(avio_closep(&out->pb));
  }
}

}  // namespace platform::media
