/*
 * Audio travels here as float vectors with a sample rate beside them, and results come back as
 * plain records. For live recognition, chunks go into a StreamingRecognitionSession, which returns
 * updates; generated speech comes back through an AudioChunkStream. Most operations are pure
 * virtual, but generateStream(), transcribeWithLanguage() and push() have bodies built on the
 * virtual calls beside them, so an implementation gets them for free.
 */
#pragma once
// The contracts every speech model implements and the records passed between models, audio
// sources and the engines.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AudioCommon/AudioModelError.h"

namespace audio {

// ---- Records -------------------------------------------------------------------------------

struct CapturedAudioChunk {
  std::vector<float> samples;
  int64_t sampleRate = 0;
  // Left empty by StreamingRecognitionSession::push(), so a session cannot count on it.
  std::optional<uint64_t> hostTime;
  int64_t frameIndex = 0;
  bool isFinal = false;
  // Compares the samples one by one as floats, so a chunk holding a NaN is not equal even to
  // itself.
  bool operator==(const CapturedAudioChunk&) const = default;
};

struct ModelMemoryStats {
  int64_t weightMemory = 0;
  int64_t activeMemory = 0;
};

struct AudioChunk {
  std::vector<float> samples;
  int64_t sampleRate = 0;
  int64_t frameIndex = 0;
  // The default generateStream() sets this on its only chunk; a reader still learns of the end of
  // the stream from next() returning nullopt.
  bool isFinal = false;
  // This and textTokens are left empty by the default generateStream().
  std::optional<double> elapsedTime;
  std::vector<int32_t> textTokens;
};

struct AlignedWord {
  std::string text;
  float startTime = 0;
  float endTime = 0;
};

struct WordConfidence {
  std::string word;
  float confidence = 0;
  std::optional<double> startTime;
  std::optional<double> endTime;
};

struct TimedWord {
  std::string text;
  double startTime = 0;
  double endTime = 0;
  bool operator==(const TimedWord&) const = default;
};

struct TranscriptionResult {
  std::string text;
  std::optional<std::string> language;
  // The default transcribeWithLanguage() reports 0 here, so 0 may mean "not measured" as well as
  // "no confidence".
  float confidence = 0;
  // Absent means no word details were given, which is distinct from an empty list.
  std::optional<std::vector<WordConfidence>> words;
};

struct StreamingRecognitionUpdate {
  std::string text;
  bool isFinal = false;
  bool endOfUtterance = false;
  int64_t segmentIndex = 0;
  float confidence = 0;
  std::optional<std::string> language;
  std::optional<double> startTime;
  std::optional<double> endTime;
  std::vector<TimedWord> words;
  // Takes in confidence, times and words too, so two updates with the same text can still differ.
  bool operator==(const StreamingRecognitionUpdate&) const = default;
};

// The streaming recogniser's case: an AudioModelError with both rates (expected(), actual()).
struct StreamingRecognitionError {
  // Builds the error and returns it without throwing; the caller decides. The rates go into the
  // message as well as into the error's own fields.
  static AudioModelError sampleRateMismatch(int64_t expected, int64_t actual);
};

struct SpeechSegment {
  float startTime = 0;
  float endTime = 0;
  // Worked out on each call and not clamped: 1.5 to 4.0 gives 2.5, and an end before the start
  // gives a negative value.
  float duration() const { return endTime - startTime; }
};

struct DiarizedSegment {
  float startTime = 0;
  float endTime = 0;
  int64_t speakerId = 0;
  float duration() const { return endTime - startTime; }
};

// ---- Model interfaces ----------------------------------------------------------------------

class ModelMemoryManageable {
 public:
  virtual ~ModelMemoryManageable() = default;
  virtual bool isLoaded() const = 0;
  virtual void unload() = 0;
  virtual int64_t memoryFootprint() const = 0;
};

// Declared early because generateStream() needs only a pointer to it; the class itself comes last.
class AudioChunkStream;

// A source of synthesised speech. The shared_from_this base lets generateStream() hand its thread
// an owning pointer to the model. That thread calls generate(), so an implementation must work
// away from the thread that created it, and two streams opened together may call it at the same
// time.
class SpeechGenerationModel : public std::enable_shared_from_this<SpeechGenerationModel> {
 public:
  virtual ~SpeechGenerationModel() = default;
  virtual int64_t sampleRate() const = 0;
  // The whole utterance as mono samples at sampleRate().
  virtual std::vector<float> generate(const std::string& text, const std::optional<std::string>& language) = 0;
  // Audio arrives through the stream; by default one final chunk holding the whole utterance,
  // produced on a task of its own. The model must be held by a shared_ptr.
  virtual std::shared_ptr<AudioChunkStream> generateStream(const std::string& text,
                                                           const std::optional<std::string>& language);
};

class SpeechRecognitionModel {
 public:
  virtual ~SpeechRecognitionModel() = default;
  virtual int64_t inputSampleRate() const = 0;
  // Never fails: a recogniser reports its own failures and returns text (possibly empty).
  virtual std::string transcribe(const std::vector<float>& audio, int64_t sampleRate,
                                 const std::optional<std::string>& language) = 0;
  // Override this to report a language, confidence or word times; the default only wraps the text
  // from transcribe().
  virtual TranscriptionResult transcribeWithLanguage(const std::vector<float>& audio, int64_t sampleRate,
                                                     const std::optional<std::string>& language);
};

class TokenizerProtocol {
 public:
  virtual ~TokenizerProtocol() = default;
  virtual std::string decode(const std::vector<int64_t>& tokens) const = 0;
  virtual std::vector<int64_t> encode(const std::string& text) const = 0;
};

// Takes audio piece by piece. Each call returns a list, so one chunk may give no update or
// several, and finish() can return updates of its own that the caller must not drop.
class StreamingRecognitionSession {
 public:
  virtual ~StreamingRecognitionSession() = default;
  virtual int64_t sampleRate() const = 0;
  virtual std::vector<StreamingRecognitionUpdate> process(const CapturedAudioChunk& chunk) = 0;
  virtual std::vector<StreamingRecognitionUpdate> finish() = 0;
  // A shortcut for callers without a capture time: it copies the samples into a chunk and goes
  // through the virtual process(), so implementations override only that.
  std::vector<StreamingRecognitionUpdate> push(const std::vector<float>& samples, int64_t sampleRate,
                                               int64_t frameIndex, bool isFinal) {
    return process(CapturedAudioChunk{samples, sampleRate, std::nullopt, frameIndex, isFinal});
  }
};

// Families declared so the interface set is complete; no model here implements them.
class StreamingRecognitionModel {
 public:
  virtual ~StreamingRecognitionModel() = default;
  virtual std::shared_ptr<StreamingRecognitionSession> makeSession(const std::optional<std::string>& language) = 0;
};
class ForcedAlignmentModel {
 public:
  virtual ~ForcedAlignmentModel() = default;
  virtual std::vector<AlignedWord> align(const std::vector<float>& audio, int64_t sampleRate,
                                         const std::string& text) = 0;
};
class SpeechToSpeechModel {
 public:
  virtual ~SpeechToSpeechModel() = default;
  virtual int64_t sampleRate() const = 0;
  virtual std::vector<float> respond(const std::vector<float>& audio, int64_t sampleRate) = 0;
  virtual void reset() = 0;
};
class VoiceActivityDetectionModel {
 public:
  virtual ~VoiceActivityDetectionModel() = default;
  virtual int64_t inputSampleRate() const = 0;
  virtual std::vector<SpeechSegment> detectSpeech(const std::vector<float>& audio, int64_t sampleRate) = 0;
};
// processChunk() is given no sample rate, unlike detectSpeech(), so the implementation cannot
// notice a mismatch; the caller must bring the samples to inputSampleRate() first.
class StreamingVADProvider {
 public:
  virtual ~StreamingVADProvider() = default;
  virtual int64_t inputSampleRate() const = 0;
  virtual int64_t chunkSize() const = 0;
  virtual float processChunk(const std::vector<float>& samples) = 0;
  virtual void resetState() = 0;
};
// Judges from the transcript text alone; no audio is passed in.
class TurnCompletionProvider {
 public:
  virtual ~TurnCompletionProvider() = default;
  virtual float completionProbability(const std::string& transcript) = 0;
};
class SpeakerEmbeddingModel {
 public:
  virtual ~SpeakerEmbeddingModel() = default;
  virtual int64_t inputSampleRate() const = 0;
  virtual int64_t embeddingDimension() const = 0;
  virtual std::vector<float> embed(const std::vector<float>& audio, int64_t sampleRate) = 0;
};
class SpeechEnhancementModel {
 public:
  virtual ~SpeechEnhancementModel() = default;
  virtual int64_t sampleRate() const = 0;
  virtual std::vector<float> enhance(const std::vector<float>& audio, int64_t sampleRate) = 0;
};
class SpeakerDiarizationModel {
 public:
  virtual ~SpeakerDiarizationModel() = default;
  virtual int64_t inputSampleRate() const = 0;
  virtual std::vector<DiarizedSegment> diarize(const std::vector<float>& audio, int64_t sampleRate) = 0;
};
// Being a diarization model too, it can be passed wherever one is expected; speakerId has the type
// of DiarizedSegment::speakerId.
class SpeakerExtractionCapable : public SpeakerDiarizationModel {
 public:
  virtual std::vector<float> extractSpeaker(const std::vector<float>& audio, int64_t sampleRate, int64_t speakerId) = 0;
};

// ---- The provided stream of generated audio --------------------------------------------------

// An unbounded stream of AudioChunk values fed by one producer thread. next() blocks until a chunk
// arrives (returned), the stream ends (nullopt) or it ends with an error (thrown). Dropping the
// stream or calling cancel() asks the producer to stop.
class AudioChunkStream {
 public:
  AudioChunkStream() = default;
  ~AudioChunkStream();
  // The producer thread holds this object's raw address, so it must stay in place. Deleting the
  // copies also leaves it without moves.
  AudioChunkStream(const AudioChunkStream&) = delete;
  AudioChunkStream& operator=(const AudioChunkStream&) = delete;

  // Takes the chunk out of the buffer, so with two readers each chunk reaches just one of them.
  std::optional<AudioChunk> next();
  // Only sets a flag that the producer has to poll with isCancelled(); chunks already buffered can
  // still be read.
  void cancel();
  bool isCancelled() const;

  // Producer side.
  void yield(AudioChunk chunk);
  // The first call decides how the stream ends; later calls, and chunks yielded after it, are
  // ignored.
  void finish(std::exception_ptr error = nullptr);
  void attach(std::thread producer);

 private:
  // Guards buffer_, finished_, cancelled_ and error_, but not producer_. Mutable so that the const
  // isCancelled() can lock it.
  mutable std::mutex lock_;
  // Signalled when a chunk is added or the stream finishes, not on cancel().
  std::condition_variable changed_;
  std::deque<AudioChunk> buffer_;
  bool finished_ = false;
  // The reader's request to stop, kept apart from finished_, which is the producer's word that
  // nothing more will come.
  bool cancelled_ = false;
  std::exception_ptr error_;
  // Joined by the destructor, so the last reference to the stream must not be dropped on this
  // thread, which would then wait for itself.
  std::thread producer_;
};

}  // namespace audio
