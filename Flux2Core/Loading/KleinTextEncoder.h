#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Flux2Core/Configuration/Quantization.h"
#include "FluxTextEncoders/Configuration/KleinVariant.h"
#include "FluxTextEncoders/Configuration/TextEncoderModelRegistry.h"
#include "Tensor/Array.h"

namespace flux2 {

// The pipeline's handle on the klein text encoder: which Qwen3 checkpoint to load, prompt
// rewriting, and embeddings of the fixed length the transformer takes. The model itself lives in
// the process-wide FluxTextEncoders object, so every adapter of the process sees the one loaded
// klein encoder; the adapter keeps no state of its own.
class KleinTextEncoder {
 public:
  struct Encoded {
    tensor::Array embeddings;  // [1, 512, 7680] for klein 4B, [1, 512, 12288] for klein 9B
    std::string usedPrompt;
  };

  KleinTextEncoder(fluxtext::KleinVariant variant, MistralQuantization quantization);
  virtual ~KleinTextEncoder() = default;

  // True when the shared object holds a klein encoder (of any size).
  virtual bool isLoaded() const;
  // From the folder when given (no download); else a Qwen3 checkpoint already on disk (the 8-bit
  // one of the size, else its 4-bit sibling), else the one the quantization calls for, fetched.
  // The shared object's and the downloader's errors pass through unchanged.
  virtual void load(const std::optional<std::filesystem::path>& folder = std::nullopt);
  // The prompt rewritten by the loaded model; Flux2Error::modelNotLoaded before loading.
  virtual std::string upsamplePrompt(const std::string& prompt);
  virtual Encoded encodeWithPrompt(const std::string& prompt, bool upsample = false);
  virtual tensor::Array encode(const std::string& prompt, bool upsample = false);
  virtual void unload();
  virtual int64_t estimatedMemoryGB() const;
  std::string modelInfo() const;

  // The complete Qwen3 checkpoint on disk for the klein size, preferring the 8-bit one.
  static std::optional<fluxtext::Qwen3Variant> findDownloadedQwen3Variant(fluxtext::KleinVariant variant);
  // "Klein 4B", "Klein 9B".
  static std::string variantDisplayName(fluxtext::KleinVariant variant);

  const fluxtext::KleinVariant variant;
  const MistralQuantization quantization;
  // Polled while a checkpoint is fetched: true stops the fetch (platform::hub::HubError
  // Kind::aborted). The pipeline points it at its cancel flag.
  std::function<bool()> shouldAbort;
  const int64_t maxSequenceLength = 512;
};

}  // namespace flux2
