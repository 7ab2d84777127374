#pragma once

#include <functional>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Flux2Core/Configuration/Quantization.h"
#include "Platform/Image/RgbImage.h"
#include "Tensor/Array.h"

namespace flux2 {

// The pipeline's handle on the FLUX.2 dev text encoder, Mistral Small 3.2 in the process-wide
// FluxTextEncoders object: loading, prompt rewriting, the dev conditioning (512 tokens of 15360
// values), and reference images described by the vision-language form of the same Mistral model
// (FluxTextEncoders::analyzeImage, loaded when needed) and folded into the prompt. The adapter
// keeps no state of its own.
class Flux2TextEncoder {
 public:
  struct Encoded {
    tensor::Array embeddings;  // [1, 512, 15360]
    std::string usedPrompt;
  };

  explicit Flux2TextEncoder(MistralQuantization quantization);
  virtual ~Flux2TextEncoder() = default;

  virtual bool isLoaded() const;
  // From the folder when given, else the checkpoint of the quantization (found or fetched).
  virtual void load(const std::optional<std::filesystem::path>& folder = std::nullopt);
  // Flux2Error::modelNotLoaded before loading.
  virtual std::string upsamplePrompt(const std::string& prompt);
  // Each image described by the Mistral vision-language model (the adapter's checkpoint, loaded
  // when absent), the descriptions put before the request, and the whole rewritten. No images:
  // upsamplePrompt.
  virtual std::string upsamplePromptWithImages(const std::string& prompt,
                                               const std::vector<platform::RgbImage>& images);
  // The image files interpreted with the editing instruction, then turned into one generation
  // prompt; empty without paths, else one text. Without the vision-language model loaded, the
  // text model is unloaded first and the 8-bit vision-language checkpoint loaded (found or
  // fetched) whatever the adapter's quantization.
  virtual std::vector<std::string> describeImagePathsForPrompt(const std::vector<std::string>& paths,
                                                               const std::optional<std::string>& context);
  // One interpretation per image, in order.
  virtual std::vector<std::string> describeImagesForPrompt(const std::vector<platform::RgbImage>& images,
                                                           const std::optional<std::string>& context);
  virtual tensor::Array encode(const std::string& prompt, bool upsample = false);
  virtual Encoded encodeWithPrompt(const std::string& prompt, bool upsample = false);
  virtual void unload();
  virtual int64_t estimatedMemoryGB() const { return quantization.estimatedMemoryGB(); }
  // [prompts, 512, 15360]; Flux2Error::invalidConfiguration "Empty prompt list" for none.
  tensor::Array encodeBatch(const std::vector<std::string>& prompts, bool upsample = false);
  std::string modelInfo() const;

  // What the text model rewrites after file interpretations: "Based on the image analysis: …" or
  // the numbered analyses, then the request (the context, or "Generate an image").
  static std::string interpretationRequest(const std::vector<std::string>& answers,
                                           const std::optional<std::string>& context);

  const MistralQuantization quantization;
  // Polled while a checkpoint is fetched: true stops the fetch (platform::hub::HubError
  // Kind::aborted). The pipeline points it at its cancel flag.
  std::function<bool()> shouldAbort;
  const int64_t maxSequenceLength = 512;

 private:
  std::string rewrite(const std::string& text, int64_t maxTokens, float temperature, float topP);
};

}  // namespace flux2
