#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Flux2Core/Configuration/Quantization.h"
#include "Flux2Core/Loading/TrainingTextEncoder.h"

namespace flux2 {

// The FLUX.2 dev conditioning for training: Mistral hidden layers 10, 20 and 30 of a caption,
// fitted to 512 positions ([1, 512, 15360]). The model lives in the process-wide
// FluxTextEncoders object, shared with every other Mistral user; the adapter keeps no state.
class DevTextEncoder : public TrainingTextEncoder {
 public:
  explicit DevTextEncoder(MistralQuantization quantization);

  // The shared object's Mistral model (text-only or vision-language form).
  bool isLoaded() const override;
  // From the folder when given, else the Mistral checkpoint of the same quantization, found on
  // disk or fetched. The shared object's and the downloader's errors pass through unchanged.
  virtual void load(const std::optional<std::filesystem::path>& folder);
  // Flux2Error::modelNotLoaded before loading.
  virtual tensor::Array encode(const std::string& prompt);
  // Also releases a loaded klein encoder (the shared object empties both).
  void unload() override;
  int64_t estimatedMemoryGB() const override { return quantization.estimatedMemoryGB(); }
  int64_t maxSequenceLength() const override { return 512; }
  std::string modelInfo() const;

  void load() override { load(std::nullopt); }
  tensor::Array encodeForTraining(const std::string& prompt) override { return encode(prompt); }

  // Positions 0..length-1 of axis 1, float32 zeros appended after the real ones when shorter.
  static tensor::Array padToMaxLength(const tensor::Array& embeddings, int64_t length);

  const MistralQuantization quantization;
  const int64_t outputDimension = 15360;
};

}  // namespace flux2
