/*
 * Encodes mono float samples to AAC with FFmpeg and writes them in a container to a file
 * descriptor. The constructor chooses the container from a name, opens the encoder and writes the
 * header; append cuts the samples into frames and keeps the remainder in pending; finish encodes
 * that remainder, drains the encoder and writes the trailer. Frames pass through encodeSamples and
 * encode to the muxer, whose bytes reach the descriptor through writeFile and seekFile. The calls
 * must come in that order.
 */
#include "Platform/Media/AacWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "Platform/Media/FfmpegHandles.h"
#include "Platform/Media/MediaFailure.h"

namespace platform::media {
namespace {

constexpr int kIoBuffer = 1 << 16;

// Leaves the context's pb alone; State::io owns that.
struct OutputCloser {
  void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};

// Frees the buffer through the context, since FFmpeg may have replaced the one first given to it,
// and avio_context_free does not free it.
struct IoCloser {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

void check(int rc) {
  if (rc < 0) throw MediaFailure(MediaFailureKind::encode, errorText(rc));
}

// FFmpeg 5 declares the buffer of a write callback without const.
int writeFile(void* opaque, uint8_t* buffer, int size) {
  const int descriptor = *static_cast<int*>(opaque);
  int done = 0;
  // A write may take only part of the bytes, so the loop goes on from done. A result of zero is
  // reported as EIO, as retrying it could loop forever.
  while (done < size) {
    const ssize_t n = ::write(descriptor, buffer + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
    done += static_cast<int>(n);
  }
  return size;
}

int64_t seekFile(void* opaque, int64_t offset, int whence) {
  const int descriptor = *static_cast<int*>(opaque);
  // A question about the file's size, not a move; lseek has no such mode, so it is answered as
  // unsupported.
  if (whence & AVSEEK_SIZE) return AVERROR(ENOSYS);
  const off_t at = ::lseek(descriptor, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

}  // namespace

// Members are destroyed in reverse order, so out goes before the io it points to. The I/O
// callbacks hold the address of descriptor, so a State must not move once io exists.
struct AacEncoder::State {
  int descriptor = -1;
  int rate = 0;
  std::unique_ptr<AVIOContext, IoCloser> io;
  std::unique_ptr<AVFormatContext, OutputCloser> out;
  detail::CodecHandle codec;
  AVStream* stream = nullptr;
  detail::FrameHandle frame;
  detail::PacketHandle packet;
  int frameSize = 1024;
  std::vector<float> pending;  // less than one frame, waiting for more
  int64_t pts = 0;
  bool finished = false;

  // Sends one frame (nullptr flushes) and writes every packet the encoder gives back.
  void encode(const AVFrame* input) {
    check(avcodec_send_frame(codec.get(), input));
    for (;;) {
      const int rc = avcodec_receive_packet(codec.get(), packet.get());
      // Both are normal ends: EAGAIN means the encoder wants more input, EOF that it is drained
      // after the flush.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      check(rc);
      // The muxer may have chosen another time base when the header was written. 1024 ticks of
      // 1/48000 become 21 in a base of 1/1000.
      av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      check(av_interleaved_write_frame(out.get(), packet.get()));
    }
  }

  void encodeSamples(const float* samples, int n) {
    // The frame is reused: this drops its last buffer, to which the encoder may still hold a
    // reference, and a new one is taken below.
    av_frame_unref(frame.get());
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = rate;
    frame->nb_samples = n;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    check(av_channel_layout_copy(&frame->ch_layout, &mono));
    check(av_frame_get_buffer(frame.get(), 0));
    std::memcpy(frame->data[0], samples, sizeof(float) * static_cast<size_t>(n));
    // Counted in samples, as the time base is 1/rate: full frames of 1024 start at 0, 1024, 2048.
    frame->pts = pts;
    pts += n;
    encode(frame.get());
  }
};

const char* aacContainer(const std::string& nameForFormat) {
  // The containers that hold AAC audio, by the extensions players know them by. Any other
  // extension (.mp3, .ogg, .wav, a playlist) would get a file its name misdescribes.
  struct Container {
    const char* extension;
    const char* muxer;
  };
  static constexpr Container kContainers[] = {
      {"m4a", "ipod"}, {"m4b", "ipod"}, {"mp4", "mp4"},   {"mov", "mov"},      {"3gp", "3gp"},
      {"3g2", "3g2"},  {"aac", "adts"}, {"adts", "adts"}, {"mka", "matroska"}, {"mkv", "matroska"},
  };
  // Only the last path component counts, so a dot in a folder's name is no extension. A name such
  // as ".m4a" has none either.
  const size_t slash = nameForFormat.rfind('/');
  const std::string name = nameForFormat.substr(slash == std::string::npos ? 0 : slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "ipod";  // no extension: MPEG-4 audio
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const Container& c : kContainers)
    if (extension == c.extension) return c.muxer;
  throw MediaFailure(MediaFailureKind::encode, "the extension ." + name.substr(dot + 1) +
                                                   " names no container for AAC audio (use .m4a, .mp4, .aac or .mka)");
}

AacEncoder::AacEncoder(int descriptor, const std::string& nameForFormat, int rate, int bitRate)
    : state_(std::make_unique<State>()) {
  detail::quietLibraryLog();
  State& s = *state_;
  s.descriptor = descriptor;
  s.rate = rate;
  const AVOutputFormat* format = av_guess_format(aacContainer(nameForFormat), nullptr, nullptr);
  if (!format) throw MediaFailure(MediaFailureKind::encode, "no muxer for " + nameForFormat);
  AVFormatContext* raw = nullptr;
  check(avformat_alloc_output_context2(&raw, format, nullptr, nullptr));
  s.out.reset(raw);

  const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!encoder) throw MediaFailure(MediaFailureKind::encode, "no AAC encoder");
  s.codec.reset(avcodec_alloc_context3(encoder));
  if (!s.codec) check(AVERROR(ENOMEM));
  s.codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
  s.codec->sample_rate = rate;
  s.codec->bit_rate = bitRate;
  s.codec->time_base = AVRational{1, rate};
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  check(av_channel_layout_copy(&s.codec->ch_layout, &mono));
  // Such containers keep the codec's setup data in their header. The flag has to be set before
  // avcodec_open2 to take effect.
  if (s.out->oformat->flags & AVFMT_GLOBALHEADER) s.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(avcodec_open2(s.codec.get(), encoder, nullptr));
  if (s.codec->frame_size > 0) s.frameSize = s.codec->frame_size;

  s.stream = avformat_new_stream(s.out.get(), nullptr);
  if (!s.stream) check(AVERROR(ENOMEM));
  s.stream->time_base = s.codec->time_base;
  check(avcodec_parameters_from_context(s.stream->codecpar, s.codec.get()));

  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  if (buffer != nullptr)
    s.io.reset(avio_alloc_context(buffer, kIoBuffer, 1, &s.descriptor, nullptr, writeFile, seekFile));
  // On failure no context has taken the buffer, so it is freed here; av_free accepts null.
  if (!s.io) {
    av_free(buffer);
    check(AVERROR(ENOMEM));
  }
  // Must be in place before the header is written, which already goes through it.
  s.out->pb = s.io.get();
  s.out->flags |= AVFMT_FLAG_CUSTOM_IO;
  check(avformat_write_header(s.out.get(), nullptr));

  s.frame.reset(av_frame_alloc());
  s.packet.reset(av_packet_alloc());
  if (!s.frame || !s.packet) check(AVERROR(ENOMEM));
}

// Defaulted here, where State is complete. It writes nothing: without finish, the pending samples
// and the trailer are missing from the output.
AacEncoder::~AacEncoder() = default;

void AacEncoder::append(const float* samples, size_t count) {
  State& s = *state_;
  if (s.finished) throw MediaFailure(MediaFailureKind::encode, "encoder already finished");
  const size_t frame = static_cast<size_t>(s.frameSize);
  // The remainder of the last call is filled up first to keep the samples in order. With frames of
  // 1024, 1000 pending and 3000 new samples, 24 complete a frame, two more are encoded straight
  // from the caller's memory and 928 wait.
  if (!s.pending.empty()) {
    const size_t take = std::min(count, frame - s.pending.size());
    s.pending.insert(s.pending.end(), samples, samples + take);
    samples += take;
    count -= take;
    if (s.pending.size() < frame) return;
    s.encodeSamples(s.pending.data(), s.frameSize);
    s.pending.clear();
  }
  for (; count >= frame; samples += frame, count -= frame) s.encodeSamples(samples, s.frameSize);
  s.pending.assign(samples, samples + count);
}

void AacEncoder::finish() {
  State& s = *state_;
  if (s.finished) return;
  // Set before the work, so a second call does nothing even if this one throws.
  s.finished = true;
  // Only the last frame may be short, which is why append holds a remainder back until now.
  if (!s.pending.empty()) s.encodeSamples(s.pending.data(), static_cast<int>(s.pending.size()));
  s.encode(nullptr);
  check(av_write_trailer(s.out.get()));
  avio_flush(s.io.get());
  // Bytes still buffered may fail only at the flush, which returns nothing; the context keeps the
  // error.
  if (s.io->error < 0) check(s.io->error);
}

void writeAac(int descriptor, const std::string& nameForFormat, const std::vector<float>& samples, int rate,
              int bitRate) {
  AacEncoder encoder(descriptor, nameForFormat, rate, bitRate);
  encoder.append(samples.data(), samples.size());
  encoder.finish();
}

}  // namespace platform::media
