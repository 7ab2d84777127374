#include "AudioCommon/AudioFileStream.h"

#include <cmath>

#include "AudioCommon/AudioLoadError.h"
#include "AudioCommon/InferenceCancellationToken.h"
#include "Platform/Media/AudioFileReader.h"

namespace audio {
AudioFileChunkReader::AudioFileChunkReader(const std::string& path, const AudioFileStreamOptions& options) {
  if (options.targetSampleRate < 1)
    throw AudioLoadError::invalidStreamConfiguration("Target sample rate must be positive");
  if (!(options.chunkDuration > 0) || !std::isfinite(options.chunkDuration))
    throw AudioLoadError::invalidStreamConfiguration("Chunk duration must be positive and finite");
  file_ = platform::media::AudioFileReader::open(path, true);
  if (file_->channels() == 0) throw AudioLoadError::unsupportedFormat("Audio file has no channels");
  selectedChannels_ = resolveChannels(options.channelSelection, file_->channels());

  const double rate = file_->sampleRate();
  const double sourceFrames = std::round(options.chunkDuration * rate);
  const double targetFrames = std::round(options.chunkDuration * static_cast<double>(options.targetSampleRate));
  if (!(sourceFrames <= 4294967295.0) || !(targetFrames <= 4294967295.0))
    throw AudioLoadError::invalidStreamConfiguration("Chunk duration is too large");
  sourceFramesPerRead_ = static_cast<uint32_t>(std::max(1.0, sourceFrames));
  targetFramesPerChunk_ = static_cast<uint32_t>(std::max(1.0, targetFrames));
  targetRate_ = options.targetSampleRate;

  if (options.targetSampleRate != static_cast<int64_t>(std::llround(rate))) {
    converter_ =
        std::make_unique<Resampler>(rate, static_cast<double>(options.targetSampleRate), options.resampleQuality);
    if (!converter_->valid()) throw AudioLoadError::unsupportedFormat("Cannot create sample-rate converter");
  }
}

AudioFileChunkReader::~AudioFileChunkReader() = default;

std::optional<std::vector<float>> AudioFileChunkReader::readMixedSource(int64_t maxFrames) {
  if (sourceEnded_) return std::nullopt;
  std::vector<std::vector<float>> channels;
  const int64_t got = file_->read(maxFrames, channels);
  if (got == 0) {
    sourceEnded_ = true;
    return std::nullopt;
  }
  if (got < maxFrames) sourceEnded_ = true;
  return combineChannels(channels, selectedChannels_, static_cast<size_t>(got));
}

std::optional<std::vector<float>> AudioFileChunkReader::produceSamples() {
  if (!converter_) return readMixedSource(sourceFramesPerRead_);
  const size_t want = targetFramesPerChunk_;
  // One pass feeds the converter until output comes, the source ends, or it has taken so much
  // input that a working converter must have given some: what a chunk needs and the samples it
  // holds back (known once it has started), a second of input for its filter to fill, and one
  // more read. A converter that gives nothing for three passes in a row is stuck; without the
  // bound it would swallow the rest of the file before anyone heard of it.
  int fruitless = 0;
  while (converted_.size() < want && !conversionEnded_) {
    const double passInput =
        static_cast<double>(sourceFramesPerRead_) + file_->sampleRate() +
        std::ceil((static_cast<double>(want) + converter_->delay()) / converter_->ratio());
    const size_t before = converted_.size();
    double fed = 0;
    while (converted_.size() == before && !conversionEnded_ && fed < passInput) {
      std::optional<std::vector<float>> input;
      if (!sourceEnded_) input = readMixedSource(sourceFramesPerRead_);
      // The block is converted whole; at the end of the source the converter is drained.
      const bool ok =
          input ? converter_->process(input->data(), input->size(), converted_) : converter_->flush(converted_);
      if (!ok) throw AudioLoadError::conversionFailed(converter_->error());
      if (!input) conversionEnded_ = true;
      if (input) fed += static_cast<double>(input->size());
    }
    if (converted_.size() > before) {
      fruitless = 0;
    } else if (!conversionEnded_ && ++fruitless == 3) {
      throw AudioLoadError::conversionFailed("Sample-rate converter made no progress");
    }
  }
  if (converted_.empty()) return std::nullopt;
  const size_t take = std::min(want, converted_.size());
  std::vector<float> block(converted_.begin(), converted_.begin() + static_cast<std::ptrdiff_t>(take));
  converted_.erase(converted_.begin(), converted_.begin() + static_cast<std::ptrdiff_t>(take));
  return block;
}

std::optional<CapturedAudioChunk> AudioFileChunkReader::readChunk() {
  if (!pendingSamples_) pendingSamples_ = produceSamples();
  if (!pendingSamples_) return std::nullopt;
  std::vector<float> current = *pendingSamples_;
  pendingSamples_ = produceSamples();  // on an error the pending block stays as it was
  const int64_t frameIndex = outputFrameIndex_;
  outputFrameIndex_ += static_cast<int64_t>(current.size());
  const bool isFinal = !pendingSamples_.has_value();
  return CapturedAudioChunk{std::move(current), targetRate_, std::nullopt, frameIndex, isFinal};
}

AudioFileStream::Iterator AudioFileStream::makeIterator() const {
  Iterator it;
  try {
    it.reader_ = std::make_shared<AudioFileChunkReader>(path_, options_);
  } catch (...) {
    it.initializationError_ = std::current_exception();
  }
  return it;
}

std::optional<CapturedAudioChunk> AudioFileStream::Iterator::next(const InferenceCancellationToken* cancellation) {
  if (cancellation && cancellation->isCancelled()) throw AudioModelError::cancelled();
  if (initializationError_) {
    std::exception_ptr error = initializationError_;
    initializationError_ = nullptr;
    std::rethrow_exception(error);
  }
  if (!reader_) return std::nullopt;
  return reader_->readChunk();
}

}  // namespace audio
