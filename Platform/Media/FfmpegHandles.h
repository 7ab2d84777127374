#pragma once
// Owning handles for the FFmpeg objects the media layer creates (internal to Platform/Media).

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <memory>

namespace platform::media::detail {

struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrCloser {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

using InputHandle = std::unique_ptr<AVFormatContext, InputCloser>;
using CodecHandle = std::unique_ptr<AVCodecContext, CodecCloser>;
using PacketHandle = std::unique_ptr<AVPacket, PacketCloser>;
using FrameHandle = std::unique_ptr<AVFrame, FrameCloser>;
using SwrHandle = std::unique_ptr<SwrContext, SwrCloser>;

// A local ordinary file that FFmpeg reads through our own I/O on our own descriptor, so that no
// name is ever taken for an address (http:, tcp:, pipe:) and no demuxer opens further files
// (playlists, references in a container).
class LocalFile {
 public:
  // Refuses anything that is not an ordinary file (a named pipe, a device, a folder) before
  // reading a byte, so that no read can block. Throws MediaFailure(open).
  explicit LocalFile(const std::string& path);
  ~LocalFile();
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  AVIOContext* io() const { return io_; }

 private:
  int descriptor_ = -1;
  AVIOContext* io_ = nullptr;
};

// An opened input with a decoder for its first audio stream.
struct AudioInput {
  std::unique_ptr<LocalFile> file;  // outlives `format`, which reads through it
  InputHandle format;
  CodecHandle codec;
  int stream = -1;
};

// Limits the libraries' own log to errors (once per process).
void quietLibraryLog();

// Audio tracks outside these rates are refused as damaged: a header claiming 1 Hz would turn a
// few kilobytes into hours of resampled audio.
inline constexpr int kLowestSampleRate = 4000;
inline constexpr int kHighestSampleRate = 768000;

// Opens `path` and its first audio stream. Throws MediaFailure (open, notAudioFile when audioOnly
// and a video track exists, noAudioTrack, decode when no decoder opens or the rate is implausible).
AudioInput openAudioInput(const std::string& path, bool audioOnly);

// Pulls decoded frames from an AudioInput. Damaged packets are skipped, as players do; they, a read
// that fails before the end and the audio they cost are counted (SkippedAudio.h).
class FramePump {
 public:
  explicit FramePump(AudioInput& input);
  // The next decoded frame, or nullptr at the end of the stream. The frame stays valid until the
  // next call.
  AVFrame* next();

 private:
  // The length the container gives the stream; 0 when it gives none.
  double announcedSeconds() const;

  AudioInput& input_;
  double decoded_ = 0;  // seconds handed out
  bool damaged_ = false;
  PacketHandle packet_;
  FrameHandle frame_;
  bool drained_ = false;
  bool flushing_ = false;
};

}  // namespace platform::media::detail
