// The image routes of the front object: the Mistral vision-language model's analysis and
// image-conditioned embeddings, and the Qwen3.5 description, comparison and free generation.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "FluxTextEncoders/Embeddings/KleinConfig.h"
#include "FluxTextEncoders/FluxTextEncoders.h"
#include "FluxTextEncoders/Generation/TokenSampler.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"
#include "FluxTextEncoders/Utils/TextRemoval.h"
#include "FluxTextEncoders/VLM/VLMDebug.h"
#include "FluxTextEncoders/Vision/ImageResampling.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/Transforms.h"

namespace fluxtext {

using tensor::Array;

// One string joined from adjacent literals; the embedded \n marks are its only line breaks.
// describeImageForFlux passes it as the system prompt, so any change of wording changes what the
// model is told. As a static std::string it is built during start-up, so initialisers of statics
// in other source files must not read it.
const std::string FluxTextEncoders::fluxImageDescriptionSystemPrompt =
    "You are an expert image analyst for FLUX.2 by Black Forest Labs. Describe the provided image so that FLUX.2 can "
    "recreate it faithfully. You MUST describe both WHAT is depicted AND HOW it looks.\n\nSCENE (what is "
    "depicted):\n1. "
    "Action and narrative: what is happening, what are people/characters doing, interactions\n2. People/characters: "
    "number, identity, gender, age, pose, expression, clothing, position relative to each other\n3. Objects: what "
    "objects are present, their state, spatial relationships\n4. Setting: location, indoor/outdoor, time of day, "
    "environment details\n\nSTYLE (how it looks):\n5. Art style: photographic, illustrated, 3D render, vector art, "
    "sketch, painting, etc.\n6. Composition: framing, perspective, camera angle, depth of field\n7. Colors and "
    "lighting: palette, contrast, light direction, shadows, color temperature\n8. Textures and materials: surfaces, "
    "fabrics, skin quality, line work\n9. Text in image: reproduce ALL visible text in quotation marks\n\nWrite a "
    "single flowing paragraph, scene first then style. Be concrete and specific.\nOutput only the description, nothing "
    "else.";

// compareImagesForFlux hands the answer to this prompt directly to ImageComparisonParser::parse,
// so the JSON keys asked for here and the parser must change together. The text also fixes the
// image order: Image 1 is the reference and Image 2 the generated one, which is the order the
// caller puts them in its vector.
const std::string FluxTextEncoders::fluxImageComparisonSystemPrompt =
    "You compare two images for FLUX.2 LoRA training evaluation. Image 1 is the REFERENCE (target). Image 2 is the "
    "GENERATED image (baseline without LoRA).\n\nScore each criterion from 0 to 100. Be STRICT and PRECISE \u2014 "
    "small differences matter for LoRA training decisions.\n\nSCENE score (content fidelity, 0-100):\n- 90-100: "
    "Identical subjects, poses, expressions, interactions, spatial layout\n- 70-89: Same subjects and general "
    "arrangement, minor differences in poses or details\n- 50-69: Similar concept but different number of subjects, "
    "different poses, or missing key elements\n- 30-49: Same general theme but substantially different composition "
    "and subjects\n- 0-29: Completely different scene\n\nSTYLE score (visual fidelity, 0-100):\n- 90-100: Identical "
    "art style, line work, color palette, lighting, textures\n- 70-89: Same general style category but noticeable "
    "differences in execution (e.g., both vector art but different line weights)\n- 50-69: Similar style family but "
    "clearly different execution (e.g., flat vector vs 3D-shaded vector)\n- 30-49: Different style categories (e.g., "
    "hand-drawn sketch vs digital illustration)\n- 0-29: Completely different visual style (e.g., photograph vs "
    "cartoon)\n\nRespond ONLY with this exact JSON format, no other text:\n{\"scene_score\": N, \"scene_reason\": "
    "\"brief explanation\", \"style_score\": N, \"style_reason\": \"brief explanation\"}";

namespace {

constexpr size_t qwen35CacheLimit = 536870912;  // 512 MiB
// Token ids that bracket the instruction in both Mistral image routes. They are pushed as raw ids,
// not encoded from text.
constexpr int32_t instructionStart = 3, instructionEnd = 4;

// Only the presence of VLM_DEBUG counts, so VLM_DEBUG=0 turns the output on as well. The
// environment is read again at each call.
bool routeDebug() { return std::getenv("VLM_DEBUG") != nullptr; }

// Has its own switch, VLMDebug::active(), so callers use it without testing routeDebug() first.
void memoryLine(const std::string& label) {
  if (VLMDebug::active()) VLMDebug::memory("[VLM-INF] ", label);
}

// Formats the half-open range from..to: ids {5, 6, 7} with 0 and 2 give "[5, 6]", and from equal
// to to gives "[]". The caller must keep to within ids.size(), as the indexing is unchecked.
std::string idList(const std::vector<int32_t>& ids, size_t from, size_t to) {
  std::string s = "[";
  for (size_t i = from; i < to; ++i) s += (i > from ? ", " : "") + std::to_string(ids[i]);
  return s + "]";
}

// Takes the first list by value and returns the extended copy, so the caller's list changes only
// when the result is assigned back.
std::vector<int32_t> append(std::vector<int32_t> ids, const std::vector<int32_t>& more) {
  ids.insert(ids.end(), more.begin(), more.end());
  return ids;
}

// The failure text is a prefix that the path is glued to, so it must end with its own separator,
// as in "Failed to load image: ".
platform::RgbImage readQwen35Image(const std::string& path, const std::string& failure) {
  if (auto image = ImageResampling::readFile(path)) return *image;
  throw FluxEncoderError::invalidInput(failure + path);
}

}  // namespace

// The generator and extractor are built over the language model inside the vision-language model,
// so text and image routes share one set of weights. That is why model must be assigned before
// those two are made, and why isModelLoaded() is also true after this call.
void FluxTextEncoders::loadVLMModel(const std::string& path) {
  if (routeDebug()) VLMDebug::line("[Core] Loading VLM from " + path);
  tokenizer = TekkenTokenizer::fromPretrained(path);
  vlmModel = MistralVLM::load(path);
  imageProcessor = std::make_shared<ImageProcessor>(ImageProcessorConfig::pixtral());
  model = vlmModel->language_model;
  generator = std::make_shared<MistralGenerator>(model, tokenizer);
  extractor = std::make_shared<EmbeddingExtractor>(model, tokenizer);
  if (routeDebug()) VLMDebug::line("[Core] VLM loading complete!");
}

// The download finishes before the path overload starts, so a failed fetch leaves the current
// Mistral set as it was.
void FluxTextEncoders::loadVLMModel(ModelVariant variant, const std::optional<std::string>& hfToken,
                                    const TextEncoderModelDownloader::Progress& progress) {
  loadVLMModel(TextEncoderModelDownloader(hfToken).download(variant, progress).string());
}

void FluxTextEncoders::loadQwen35VLM(const std::string& path) {
  FluxDebug::log("[Qwen3.5] Loading VLM from " + path + "...");
  // Loading into a local first is what keeps the slot unchanged when load throws. On a reload the
  // old model stays alive until the move below, so memory must hold both for a while.
  auto loaded = Qwen35VLM::load(path);
  tensor::memory::setCacheLimit(qwen35CacheLimit);
  qwen35VLM = std::move(loaded);
  FluxDebug::log("[Qwen3.5] VLM loaded successfully");
}

void FluxTextEncoders::unloadQwen35VLM() {
  // Drops only this object's reference: a pointer obtained from qwen35VLMForEvaluation() keeps the
  // model alive. The reset comes before the cache is cleared so that buffers freed with the model
  // can be released too.
  qwen35VLM.reset();
  clearBufferCache();
  FluxDebug::log("Qwen3.5 VLM unloaded");
}

// Builds one token sequence with a run of image placeholders, runs it once together with the
// pixels to fill the cache, then samples one token at a time until the end token or maxTokens. The
// cache is local to the call, so nothing carries over from one question to the next.
GenerationResult FluxTextEncoders::analyzeImage(const platform::RgbImage& image, const std::string& prompt,
                                                const std::optional<std::string>& systemPrompt,
                                                const GenerateParameters& parameters, const TokenCallback& onToken) {
  if (!isVLMLoaded()) throw FluxEncoderError::vlmNotLoaded();
  const bool debug = routeDebug();
  // The prompt is the user's own text: its size is enough to follow the route.
  if (debug) {
    VLMDebug::line("[Analyze] Starting with a prompt of " + std::to_string(prompt.size()) + " bytes");
    if (systemPrompt) VLMDebug::line("[Analyze] System prompt: " + std::to_string(systemPrompt->size()) + " bytes");
  }
  memoryLine("START inference");
  const Array pixels = imageProcessor->preprocess(image, imageProcessor->config.imageSize);
  memoryLine("After image preprocess");
  const auto encoded = vlmModel->encodeImage(pixels, true);
  if (debug)
    VLMDebug::line("[Analyze] Image encoded: " + std::to_string(encoded.patchesH) + "x" +
                   std::to_string(encoded.patchesW) + " patches");
  memoryLine("After image encode (vision tower)");
  // Counted from the preprocessed pixels, not the original image, because preprocessing may change
  // the size. The number of placeholders inserted below has to agree with the features the model
  // makes from these same pixels.
  const int64_t imageTokens = vlmModel->getNumImageTokens(pixels.shape(1), pixels.shape(2));

  // Order of the sequence: begin token, 3, optional system text with a blank line, image
  // placeholders, prompt, 4. With no system prompt, 12 image tokens and a prompt that encodes to 5
  // tokens, the length is 2 + 12 + 5 + 1 = 20.
  std::vector<int32_t> ids{tokenizer->bosToken(), instructionStart};
  if (systemPrompt) ids = append(ids, tokenizer->encode(*systemPrompt + "\n\n", false));
  ids.insert(ids.end(), size_t(imageTokens), int32_t(vlmModel->config.imageTokenIndex));
  ids = append(ids, tokenizer->encode("\n" + prompt + " ", false));
  ids.push_back(instructionEnd);
  if (debug) {
    VLMDebug::line("[Analyze] Input tokens: " + std::to_string(ids.size()) + " total (" + std::to_string(imageTokens) +
                   " image tokens)");
    VLMDebug::line("[Analyze] First 10 tokens: " + idList(ids, 0, std::min<size_t>(10, ids.size())));
    // The min keeps the unsigned subtraction from wrapping on short input: 7 ids give a start of 7
    // - 7 = 0, where 7 - 10 would be a huge index.
    VLMDebug::line("[Analyze] Last 10 tokens: " +
                   idList(ids, ids.size() - std::min<size_t>(10, ids.size()), ids.size()));
  }

  // A given seed makes the sampled answer repeatable.
  if (parameters.seed) tensor::random::seed(*parameters.seed);
  // The caller's parameters are const, so the clamp works on a copy. A negative temperature such
  // as -1 becomes 0.
  GenerateParameters sampling = parameters;
  sampling.temperature = std::max(0.0f, sampling.temperature);
  const Array input = Array::fromVector(ids, {1, int64_t(ids.size())}, tensor::int32);
  auto cache = vlmModel->createCache();
  memoryLine("After KV cache creation");
  const auto start = std::chrono::steady_clock::now();
  // The only pass that sees the pixels. It stores the whole prompt, image included, in the cache,
  // which lets each later step send a single token.
  Array logits = (*vlmModel)(input, pixels, &cache);
  memoryLine("After first forward pass (prefill)");
  // Keeps the scores of the last position alone, since these predict the next token. For a prompt
  // of 20 tokens the slice is 19 to 20 on axis 1, then flattened to one dimension.
  Array last = tensor::reshape(tensor::sliceAxis(logits, 1, logits.shape(1) - 1, logits.shape(1)), {-1});
  if (debug) VLMDebug::line("[Debug] Logits shape: " + VLMDebug::shape(logits));

  std::vector<int32_t> generated;
  // A negative limit becomes 0; the loop is then skipped and the answer has no generated tokens.
  const int64_t maxTokens = std::max<int64_t>(parameters.maxTokens, 0);
  for (int64_t i = 0; i < maxTokens; ++i) {
    // Only tokens generated so far are passed as history, so the prompt's own tokens are not in
    // the list given for the repetition context.
    const Array next = TokenSampler::pick(last, sampling, generated, parameters.repetitionContextSize);
    tensor::eval({next});
    const int32_t token = next.item<int32_t>();
    // The end token is tested before the push, so it is in neither the text nor the token count.
    if (token == tokenizer->eosToken()) break;
    generated.push_back(token);
    const Array step = Array::fromVector(std::vector<int32_t>{token}, {1, 1}, tensor::int32);
    // Calls the language model directly, since the image is already in the cache. The same cache
    // must be used throughout, as the step holds just the newest token.
    last = vlmModel->language_model->nextTokenLogits(step, &cache);
    // Releases cached buffers after 20, 40, 60 and so on tokens, to limit build-up during long
    // answers without paying for it at every step.
    if (generated.size() % 20 == 0) tensor::memory::clearCache();
  }
  GenerationResult result;
  result.text = tokenizer->decode(generated, true);
  // The callback is called once with the entire decoded answer, not per token, even when the
  // answer is empty.
  if (onToken) onToken(result.text);
  // The time runs from just before the prefill and includes sampling, decoding and the callback;
  // preprocessing is outside it. A slow callback therefore lowers tokensPerSecond.
  result.totalTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  memoryLine("After generation loop (" + std::to_string(generated.size()) + " tokens)");
  // The layers let go of their arrays first, so that the clearCache below can release that memory
  // as well.
  for (auto& layer : cache) layer.clear();
  memoryLine("After KV cache clear");
  tensor::memory::clearCache();
  memoryLine("After GPU cache clear");
  result.tokens = generated;
  result.promptTokens = int64_t(ids.size());
  result.generatedTokens = int64_t(generated.size());
  // The floor of 0.001 s avoids division by zero: 40 tokens in 2 s give 20, and 5 tokens in no
  // measurable time give 5000.
  result.tokensPerSecond = double(result.generatedTokens) / std::max(result.totalTime, 0.001);
  return result;
}

GenerationResult FluxTextEncoders::analyzeImage(const std::string& path, const std::string& prompt,
                                                const std::optional<std::string>& systemPrompt,
                                                const GenerateParameters& parameters, const TokenCallback& onToken) {
  // Tested before the file is read, so a missing model is reported ahead of a bad path. The image
  // overload then makes the full check.
  if (!imageProcessor) throw FluxEncoderError::vlmNotLoaded();
  return analyzeImage(ImageProcessor::loadImage(path), prompt, systemPrompt, parameters, onToken);
}

// Uses the same token layout as analyzeImage, but with a fixed system message and a fixed
// preprocessing size of 768 instead of the configured one. Nothing is sampled: the sequence and
// pixels go to the model once for the embeddings.
Array FluxTextEncoders::extractFluxEmbeddingsWithImage(const platform::RgbImage& image, const std::string& prompt) {
  if (!isVLMLoaded()) throw FluxEncoderError::vlmNotLoaded();
  const bool debug = routeDebug();
  if (debug) VLMDebug::line("[FLUX I2I] Starting with a prompt of " + std::to_string(prompt.size()) + " bytes");
  const Array pixels = imageProcessor->preprocess(image, 768);
  const int64_t imageTokens = vlmModel->getNumImageTokens(pixels.shape(1), pixels.shape(2));
  if (debug) VLMDebug::line("[FLUX I2I] Image will generate " + std::to_string(imageTokens) + " tokens");
  const std::string system = "<<SYS>>\n" + KleinConfig::systemMessageUpsamplingI2I + "\n<</SYS>>\n\n";
  std::vector<int32_t> ids{tokenizer->bosToken(), instructionStart};
  ids = append(ids, tokenizer->encode(system, false));
  ids.insert(ids.end(), size_t(imageTokens), int32_t(vlmModel->config.imageTokenIndex));
  // Literal "[IMG]" markers are removed from the prompt, so the run of placeholders inserted above
  // stays the only image marking. "[IMG]a cat" is encoded as "\na cat ".
  ids = append(ids, tokenizer->encode("\n" + removingAll(prompt, "[IMG]") + " ", false));
  ids.push_back(instructionEnd);
  if (debug)
    VLMDebug::line("[FLUX I2I] Total sequence length: " + std::to_string(ids.size()) +
                   " tokens (image: " + std::to_string(imageTokens) + ")");
  const Array out =
      vlmModel->extractFluxEmbeddingsWithImage(pixels, Array::fromVector(ids, {1, int64_t(ids.size())}, tensor::int32));
  if (debug) VLMDebug::line("[FLUX I2I] Embeddings shape: " + VLMDebug::shape(out));
  return out;
}

Array FluxTextEncoders::extractFluxEmbeddingsWithImage(const std::string& imagePath, const std::string& prompt) {
  if (!imageProcessor) throw FluxEncoderError::vlmNotLoaded();
  return extractFluxEmbeddingsWithImage(ImageProcessor::loadImage(imagePath), prompt);
}

namespace {

// Gives a plain reference and takes no share in ownership. The model must stay in its slot until
// generation ends, so a token callback must not unload or replace it.
const Qwen35VLM& loaded(const std::shared_ptr<Qwen35VLM>& slot) {
  if (!slot) throw FluxEncoderError::invalidInput("Qwen3.5 VLM not loaded");
  return *slot;
}

}  // namespace

// The 0.9 is fixed here and in the other Qwen3.5 routes; callers can choose the temperature but
// not this value.
GenerationResult FluxTextEncoders::analyzeImageWithQwen35(const platform::RgbImage& image, const std::string& prompt,
                                                          const std::optional<std::string>& systemPrompt,
                                                          bool enableThinking, int64_t maxTokens, float temperature,
                                                          const TokenCallback& onToken) {
  return loaded(qwen35VLM).generateMultiImage({image}, prompt, systemPrompt, enableThinking, maxTokens, temperature,
                                              0.9f, onToken);
}

// This form has no thinking parameter and always turns thinking on; use the image overload to turn
// it off.
GenerationResult FluxTextEncoders::analyzeImageWithQwen35(const std::string& path, const std::string& prompt,
                                                          const std::optional<std::string>& systemPrompt,
                                                          int64_t maxTokens, float temperature,
                                                          const TokenCallback& onToken) {
  const auto image = readQwen35Image(path, "Failed to load image: ");
  return analyzeImageWithQwen35(image, prompt, systemPrompt, true, maxTokens, temperature, onToken);
}

// The text-only form is the image form with an empty image list, so both share the same model
// check and settings.
GenerationResult FluxTextEncoders::generateWithQwen35(const std::string& prompt,
                                                      const std::optional<std::string>& systemPrompt,
                                                      bool enableThinking, int64_t maxTokens, float temperature,
                                                      const TokenCallback& onToken) {
  return generateWithQwen35(std::vector<platform::RgbImage>{}, prompt, systemPrompt, enableThinking, maxTokens,
                            temperature, onToken);
}

GenerationResult FluxTextEncoders::generateWithQwen35(const std::vector<platform::RgbImage>& images,
                                                      const std::string& prompt,
                                                      const std::optional<std::string>& systemPrompt,
                                                      bool enableThinking, int64_t maxTokens, float temperature,
                                                      const TokenCallback& onToken) {
  return loaded(qwen35VLM).generateMultiImage(images, prompt, systemPrompt, enableThinking, maxTokens, temperature,
                                              0.9f, onToken);
}

// A given context replaces the default request completely; it is not added to it. Thinking is off
// and the temperature is 0, and callers cannot change either.
GenerationResult FluxTextEncoders::describeImageForFlux(const platform::RgbImage& image,
                                                        const std::optional<std::string>& context, int64_t maxTokens,
                                                        const TokenCallback& onToken) {
  return loaded(qwen35VLM).generateMultiImage({image}, context.value_or("Describe this image."),
                                              fluxImageDescriptionSystemPrompt, false, maxTokens, 0.0f, 0.9f, onToken);
}

GenerationResult FluxTextEncoders::describeImageForFlux(const std::string& path,
                                                        const std::optional<std::string>& context, int64_t maxTokens,
                                                        const TokenCallback& onToken) {
  return describeImageForFlux(readQwen35Image(path, "Failed to load image: "), context, maxTokens, onToken);
}

FluxImageComparison FluxTextEncoders::compareImagesForFlux(const platform::RgbImage& reference,
                                                           const platform::RgbImage& generated,
                                                           const TokenCallback& onToken) {
  // The reference must come first, because the system prompt names the images by position;
  // swapping them would reverse the roles. The limit of 300 tokens covers the entire JSON answer,
  // both reasons included.
  const auto result =
      loaded(qwen35VLM).generateMultiImage({reference, generated}, "Compare these two images.",
                                           fluxImageComparisonSystemPrompt, false, 300, 0.0f, 0.9f, onToken);
  return ImageComparisonParser::parse(result.text);
}

FluxImageComparison FluxTextEncoders::compareImagesForFlux(const std::string& referencePath,
                                                           const std::string& generatedPath,
                                                           const TokenCallback& onToken) {
  // Both files are read before the model is used, each with its own message so the error tells
  // which one failed. If neither can be read, the reference is the one reported.
  const auto reference = readQwen35Image(referencePath, "Failed to load reference image: ");
  const auto generated = readQwen35Image(generatedPath, "Failed to load generated image: ");
  return compareImagesForFlux(reference, generated, onToken);
}

}  // namespace fluxtext
