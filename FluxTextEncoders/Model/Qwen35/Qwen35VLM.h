#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FluxTextEncoders/Generation/GenerateParameters.h"
#include "FluxTextEncoders/Model/Qwen35/Qwen35Model.h"
#include "FluxTextEncoders/Model/Qwen35/Qwen35VisionEncoder.h"
#include "FluxTextEncoders/Vision/Qwen35ImageProcessor.h"
#include "Platform/Image/RgbImage.h"
#include "Platform/Tokenizers/Tokenizer.h"

namespace fluxtext {

// The Qwen3.5 vision-language model: a chat prompt whose images are runs of image-pad tokens,
// their embeddings replaced by the vision encoder's features, then sampled decoding.
class Qwen35VLM {
 public:
  struct EncodedImage {
    tensor::Array embeddings;  // [1, n, language width]
    int64_t numTokens = 0;
  };

  Qwen35VLM(Qwen35Config config, std::shared_ptr<Qwen35ForConditionalGeneration> languageModel,
            std::shared_ptr<Qwen35VisionEncoder> visionEncoder, Qwen35ImageProcessor imageProcessor,
            std::shared_ptr<const platform::tokenizers::Tokenizer> tokenizer);

  // config.json, the language model, the vision tower's tensors ("vision_tower." or the makers'
  // "model.visual.") and the tokenizer of a folder. Throws Qwen35ModelError::loadError when the
  // tower lacks a tensor, its position table included.
  static std::shared_ptr<Qwen35VLM> load(const std::string& path);

  EncodedImage encodeImage(const platform::RgbImage& image) const;
  std::vector<EncodedImage> encodeImages(const std::vector<platform::RgbImage>& images) const;
  // Token embeddings of ids [1, L] with the images' features at the image-pad positions, in order.
  tensor::Array buildInputEmbeddings(const tensor::Array& inputIds, const std::vector<EncodedImage>& images) const;
  // The chat text: system turn (the default assistant line without one), the image blocks, the
  // prompt, the assistant header and an open or closed thinking block.
  static std::string promptText(const std::vector<int64_t>& imageTokenCounts, const std::string& prompt,
                                const std::optional<std::string>& systemPrompt, bool enableThinking);
  // A JSON object holding "score" is cut out whole; otherwise what follows a thinking block.
  static std::string cleanAnswer(const std::string& text);

  // Streams the text in pieces of 10 tokens to onToken when given (false stops). A seed makes
  // the sampled draws repeatable.
  GenerationResult generateMultiImage(const std::vector<platform::RgbImage>& images, const std::string& prompt,
                                      const std::optional<std::string>& systemPrompt, bool enableThinking,
                                      int64_t maxTokens, float temperature, float topP,
                                      const TokenCallback& onToken = {},
                                      std::optional<uint64_t> seed = std::nullopt) const;
  GenerationResult generate(const std::optional<platform::RgbImage>& image, const std::string& prompt,
                            const std::optional<std::string>& systemPrompt, bool enableThinking, int64_t maxTokens,
                            float temperature, float topP, const TokenCallback& onToken = {}) const;

  const Qwen35Config config;
  const std::shared_ptr<Qwen35ForConditionalGeneration> languageModel;
  const std::shared_ptr<Qwen35VisionEncoder> visionEncoder;
  const Qwen35ImageProcessor imageProcessor;
  const std::shared_ptr<const platform::tokenizers::Tokenizer> tokenizer;
};

}  // namespace fluxtext
