/*
 * Turns prompts, and reference images through their descriptions, into rewritten prompts and
 * embeddings by calling the process-wide FluxTextEncoders object. Text goes through rewrite() and
 * encodeWithPrompt(). Images are first described one at a time by the vision-language model; two
 * of the three image methods then fold the descriptions into a request for rewrite(), while the
 * third returns them as they are. Which model is loaded is state of the shared object, so loading
 * or unloading through one adapter is seen by the others. The text methods throw when no model is
 * loaded, whereas the image methods load the vision model on demand.
 */
#include "Flux2Core/Loading/Flux2TextEncoder.h"

#include "Flux2Core/Loading/MistralCheckpoint.h"
#include "Flux2Core/Loading/PromptExcerpt.h"
#include "Flux2Core/Transformer/ShapeText.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "FluxTextEncoders/Embeddings/FluxConfig.h"
#include "FluxTextEncoders/FluxTextEncoders.h"
#include "Platform/Logging/DiagnosticWriter.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"

namespace flux2 {

using fluxtext::FluxConfig;
using fluxtext::FluxTextEncoders;
using fluxtext::GenerateParameters;

namespace {

// Lines of the image roads go to standard output whatever the log settings.
void print(const std::string& line) { platform::logging::outputDiagnostic(line + "\n"); }

std::string trimmed(const std::string& text) { return platform::text::trimmedWhiteSpace(text); }

Flux2Error notLoaded() { return Flux2Error::modelNotLoaded("Text encoder not loaded"); }

// Truncates instead of rounding: 0.999 gives "99", so a download does not show 100 before it is
// complete.
std::string percent(double fraction) { return std::to_string(static_cast<int>(fraction * 100)); }

// The vision-language form of the front object's Mistral model, loaded with the adapter's
// checkpoint when it is not there yet.
void ensureVisionModel(MistralQuantization quantization, const std::string& before) {
  // A vision model that is already loaded is reused whatever quantization it was loaded with, and
  // the text in `before` is logged only when a load really starts.
  auto& encoders = FluxTextEncoders::shared();
  if (encoders.isVLMLoaded()) return;
  Flux2Debug::info(before);
  encoders.loadVLMModel(mistralCheckpoint(quantization), std::nullopt, [](double fraction, const std::string& message) {
    Flux2Debug::info("VLM Download: " + percent(fraction) + "% - " + message);
  });
  Flux2Debug::info("VLM model loaded successfully");
}

}  // namespace

Flux2TextEncoder::Flux2TextEncoder(MistralQuantization quantization) : quantization(quantization) {}

// Asks the shared object, so a model loaded through another adapter counts as well.
bool Flux2TextEncoder::isLoaded() const { return FluxTextEncoders::shared().isModelLoaded(); }

// Errors from loadMistral() pass straight to the caller, so the success line appears only after a
// completed load.
void Flux2TextEncoder::load(const std::optional<std::filesystem::path>& folder) {
  Flux2Debug::info("Loading Mistral text encoder (" + quantization.displayName() + ")...");
  loadMistral(quantization, folder, shouldAbort);
  Flux2Debug::info("Mistral text encoder loaded successfully");
}

void Flux2TextEncoder::unload() {
  FluxTextEncoders::shared().unloadModel();
  Flux2Debug::info("Text encoder unloaded");
}

// Wraps the text in the text-to-image upsampling messages, runs one chat and trims the reply. It
// does not check for a loaded model itself: upsamplePrompt() tests first, and the image methods
// call it once the vision model is there.
std::string Flux2TextEncoder::rewrite(const std::string& text, int64_t maxTokens, float temperature, float topP) {
  // The caller chooses the first three values; the remaining ones are the same for every rewrite.
  const GenerateParameters parameters{maxTokens, temperature, topP, 1.1f, 20, std::nullopt};
  const auto messages = FluxConfig::buildMessages(text, FluxConfig::Mode::upsamplingT2I);
  return trimmed(FluxTextEncoders::shared().chat(messages, parameters).text);
}

std::string Flux2TextEncoder::upsamplePrompt(const std::string& prompt) {
  if (!isLoaded()) throw notLoaded();
  Flux2Debug::info("Upsampling prompt: " + promptExcerpt(prompt, 50));
  // Only the token limit, temperature and topP of the preset are used; rewrite() sets the rest.
  const auto b = GenerateParameters::balanced();
  const std::string enhanced = rewrite(prompt, b.maxTokens, b.temperature, b.topP);
  Flux2Debug::info("Enhanced prompt: " + promptExcerpt(enhanced, 100));
  return enhanced;
}

std::string Flux2TextEncoder::upsamplePromptWithImages(const std::string& prompt,
                                                       const std::vector<platform::RgbImage>& images) {
  // Without images the request takes the plain text path, which throws when no model is loaded.
  // With images no such check is needed, since the vision model is loaded below.
  if (images.empty()) return upsamplePrompt(prompt);
  const size_t n = images.size();
  Flux2Debug::info("Upsampling prompt with " + std::to_string(n) + " reference image(s)");
  ensureVisionModel(quantization, "Loading VLM model for image analysis...");
  auto& encoders = FluxTextEncoders::shared();
  // The limit of 200 tokens applies to each image, so three images add at most 600 generated
  // tokens of description to the request.
  const GenerateParameters describing{200, 0.3f, 0.9f, 1.1f, 20, std::nullopt};
  std::string lines;
  for (size_t i = 0; i < n; ++i) {
    const std::string index = std::to_string(i + 1);
    Flux2Debug::info("Analyzing image " + index + "/" + std::to_string(n) + "...");
    const std::string answer = trimmed(
        encoders
            .analyzeImage(images[i],
                          "Describe this image in detail. Focus on the main subject, colors, style, and any notable "
                          "elements.",
                          std::nullopt, describing)
            .text);
    // The break goes before each entry but the first, giving "Image 1: ...", a new line, then
    // "Image 2: ...", with nothing trailing. Numbers start at one here and in the log.
    if (i) lines += "\n";
    lines += "Image " + index + ": " + answer;
    print("[VLM-Upsample] Image " + index + " description: " + answer);
  }
  const std::string request = "Reference images context:\n" + lines + "\n\nUser request: " + prompt +
                              "\n\nGenerate an image that combines elements from the reference images according to "
                              "the user's request.";
  print("[VLM-Upsample] Enhanced prompt with image context:\n" + request);
  // The vision-language model also serves text, so no text model is asked for here.
  const auto b = GenerateParameters::balanced();
  const std::string answer = rewrite(request, b.maxTokens, b.temperature, b.topP);
  print("[VLM-Upsample] Final enhanced prompt:\n" + answer);
  return answer;
}

// Stops after the descriptions: no combined request is built and nothing is rewritten, so the
// caller decides how to use the answers. The context is put to the model with each image, as an
// empty string when absent.
std::vector<std::string> Flux2TextEncoder::describeImagesForPrompt(const std::vector<platform::RgbImage>& images,
                                                                   const std::optional<std::string>& context) {
  if (images.empty()) return {};
  const size_t n = images.size();
  Flux2Debug::info("Describing " + std::to_string(n) + " image(s) with VLM for prompt injection");
  ensureVisionModel(quantization, "Loading VLM model for image interpretation...");
  auto& encoders = FluxTextEncoders::shared();
  std::vector<std::string> answers;
  for (size_t i = 0; i < n; ++i) {
    const std::string index = std::to_string(i + 1);
    Flux2Debug::info("Interpreting image " + index + "/" + std::to_string(n) + "...");
    answers.push_back(trimmed(encoders
                                  .analyzeImage(images[i], context.value_or(""),
                                                FluxConfig::systemMessageFor(FluxConfig::Mode::upsamplingI2I),
                                                GenerateParameters::balanced())
                                  .text));
    print("[VLM-Interpret] Image " + index + " description: " + answers.back());
  }
  return answers;
}

// Works in two steps: every file is interpreted with the image-to-image system message, then all
// interpretations become one request that is rewritten as a generation prompt. Three paths thus
// lead to three interpretations but a single returned text.
std::vector<std::string> Flux2TextEncoder::describeImagePathsForPrompt(const std::vector<std::string>& paths,
                                                                       const std::optional<std::string>& context) {
  if (paths.empty()) return {};
  const size_t n = paths.size();
  auto& encoders = FluxTextEncoders::shared();
  print("[VLM-DEBUG] Starting VLM interpretation for " + std::to_string(n) + " image(s)");
  print(std::string("[VLM-DEBUG] isModelLoaded=") + (isLoaded() ? "true" : "false") +
        ", isVLMLoaded=" + (encoders.isVLMLoaded() ? "true" : "false"));
  // The text model and the vision-language model are of the same size: the text one goes first
  // so that both are never resident together.
  if (isLoaded() && !encoders.isVLMLoaded()) {
    print("[VLM-DEBUG] Unloading text model before VLM load...");
    encoders.unloadModel();
    // Has to follow the unload: the memory of the text model can be given back only once the model
    // has let go of it, and this must happen before the vision model is loaded.
    tensor::memory::clearCache();
    print("[VLM-DEBUG] GPU cache cleared and synchronized");
  }
  if (!encoders.isVLMLoaded()) {
    print("[VLM-DEBUG] Loading VLM model (8bit)...");
    encoders.loadVLMModel(fluxtext::ModelVariant::mlx8bit, std::nullopt,
                          [](double fraction, const std::string& message) {
                            print("[VLM-DEBUG] VLM Download: " + percent(fraction) + "% - " + message);
                          });
    print("[VLM-DEBUG] VLM loaded!");
  }
  // Allows 2048 tokens per image, far more than the 200 of upsamplePromptWithImages(), as these
  // interpretations are the main material for the second step.
  const GenerateParameters interpreting{2048, 0.7f, 0.95f, 1.1f, 20, std::nullopt};
  std::vector<std::string> answers;
  for (size_t i = 0; i < n; ++i) {
    const std::string index = std::to_string(i + 1);
    Flux2Debug::info("Interpreting image " + index + "/" + std::to_string(n) + ": " + paths[i]);
    answers.push_back(trimmed(encoders
                                  .analyzeImage(paths[i], context.value_or(""),
                                                FluxConfig::systemMessageFor(FluxConfig::Mode::upsamplingI2I),
                                                interpreting, [](const std::string&) { return true; })
                                  .text));
    print("[Step 1 - I2I] Image " + index + " interpretation: " + answers.back());
  }
  print("[Step 2 - T2I] Enriching prompt for generation...");
  // The text model may have been unloaded above, so this rewrite relies on the vision model to
  // answer text as well. It uses a tighter limit and a lower temperature than the interpretations.
  const std::string answer = rewrite(interpretationRequest(answers, context), 512, 0.15f, 0.95f);
  print("[Step 2 - T2I] Final generation prompt: " + answer);
  return {answer};
}

// Answers "a cat" and "a car" without context give the heading, "Image 1: a cat", "Image 2: a
// car", a blank line and "User request: Generate an image". The default applies only when the
// context is absent; an empty string is kept as given. An empty list takes the plural branch and
// yields just the heading and the request.
std::string Flux2TextEncoder::interpretationRequest(const std::vector<std::string>& answers,
                                                   const std::optional<std::string>& context) {
  std::string combined;
  if (answers.size() == 1) {
    combined = "Based on the image analysis: " + answers[0];
  } else {
    combined = "Based on the image analyses:";
    for (size_t i = 0; i < answers.size(); ++i) combined += "\nImage " + std::to_string(i + 1) + ": " + answers[i];
  }
  return combined + "\n\nUser request: " + context.value_or("Generate an image");
}

Flux2TextEncoder::Encoded Flux2TextEncoder::encodeWithPrompt(const std::string& prompt, bool upsample) {
  // Checked here because without upsampling nothing else on this path would test it before the
  // embeddings are asked for.
  if (!isLoaded()) throw notLoaded();
  const std::string used = upsample ? upsamplePrompt(prompt) : prompt;
  Flux2Debug::info("Encoding prompt: " + promptExcerpt(used, 50));
  tensor::Array embeddings = FluxTextEncoders::shared().extractFluxEmbeddings(used, maxSequenceLength);
  Flux2Debug::info("Embeddings shape: " + shapeText(embeddings));
  // Returns the text that was really encoded, so a caller can show or store the rewritten prompt.
  return {embeddings, used};
}

tensor::Array Flux2TextEncoder::encode(const std::string& prompt, bool upsample) {
  return encodeWithPrompt(prompt, upsample).embeddings;
}

tensor::Array Flux2TextEncoder::encodeBatch(const std::vector<std::string>& prompts, bool upsample) {
  if (prompts.empty()) throw Flux2Error::invalidConfiguration("Empty prompt list");
  std::vector<tensor::Array> each;
  // Prompts are encoded one after another, and an error in any of them abandons the whole batch.
  // Squeezing drops the leading 1, so stacking two results of [512, 15360] gives [2, 512, 15360]
  // and not an extra axis.
  for (const auto& prompt : prompts) each.push_back(tensor::squeeze(encode(prompt, upsample), 0));
  tensor::Array batch = tensor::stack(each, 0);
  // Forces the computation here, so the caller receives finished values.
  batch.eval();
  return batch;
}

// The quantization and memory figure are this adapter's own settings; the shared object is asked
// only whether a model is loaded.
std::string Flux2TextEncoder::modelInfo() const {
  if (!isLoaded()) return "Model not loaded";
  return "Mistral Text Encoder:\n  Quantization: " + quantization.displayName() + "\n  Memory: ~" +
         std::to_string(estimatedMemoryGB()) + "GB";
}

}  // namespace flux2
