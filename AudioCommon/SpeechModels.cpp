/*
 * Supplies the default bodies of the model interfaces and the stream that carries generated audio
 * from a producer thread to a reader. generateStream() starts the thread, which runs generate(),
 * yields one chunk and finishes; the reader takes it with next(). Every way out of the thread has
 * to call finish(), or next() would wait forever.
 */
#include "AudioCommon/SpeechModels.h"

#include "AudioCommon/AudioModelError.h"

namespace audio {

AudioModelError StreamingRecognitionError::sampleRateMismatch(int64_t expected, int64_t actual) {
  AudioModelError error(AudioModelError::Case::sampleRateMismatch,
                        "Streaming recognizer expects " + std::to_string(expected) + " Hz audio, received " +
                            std::to_string(actual) + " Hz");
  error.expected_ = expected;
  error.actual_ = actual;
  return error;
}

TranscriptionResult SpeechRecognitionModel::transcribeWithLanguage(const std::vector<float>& audio, int64_t sampleRate,
                                                                   const std::optional<std::string>& language) {
  // The language stays empty instead of echoing the requested one, and confidence 0 is a filler,
  // since transcribe() returns only text.
  return TranscriptionResult{transcribe(audio, sampleRate, language), std::nullopt, 0.0f, std::nullopt};
}

std::shared_ptr<AudioChunkStream> SpeechGenerationModel::generateStream(const std::string& text,
                                                                        const std::optional<std::string>& language) {
  const int64_t rate = sampleRate();
  auto stream = std::make_shared<AudioChunkStream>();
  // Keeps the model alive until the thread ends, even if the caller drops it; throws
  // std::bad_weak_ptr when no shared_ptr holds the model.
  std::shared_ptr<SpeechGenerationModel> self = shared_from_this();
  // The stream joins its producer when dropped, so the raw pointer outlives the thread.
  AudioChunkStream* raw = stream.get();
  stream->attach(std::thread([self, text, language, rate, raw]() {
    if (raw->isCancelled()) {
      raw->finish(std::make_exception_ptr(AudioModelError::cancelled()));
      return;
    }
    std::vector<float> samples;
    try {
      samples = self->generate(text, language);
    } catch (...) {
      // An exception leaving the thread function would terminate the program, so it is carried
      // over to the reader's next().
      raw->finish(std::current_exception());
      return;
    }
    // Cancellation is looked at only before and after generate(), so a running generate() is not
    // cut short and dropping the stream waits for it.
    if (raw->isCancelled()) {
      raw->finish(std::make_exception_ptr(AudioModelError::cancelled()));
      return;
    }
    raw->yield(AudioChunk{std::move(samples), rate, 0, true, std::nullopt, {}});
    raw->finish();
  }));
  return stream;
}

AudioChunkStream::~AudioChunkStream() {
  cancel();
  if (producer_.joinable()) producer_.join();
}

std::optional<AudioChunk> AudioChunkStream::next() {
  std::unique_lock<std::mutex> hold(lock_);
  // Chunks still in the buffer are delivered before the end or the error is reported.
  changed_.wait(hold, [&] { return !buffer_.empty() || finished_; });
  if (!buffer_.empty()) {
    AudioChunk chunk = std::move(buffer_.front());
    buffer_.pop_front();
    return chunk;
  }
  if (error_) {
    std::exception_ptr error = error_;
    // The error is thrown once; later calls return nullopt.
    error_ = nullptr;
    std::rethrow_exception(error);
  }
  return std::nullopt;
}

void AudioChunkStream::cancel() {
  std::lock_guard<std::mutex> hold(lock_);
  // Does not wake a waiting next(); that happens when the producer notices and calls finish().
  cancelled_ = true;
}

bool AudioChunkStream::isCancelled() const {
  std::lock_guard<std::mutex> hold(lock_);
  return cancelled_;
}

void AudioChunkStream::yield(AudioChunk chunk) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (finished_) return;
    buffer_.push_back(std::move(chunk));
  }
  changed_.notify_all();
}

void AudioChunkStream::finish(std::exception_ptr error) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (finished_) return;
    finished_ = true;
    error_ = error;
  }
  changed_.notify_all();
}

// Assigning over a thread that is still joinable terminates the program, so attach at most one
// producer.
void AudioChunkStream::attach(std::thread producer) { producer_ = std::move(producer); }

}  // namespace audio
