#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioCommon/AudioChannelSelection.h"
#include "AudioCommon/ResampleQuality.h"
#include "AudioCommon/Resampler.h"
#include "AudioCommon/SpeechModels.h"

namespace platform::media {
class AudioFileReader;
}

namespace audio {

class InferenceCancellationToken;

struct AudioFileStreamOptions {
  int64_t targetSampleRate;
  double chunkDuration;
  AudioChannelSelection channelSelection;
  ResampleQuality resampleQuality;
  bool operator==(const AudioFileStreamOptions&) const = default;
};

// Decodes a file a block at a time, mixes the chosen channels to mono, resamples when the file's
// rate differs from the target and hands out chunks with a running frame index and an end flag.
class AudioFileChunkReader {
 public:
  // Checks the options, opens the file and resolves the channels; throws AudioLoadError or the
  // media layer's error.
  AudioFileChunkReader(const std::string& path, const AudioFileStreamOptions& options);
  ~AudioFileChunkReader();

  std::optional<CapturedAudioChunk> readChunk();

  static std::vector<int64_t> resolveChannels(const AudioChannelSelection& selection, int64_t available) {
    return selection.resolve(available);
  }

  uint32_t sourceFramesPerRead() const { return sourceFramesPerRead_; }
  uint32_t targetFramesPerChunk() const { return targetFramesPerChunk_; }
  bool resamples() const { return converter_ != nullptr; }

 private:
  std::optional<std::vector<float>> readMixedSource(int64_t maxFrames);
  std::optional<std::vector<float>> produceSamples();

  std::unique_ptr<platform::media::AudioFileReader> file_;
  int64_t targetRate_ = 0;
  std::vector<int64_t> selectedChannels_;
  uint32_t sourceFramesPerRead_ = 1;
  uint32_t targetFramesPerChunk_ = 1;
  std::unique_ptr<Resampler> converter_;  // absent when no resampling is needed
  std::vector<float> converted_;          // resampled samples not yet handed out
  bool sourceEnded_ = false;
  bool conversionEnded_ = false;
  std::optional<std::vector<float>> pendingSamples_;
  int64_t outputFrameIndex_ = 0;
};

// A file read as a sequence of mono chunks; nothing is opened until iteration begins.
class AudioFileStream {
 public:
  AudioFileStream(std::string path, AudioFileStreamOptions options)
      : path_(std::move(path)), options_(std::move(options)) {}

  class Iterator {
   public:
    // The next chunk, or nullopt at the end. Throws AudioModelError::cancelled() when
    // `cancellation` is cancelled (checked first), then the error that kept the reader from opening
    // (once), then reading errors.
    std::optional<CapturedAudioChunk> next(const InferenceCancellationToken* cancellation = nullptr);

   private:
    friend class AudioFileStream;
    std::shared_ptr<AudioFileChunkReader> reader_;
    std::exception_ptr initializationError_;
  };

  Iterator makeIterator() const;
  const std::string& path() const { return path_; }
  const AudioFileStreamOptions& options() const { return options_; }

 private:
  std::string path_;
  AudioFileStreamOptions options_;
};

}  // namespace audio
