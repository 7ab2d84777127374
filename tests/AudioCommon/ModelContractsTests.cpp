#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "AudioCommon/AudioLog.h"
#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/InferenceCancellationToken.h"
#include "AudioCommon/SpeechModels.h"
#include "tests/Support/ThrownError.h"

namespace audio {

TEST(AudioModelError, DescriptionsWithAndWithoutUnderlyingErrors) {
  // The optional last argument changes the text in two ways: a load failure appends it in
  // brackets, as in "Download failed (boom)", while a weight failure puts it after a colon.
  const std::pair<AudioModelError, std::string> table[] = {
      {AudioModelError::modelLoadFailed("m", "Download failed"), "Failed to load model 'm': Download failed"},
      {AudioModelError::modelLoadFailed("m", "Download failed", "boom"),
       "Failed to load model 'm': Download failed (boom)"},
      {AudioModelError::weightLoadingFailed("/w"), "Failed to load weights from '/w'"},
      {AudioModelError::weightLoadingFailed("/w", "gone"), "Failed to load weights from '/w': gone"},
      {AudioModelError::inferenceFailed("mel extraction", "Audio is empty"),
       "Inference failed during mel extraction: Audio is empty"},
      {AudioModelError::invalidConfiguration("x", "bad"), "Invalid configuration for 'x': bad"},
      {AudioModelError::voiceNotFound("x", "/v"), "Voice preset 'x' not found at '/v'"},
  };
  for (const auto& [error, text] : table) EXPECT_EQ(error.description(), text);
  const auto mismatch = StreamingRecognitionError::sampleRateMismatch(16000, 44100);
  // The std::string on one side makes this a comparison of characters rather than of pointers.
  EXPECT_EQ(mismatch.what(), std::string("Streaming recognizer expects 16000 Hz audio, received 44100 Hz"));
  EXPECT_EQ(mismatch.kind(), AudioModelError::Case::sampleRateMismatch);
  EXPECT_EQ(mismatch.expected(), 16000);
  EXPECT_EQ(mismatch.actual(), 44100);
  EXPECT_EQ(mismatch, StreamingRecognitionError::sampleRateMismatch(16000, 44100));
  EXPECT_FALSE(mismatch == StreamingRecognitionError::sampleRateMismatch(16000, 48000));
}

TEST(InferenceCancellationToken, MovesOnceToCancelled) {
  InferenceCancellationToken token;
  EXPECT_NO_THROW(token.checkCancellation());
  // Passing true makes the check throw although cancel() has not been called on the token yet.
  EXPECT_EQ(testsupport::thrownKind<AudioModelError>([&] { token.checkCancellation(true); }),
            AudioModelError::Case::cancelled);
  token.cancel();
  // A second cancel() must be harmless and leave the token cancelled.
  token.cancel();
  EXPECT_TRUE(token.isCancelled());
  EXPECT_EQ(testsupport::thrownKind<AudioModelError>([&] { token.checkCancellation(); }),
            AudioModelError::Case::cancelled);
}

TEST(SpeechRecords, EqualityAndDerivedDurations) {
  // The shift is done in int64_t because 1 << 40 overflows a 32-bit int; the value also needs a
  // field wider than 32 bits.
  CapturedAudioChunk a{{0.1f, 0.2f}, 16000, std::nullopt, int64_t{1} << 40, false};
  CapturedAudioChunk b = a;
  EXPECT_EQ(a, b);
  b.hostTime = 5;
  EXPECT_NE(a, b);
  // Duration is end minus start without clamping: 1.5 - 2.0 gives -0.5 for a reversed segment.
  EXPECT_FLOAT_EQ((SpeechSegment{2.0f, 1.5f}.duration()), -0.5f);
  EXPECT_FLOAT_EQ((DiarizedSegment{1.0f, 3.0f, 2}.duration()), 2.0f);
}

namespace {

class EmptyRecogniser : public SpeechRecognitionModel {
 public:
  int64_t inputSampleRate() const override { return 16000; }
  std::string transcribe(const std::vector<float>&, int64_t, const std::optional<std::string>&) override { return ""; }
};

// Generates an empty utterance once `release` is ready.
class GatedGenerator : public SpeechGenerationModel {
 public:
  explicit GatedGenerator(std::shared_future<void> release) : release_(std::move(release)) {}
  int64_t sampleRate() const override { return 24000; }
  std::vector<float> generate(const std::string&, const std::optional<std::string>&) override {
    // wait() does not consume the shared future, so once it is released, later calls pass straight
    // through.
    release_.wait();
    return {};
  }

 private:
  std::shared_future<void> release_;
};

}  // namespace

TEST(SpeechModelDefaults, TranscribeWithLanguageWrapsThePlainTranscript) {
  EmptyRecogniser r;
  const TranscriptionResult result = r.transcribeWithLanguage({0.0f}, 16000, "en");
  EXPECT_EQ(result.text, "");
  // The "en" passed in is not echoed back as a detected language.
  EXPECT_FALSE(result.language.has_value());
  EXPECT_EQ(result.confidence, 0.0f);
  EXPECT_FALSE(result.words.has_value());
}

TEST(SpeechModelDefaults, GenerateStreamDeliversOneFinalChunkOrTheCancellation) {
  std::promise<void> open;
  // Released before the model exists, so generate never blocks in this half of the test.
  open.set_value();
  auto model = std::make_shared<GatedGenerator>(open.get_future().share());
  auto stream = model->generateStream("hi", std::nullopt);
  auto chunk = stream->next();
  // ASSERT stops the test here, since the lines below dereference the optional.
  ASSERT_TRUE(chunk.has_value());
  EXPECT_TRUE(chunk->samples.empty());
  EXPECT_TRUE(chunk->isFinal);
  EXPECT_EQ(chunk->sampleRate, 24000);
  EXPECT_FALSE(stream->next().has_value());

  std::promise<void> held;
  auto slow = std::make_shared<GatedGenerator>(held.get_future().share());
  // This must return while generate is still held; a generateStream that waited for the result
  // would hang here, as held is set further down.
  auto cancelled = slow->generateStream("hi", std::nullopt);
  cancelled->cancel();  // the consumer leaves before generate returns
  // Released after cancel(), so generate cannot finish first and deliver a normal final chunk.
  held.set_value();
  EXPECT_EQ(testsupport::thrownKind<AudioModelError>([&] { cancelled->next(); }), AudioModelError::Case::cancelled);
}

TEST(AudioLog, ChannelsNameTheirSubsystemAndCategory) {
  EXPECT_EQ(AudioLog::download.subsystem(), "com.cantoral");
  EXPECT_EQ(AudioLog::modelLoading.category(), "ModelLoading");
  EXPECT_EQ(AudioLog::inference.category(), "Inference");
  EXPECT_EQ(AudioLog::pipeline.category(), "Pipeline");
  EXPECT_EQ(AudioLog::privateValue("secret"), "<private>");
}

}  // namespace audio
