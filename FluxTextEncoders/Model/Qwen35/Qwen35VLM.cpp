/*
 * Answers a chat prompt about zero or more images with a vision encoder followed by sampled
 * decoding. Images become features, the feature counts decide how many pad tokens the prompt text
 * holds, and after tokenizing the features take the place of the pads' embeddings. Only the first
 * model call of a run reads those embeddings; later calls pass ids and rely on the per-layer
 * cache. Loading fills both networks from one folder and throws if the vision tower is left with a
 * gap. The parts are const members, and the state of a run lives in locals.
 */
#include "FluxTextEncoders/Model/Qwen35/Qwen35VLM.h"

#include <chrono>

#include "FluxTextEncoders/Generation/GenerationLoop.h"
#include "FluxTextEncoders/Model/CheckpointLoading.h"
#include "FluxTextEncoders/Model/Qwen35/Qwen35ModelError.h"
#include "FluxTextEncoders/Model/VisionLanguageLayout.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"
#include "FluxTextEncoders/Utils/TextRemoval.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace fluxtext {

using tensor::Array;

// The processor's patch and merge sizes must agree with the encoder's, which load ensures by
// taking both from one vision configuration.
Qwen35VLM::Qwen35VLM(Qwen35Config c, std::shared_ptr<Qwen35ForConditionalGeneration> lm,
                     std::shared_ptr<Qwen35VisionEncoder> vision, Qwen35ImageProcessor processor,
                     std::shared_ptr<const platform::tokenizers::Tokenizer> t)
    : config(std::move(c)),
      languageModel(std::move(lm)),
      visionEncoder(std::move(vision)),
      imageProcessor(processor),
      tokenizer(std::move(t)) {}

std::shared_ptr<Qwen35VLM> Qwen35VLM::load(const std::string& path) {
  const Qwen35Config config = Qwen35Config::load(path + "/config.json");
  FluxDebug::log("Loading Qwen3.5 language model...");
  auto languageModel = Qwen35ForConditionalGeneration::load(path);
  FluxDebug::log("Loading Qwen3.5 vision encoder...");
  auto vision = std::make_shared<Qwen35VisionEncoder>(config.visionConfig);

  tensor::nn::Parameters weights;
  // The weight files are read a second time here: the language model has taken its own tensors,
  // and this pass keeps the vision ones.
  for (auto& [stored, array] : CheckpointLoading::readTensors(CheckpointLoading::weightFiles(path))) {
    const auto key = VisionLanguageLayout::classify(stored);
    if (key.part == VisionLanguageLayout::Part::vision)
      weights[key.path] = VisionLanguageLayout::qwen35VisionTensor(key, array);
  }
  // An encoder left on its start values describes every image as plausible nonsense.
  FluxDebug::log("Applying " + std::to_string(weights.size()) + " vision weights...");
  // The position table is set by hand because the encoder holds it as a plain array and not as a
  // registered child. Either spelling of its key is accepted.
  auto table = weights.find("pos_embed");
  if (table == weights.end()) table = weights.find("pos_embed.weight");
  if (table == weights.end())
    throw Qwen35ModelError::loadError("no tensor filled \"vision_tower.pos_embed\", the vision tower's position table");
  vision->posEmbedStorage = tensor::astype(table->second, tensor::float32);
  vision->posEmbedStorage.eval();
  // Both keys leave the map before applyWeights, since the encoder registers no parameter under
  // these names.
  weights.erase(table);
  weights.erase("class_token");
  // The check has to be built before the weights are applied and asked afterwards, so that it can
  // tell which parameters were filled.
  const tensor::nn::FillCheck fill(*vision);
  CheckpointLoading::applyWeights(*vision, weights, "[Qwen3.5] Vision weight loading warning: ");
  if (const auto failure = fill.failure(*vision, {}, "vision_tower.")) throw Qwen35ModelError::loadError(*failure);
  FluxDebug::log("Loading tokenizer...");
  auto tokenizer = platform::tokenizers::Tokenizer::fromFolder(path, true);
  Qwen35ImageProcessor processor(config.visionConfig.patchSize, config.visionConfig.spatialMergeSize, 256, 1280,
                                 1003520);
  FluxDebug::log("Qwen3.5 VLM loaded successfully");
  return std::make_shared<Qwen35VLM>(config, languageModel, vision, processor, tokenizer);
}

// The token count is the length of the merged feature sequence, so the prompt gets exactly one pad
// per feature. Evaluating here finishes the vision pass before text generation begins.
Qwen35VLM::EncodedImage Qwen35VLM::encodeImage(const platform::RgbImage& image) const {
  Array features = (*visionEncoder)(imageProcessor.preprocess(image));
  features.eval();
  return {features, features.shape(1)};
}

// Images run one at a time, so their sizes may differ. Their order must match the image blocks of
// the prompt, because the features are later consumed in sequence.
std::vector<Qwen35VLM::EncodedImage> Qwen35VLM::encodeImages(const std::vector<platform::RgbImage>& images) const {
  std::vector<EncodedImage> out;
  for (const auto& image : images) out.push_back(encodeImage(image));
  return out;
}

// Cuts the text embeddings at each pad and joins the pieces again with one feature per pad, so the
// length stays L. For ids [a, pad, pad, b] and two features the pieces are text 0 to 1, feature 0,
// feature 1 and text 3 to 4. The ids must be a batch of one.
Array Qwen35VLM::buildInputEmbeddings(const Array& inputIds, const std::vector<EncodedImage>& images) const {
  const Array text = (*languageModel->model->embed_tokens)(inputIds);
  if (images.empty()) return text;
  std::vector<Array> features;
  // The cast to the text's type keeps the joined sequence in the precision of the embedding table.
  for (const auto& image : images) features.push_back(tensor::astype(image.embeddings, text.dtype()));
  const Array all = tensor::concatenate(features, 1);
  const int64_t T = all.shape(1), L = text.shape(1);
  const auto ids = tensor::astype(tensor::reshape(inputIds, {-1}), tensor::int32).toVector<int32_t>();
  std::vector<Array> pieces;
  int64_t i = 0, c = 0;
  for (int64_t j = 0; j < L; ++j) {
    // Once the T features are used up, further pads keep their ordinary token embedding.
    if (ids[size_t(j)] != config.imageTokenId || i >= T) continue;
    // c is the start of the text not yet copied; the test avoids an empty slice between
    // neighbouring pads.
    if (j > c) pieces.push_back(tensor::sliceAxis(text, 1, c, j));
    pieces.push_back(tensor::sliceAxis(all, 1, i, i + 1));
    ++i;
    c = j + 1;
  }
  if (c < L) pieces.push_back(tensor::sliceAxis(text, 1, c, L));
  return tensor::concatenate(pieces, 1);
}

// Each count writes that many pads between one start and one end marker: {2, 1} gives a block of
// two pads, then a block of one, both ahead of the prompt. An empty list gives a text-only turn.
std::string Qwen35VLM::promptText(const std::vector<int64_t>& counts, const std::string& prompt,
                                  const std::optional<std::string>& systemPrompt, bool enableThinking) {
  std::string text =
      "<|im_start|>system\n" + systemPrompt.value_or("You are a helpful assistant.") + "<|im_end|>\n<|im_start|>user\n";
  for (int64_t n : counts) {
    text += "<|vision_start|>";
    for (int64_t k = 0; k < n; ++k) text += "<|image_pad|>";
    text += "<|vision_end|>";
  }
  text += prompt + "<|im_end|>\n<|im_start|>assistant\n";
  // The closed, empty block makes the model begin with the answer itself. The open one leaves the
  // model to write the closing tag, which cleanAnswer looks for.
  return text + (enableThinking ? "<think>\n" : "<think>\n\n</think>\n\n");
}

std::string Qwen35VLM::cleanAnswer(const std::string& text) {
  std::string answer = text;
  // Searching from the end passes over an object drafted earlier in the reasoning: for "{x} then
  // {"score": 3} done" the cut is {"score": 3}.
  const size_t open = text.rfind('{'), close = text.rfind('}');
  if (open != std::string::npos && close != std::string::npos && open < close &&
      text.substr(open, close - open + 1).find("score") != std::string::npos) {
    answer = text.substr(open, close - open + 1);
  } else if (const size_t end = text.find("</think>"); end != std::string::npos) {
    // 8 is the length of "</think>".
    answer = text.substr(end + 8);
  }
  return platform::text::trimmedWhiteSpace(removingAll(answer, "<|im_end|>"));
}

GenerationResult Qwen35VLM::generateMultiImage(const std::vector<platform::RgbImage>& images, const std::string& prompt,
                                               const std::optional<std::string>& systemPrompt, bool enableThinking,
                                               int64_t maxTokens, float temperature, float topP,
                                               const TokenCallback& onToken, std::optional<uint64_t> seed) const {
  const auto start = std::chrono::steady_clock::now();
  const auto encoded = encodeImages(images);
  std::vector<int64_t> counts;
  for (const auto& e : encoded) counts.push_back(e.numTokens);
  const std::string text = promptText(counts, prompt, systemPrompt, enableThinking);

  // The loop's caches are the model's own per-layer entries; the first call is the prefill,
  // which reads the spliced embeddings instead of the ids.
  auto cache = std::make_shared<std::vector<Qwen35LayerCache>>();
  auto prefilled = std::make_shared<bool>(false);
  // The loop gets an empty cache list, as the real state sits in the captured cache. Making the
  // caches also resets the prefill flag, so the two stay in step.
  const GenerationLoop::Model stepper{
      [this, cache, prefilled] {
        *cache = languageModel->createCache();
        *prefilled = false;
        return std::vector<tensor::nn::KVCache>();
      },
      [this, cache, prefilled, &encoded](const Array& ids, std::vector<tensor::nn::KVCache>*) {
        if (*prefilled) return languageModel->nextTokenLogits(ids, cache.get());
        *prefilled = true;
        // Features are spliced in on this call alone, so its ids must contain the image pads. The
        // reference to encoded holds because the loop finishes within this method.
        return languageModel->nextTokenLogits(ids, cache.get(), buildInputEmbeddings(ids, encoded));
      }};
  const int32_t eos = int32_t(config.textConfig.eosTokenId);
  const GenerationLoop::Prompt loopPrompt{
      [&] { return tokenizer->encode(text, false); }, [eos](int32_t id) { return id == eos; },
      [this](const std::vector<int32_t>& ids) { return tokenizer->decode(ids); }, 20, false};
  GenerateParameters parameters{maxTokens, temperature, topP, 1.1f, 20, seed};
  GenerationResult result = GenerationLoop::run(stepper, loopPrompt, parameters, onToken);
  cache->clear();
  result.text = cleanAnswer(result.text);
  // The time counts from before the images were encoded.
  result.totalTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The rate is taken over the whole time, image encoding included: 50 tokens in 2 seconds give
  // 25.
  result.tokensPerSecond = result.totalTime > 0 ? double(result.generatedTokens) / result.totalTime : 0.0;
  return result;
}

// Without an image the list is empty and the prefill uses plain text embeddings. No seed is passed
// on.
GenerationResult Qwen35VLM::generate(const std::optional<platform::RgbImage>& image, const std::string& prompt,
                                     const std::optional<std::string>& systemPrompt, bool enableThinking,
                                     int64_t maxTokens, float temperature, float topP,
                                     const TokenCallback& onToken) const {
  std::vector<platform::RgbImage> images;
  if (image) images.push_back(*image);
  return generateMultiImage(images, prompt, systemPrompt, enableThinking, maxTokens, temperature, topP, onToken);
}

}  // namespace fluxtext
