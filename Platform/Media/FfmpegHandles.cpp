#include "Platform/Media/FfmpegHandles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "Platform/Files/FileError.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Logging/DiagnosticWriter.h"
#include "Platform/Media/LibraryLines.h"
#include "Platform/Media/MediaFailure.h"
#include "Platform/Media/SkippedAudio.h"

namespace platform::media {

std::string errorText(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

namespace {

std::atomic<bool> libraryLinesShown{true};

}  // namespace

void showLibraryLines(bool shown) { libraryLinesShown.store(shown); }

namespace detail {

namespace {

// The libraries' lines go out through the one diagnostic writer, which never waits for a reader
// of standard error: a damaged file can make them write a line per packet.
void libraryLine(void* object, int level, const char* format, va_list arguments) {
  if (level > av_log_get_level() || !libraryLinesShown.load(std::memory_order_relaxed)) return;
  thread_local int prefix = 1;  // whether the next piece starts a line
  char line[1024];
  const int size = av_log_format_line2(object, level, format, arguments, line, sizeof line, &prefix);
  if (size > 0)
    logging::DiagnosticWriter::standardError().write(
        std::string_view(line, std::min(static_cast<size_t>(size), sizeof line - 1)));
}

}  // namespace

void quietLibraryLog() {
  // The libraries' own chatter would mix with our log lines; keep only their errors.
  static const bool once = [] {
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_callback(libraryLine);
    return true;
  }();
  (void)once;
}

namespace {

constexpr int kIoBuffer = 1 << 16;

int readFile(void* opaque, uint8_t* buffer, int size) {
  const int descriptor = *static_cast<int*>(opaque);
  for (;;) {
    const ssize_t n = ::read(descriptor, buffer, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t seekFile(void* opaque, int64_t offset, int whence) {
  const int descriptor = *static_cast<int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat info {};
    return ::fstat(descriptor, &info) == 0 ? static_cast<int64_t>(info.st_size) : AVERROR(errno);
  }
  const off_t at = ::lseek(descriptor, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// Demuxers that would open another file or address (a playlist's entries, a reference in a
// container) are refused.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

}  // namespace

LocalFile::LocalFile(const std::string& path) {
  try {
    descriptor_ = files::InputFile(path).release();
  } catch (const files::FileError& e) {
    throw MediaFailure(MediaFailureKind::open,
                       e.kind() == files::FileError::Kind::notOrdinaryFile ? "not an ordinary file" : e.reason());
  }
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  if (buffer != nullptr) io_ = avio_alloc_context(buffer, kIoBuffer, 0, &descriptor_, readFile, nullptr, seekFile);
  if (io_ == nullptr) {
    av_free(buffer);
    ::close(descriptor_);
    throw MediaFailure(MediaFailureKind::open, errorText(AVERROR(ENOMEM)));
  }
}

LocalFile::~LocalFile() {
  if (io_ != nullptr) av_freep(&io_->buffer);
  avio_context_free(&io_);
  ::close(descriptor_);
}

AudioInput openAudioInput(const std::string& path, bool audioOnly) {
  quietLibraryLog();
  AudioInput input;
  input.file = std::make_unique<LocalFile>(path);
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) throw MediaFailure(MediaFailureKind::open, errorText(AVERROR(ENOMEM)));
  raw->pb = input.file->io();
  raw->io_open = refuseNestedOpen;
  // The name only helps the format guess; the bytes come from the descriptor. A failed open
  // frees the context.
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
  if (input.codec->sample_rate < kLowestSampleRate || input.codec->sample_rate > kHighestSampleRate)
    throw MediaFailure(MediaFailureKind::decode,
                       "implausible sample rate of " + std::to_string(input.codec->sample_rate) + " Hz");
  return input;
}

FramePump::FramePump(AudioInput& input) : input_(input), packet_(av_packet_alloc()), frame_(av_frame_alloc()) {
  if (!packet_ || !frame_) throw MediaFailure(MediaFailureKind::decode, errorText(AVERROR(ENOMEM)));
}

AVFrame* FramePump::next() {
  AVCodecContext* codec = input_.codec.get();
  while (!drained_) {
    int rc = avcodec_receive_frame(codec, frame_.get());
    if (rc == 0) {
      if (frame_->sample_rate > 0) decoded_ += static_cast<double>(frame_->nb_samples) / frame_->sample_rate;
      return frame_.get();
    }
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
        if (rc != AVERROR_EOF) {
          damaged_ = true;
          countDamagedPacket();
        }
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
      if (rc == AVERROR_INVALIDDATA) {
        damaged_ = true;
        countDamagedPacket();
      }
      if (rc == 0 || rc == AVERROR_INVALIDDATA) break;
      if (rc == AVERROR(EAGAIN)) break;
      throw MediaFailure(MediaFailureKind::decode, errorText(rc));
    }
  }
  // Packets give no measure of the audio the damage took (the demuxer numbers the frames it finds
  // one after the other): what the container announces beyond what was decoded does.
  if (damaged_) countMissing(std::max(announcedSeconds() - decoded_, 0.0));
  damaged_ = false;
  return nullptr;
}

double FramePump::announcedSeconds() const {
  const AVStream* stream = input_.format->streams[input_.stream];
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
    return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  if (input_.format->duration != AV_NOPTS_VALUE && input_.format->duration > 0)
    return static_cast<double>(input_.format->duration) / AV_TIME_BASE;
  return 0;
}

}  // namespace detail
}  // namespace platform::media
