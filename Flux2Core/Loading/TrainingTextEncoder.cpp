/*
 * Adapts a shared KleinTextEncoder to the TrainingTextEncoder interface by forwarding each call,
 * with klein() as the way to get at the otherwise file-local class.
 */
#include "Flux2Core/Loading/TrainingTextEncoder.h"

#include "Flux2Core/Loading/KleinTextEncoder.h"

namespace flux2 {

namespace {

class KleinTrainingTextEncoder : public TrainingTextEncoder {
 public:
  // The pointer must not be null, since the methods dereference it unchecked. Ownership is shared,
  // so load() and unload() change the state that other holders of the encoder see too.
  explicit KleinTrainingTextEncoder(std::shared_ptr<KleinTextEncoder> encoder) : encoder_(std::move(encoder)) {}
  bool isLoaded() const override { return encoder_->isLoaded(); }
  int64_t maxSequenceLength() const override { return encoder_->maxSequenceLength; }
  int64_t estimatedMemoryGB() const override { return encoder_->estimatedMemoryGB(); }
  void load() override { encoder_->load(std::nullopt); }
  tensor::Array encodeForTraining(const std::string& prompt) override {
    return encoder_->encodeWithPrompt(prompt, false).embeddings;
  }
  void unload() override { encoder_->unload(); }

 private:
  std::shared_ptr<KleinTextEncoder> encoder_;
};

}  // namespace

std::unique_ptr<TrainingTextEncoder> TrainingTextEncoder::klein(std::shared_ptr<KleinTextEncoder> encoder) {
  return std::make_unique<KleinTrainingTextEncoder>(std::move(encoder));
}

}  // namespace flux2
