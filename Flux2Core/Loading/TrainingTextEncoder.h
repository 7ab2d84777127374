#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Tensor/Array.h"

namespace flux2 {

class KleinTextEncoder;

// How the training stack encodes captions, whatever the base model: load with default choices,
// then one caption at a time, never rewritten.
class TrainingTextEncoder {
 public:
  virtual ~TrainingTextEncoder() = default;
  virtual bool isLoaded() const = 0;
  virtual int64_t maxSequenceLength() const = 0;
  virtual int64_t estimatedMemoryGB() const = 0;
  virtual void load() = 0;
  virtual tensor::Array encodeForTraining(const std::string& prompt) = 0;
  virtual void unload() = 0;

  // The klein adapter behind this interface: its default load, and its embeddings without upsampling.
  static std::unique_ptr<TrainingTextEncoder> klein(std::shared_ptr<KleinTextEncoder> encoder);
};

}  // namespace flux2
