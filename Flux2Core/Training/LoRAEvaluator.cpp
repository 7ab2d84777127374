/*
 * Estimates the training effort a LoRA needs by comparing a reference image with what the base
 * model draws from a description of it. The evaluation runs in a fixed order: a vision-language
 * model writes the description and suggests a trigger word, the pipeline renders that description,
 * and the vision-language model scores the two images. The scores then pass through a fixed table
 * that yields steps, rank and the other settings, which can be written out as YAML. Model replies
 * are treated as loose text, so the context reply falls back to defaults when it cannot be used.
 */
#include "Flux2Core/Training/LoRAEvaluator.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

#include "Flux2Core/Pipeline/Flux2Pipeline.h"
#include "Flux2Core/Training/FloatText.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "FluxTextEncoders/VLM/FluxVLMProvider.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tensor/Memory.h"

namespace flux2 {

using fluxtext::FluxVLM;

namespace {

std::string join(std::initializer_list<std::string> lines) {
  std::string text;
  // A flag is used instead of testing text for emptiness, because an empty first line must still
  // be followed by a line feed.
  bool first = true;
  for (const auto& line : lines) {
    if (!first) text += "\n";
    text += line;
    first = false;
  }
  return text;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Cuts by Unicode scalars, not bytes, so a multi-byte character is not split in the progress text.
// The dots are added even when the text is shorter than 80 scalars.
std::string excerpt(const std::string& text) {
  return platform::text::toUtf8(platform::text::scalars(text).substr(0, 80)) + "...";
}

// Names the size of the gap, not the score, so the words run the opposite way: 69 gives HIGH, 70
// to 89 MODERATE and 90 or more LOW.
const char* level(int64_t score) { return score < 70 ? "HIGH" : score < 90 ? "MODERATE" : "LOW"; }

}  // namespace

// The sample object at the end fixes the reply's keys. They must stay the same as the ones
// parseContextAnalysis looks up, because a key it does not find silently leaves the default in
// place.
std::string LoRAEvaluator::contextRequest(const LoRAContext& context) {
  return join({"TASK: Analyze this LoRA training description and provide recommendations.", "",
               "TRAINING NAME: " + quoted(context.name), "DESCRIPTION: " + quoted(context.description), "",
               "CONTEXT:", "- A LoRA teaches an AI image generator a new concept",
               "- A \"trigger word\" is a unique word that activates the LoRA in prompts (e.g., \"ohwx\", \"sks\")",
               "- DOP (Differential Output Preservation) helps preserve the general class while learning specific "
               "features",
               "- DOP is useful when training a specific instance of a category (e.g., a specific person, a specific "
               "object)",
               "- DOP requires knowing the \"class\" (e.g., \"woman\", \"man\", \"cat\", \"dog\", \"car\", \"toy\")",
               "", "OUTPUT FORMAT: Valid JSON only, no markdown, no explanation.",
               "{\"trigger_word\": \"xyz_name\", \"dop_recommended\": true, \"dop_class\": \"cat\"}"});
}

// The bands starting at 70 and 90 are the limits level() uses to word the summary, so changing
// them here without changing it there would make the summary disagree with the scale the model was
// given.
std::string LoRAEvaluator::scoringSystemPrompt(const LoRAContext& context) {
  return join({"You compare two images for FLUX.2 LoRA training evaluation.",
               "Image 1 is the REFERENCE (target). Image 2 is what the base model generated WITHOUT any LoRA.",
               "",
               "TRAINING CONTEXT: " + quoted(context.name) + " — " + context.description,
               "",
               "Score each criterion from 0 to 100. Be STRICT — the scores determine training intensity.",
               "",
               "SCENE score (content fidelity, 0-100):",
               "- 90-100: Identical subjects, exact same distinctive features, poses, details",
               "- 70-89: Same subjects but differences in specific features that the LoRA needs to learn",
               "- 50-69: Similar concept but missing key distinctive elements from the training context",
               "- 30-49: Same general category but substantially different from the specific subject",
               "- 0-29: Completely different subject",
               "",
               "STYLE score (visual fidelity, 0-100):",
               "- 90-100: Identical art style, line work, color palette, lighting, textures",
               "- 70-89: Same style family, minor execution differences",
               "- 50-69: Similar approach but clearly different rendering technique",
               "- 30-49: Different style categories",
               "- 0-29: Completely different visual style",
               "",
               "Respond ONLY with this exact JSON format, no other text:",
               "{\"scene_score\": N, \"scene_reason\": \"what the LoRA needs to learn\", \"style_score\": N, "
               "\"style_reason\": \"what differs in style\"}"});
}

LoRAEvaluator::ContextAnalysis LoRAEvaluator::parseContextAnalysis(const std::string& reply) {
  ContextAnalysis defaults;
  // Taking the outermost braces drops a markdown fence or chatter around the object. Text with no
  // braces, or with the last closing brace ahead of the first opening one, gives the defaults.
  const size_t open = reply.find('{'), close = reply.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return defaults;
  // With exceptions turned off, malformed JSON comes back as a discarded value, which is not an
  // object and so ends in the defaults as well.
  const auto json = nlohmann::json::parse(reply.substr(open, close - open + 1), nullptr, false);
  if (!json.is_object()) return defaults;
  ContextAnalysis analysis;
  // A missing key and an explicit null are treated alike: the field keeps its default, so a null
  // trigger word leaves "sks".
  auto member = [&](const char* key) -> const nlohmann::json* {
    const auto it = json.find(key);
    return it == json.end() || it->is_null() ? nullptr : &*it;
  };
  if (const auto* v = member("trigger_word")) {
    // A value of the wrong type rejects the whole reply, including fields already read, so the
    // result does not mix half of a malformed answer with defaults.
    if (!v->is_string()) return defaults;
    analysis.triggerWord = v->get<std::string>();
  }
  if (const auto* v = member("dop_recommended")) {
    if (!v->is_boolean()) return defaults;
    analysis.dopRecommended = v->get<bool>();
  }
  if (const auto* v = member("dop_class")) {
    if (!v->is_string()) return defaults;
    analysis.dopClass = v->get<std::string>();
  }
  return analysis;
}

// Turns the two scores into gaps from 100 and picks a table row by their sum. Scene 60 and style
// 85 give gaps 40 and 15, total 55, which lands in the row up to 71: 1000 steps, rank 32, alpha 32
// and 100 warmup steps. The scene gap leads by 25, so sampling is "content", and a scene score
// below 71 turns DOP on.
LoRARecommendation LoRAEvaluator::computeRecommendation(int64_t sceneScore, int64_t styleScore, Flux2Model model,
                                                        bool dopRecommended,
                                                        const std::optional<std::string>& dopClass) {
  // Clamping keeps each gap within 0 to 100 and the total within 0 to 200, which the table lookup
  // below relies on.
  const int64_t sceneGap = 100 - std::clamp<int64_t>(sceneScore, 0, 100);
  const int64_t styleGap = 100 - std::clamp<int64_t>(styleScore, 0, 100);
  const int64_t total = sceneGap + styleGap;
  LoRARecommendation r;
  struct Row {
    int64_t upTo, steps, rank;
  };
  static const Row rows[] = {{21, 250, 32}, {41, 500, 32}, {71, 1000, 32}, {101, 1500, 48}, {200, 2000, 64}};
  // Rows must stay in rising order of upTo, as the first match wins. The last limit equals the
  // largest possible total, so the search finds a row and the dereference is valid; lowering it
  // would break that.
  const Row& row = *std::find_if(std::begin(rows), std::end(rows), [&](const Row& x) { return total <= x.upTo; });
  r.steps = row.steps;
  r.rank = row.rank;
  // Alpha equal to rank gives a factor of 1 under the usual alpha / rank scaling, so a higher rank
  // does not change the strength of the update.
  r.alpha = float(row.rank);
  r.warmupSteps = row.steps / 10;
  // Just the 64 row exceeds 48, so the largest gaps combine the highest rank with attention layers
  // alone.
  r.targetLayers = row.rank > 48 ? "attention" : "all";
  r.learningRate = 0.0001f;
  r.lossWeighting = "bell_shaped";
  // The lead must be more than 15: gaps of 40 and 25 still count as balanced.
  r.timestepSampling = sceneGap - styleGap > 15 ? "content" : styleGap - sceneGap > 15 ? "style" : "balanced";
  // A low scene score switches DOP on even when the context analysis advised against it. The class
  // may then be absent, which toYAML allows for.
  r.useDOP = dopRecommended || sceneScore < 71;
  r.dopClass = dopClass;
  r.useGradientCheckpointing =
      model == Flux2Model::dev || model == Flux2Model::klein9B || model == Flux2Model::klein9BBase;
  r.summary = std::string("Scene gap: ") + level(sceneScore) + " (" + std::to_string(sceneScore) +
              "/100), Style gap: " + level(styleScore) + " (" + std::to_string(styleScore) + "/100) → " +
              std::to_string(r.steps) + " steps, rank " + std::to_string(r.rank) + ", " + r.timestepSampling +
              " sampling";
  return r;
}

// Builds the text line by line, with the indentation in the strings giving the YAML nesting, so a
// new line must be added inside the section it belongs to. Floats go through FloatText, which
// writes alpha 32 as 32.0 and the learning rate as 0.0001 instead of an exponent form.
std::string LoRARecommendation::toYAML(Flux2Model model, const std::string& triggerWord,
                                       const std::string& datasetPath) const {
  std::vector<std::string> lines = {"# LoRA Training Config — Auto-generated by evaluate-lora",
                                    "# " + summary,
                                    "",
                                    "model:",
                                    "  name: " + model.rawValue(),
                                    "  quantization: bf16",
                                    "",
                                    "lora:",
                                    "  rank: " + std::to_string(rank),
                                    "  alpha: " + FloatText::describe(alpha),
                                    "  target_layers: " + targetLayers,
                                    "",
                                    "training:",
                                    "  batch_size: 1",
                                    "  max_steps: " + std::to_string(steps),
                                    "  warmup_steps: " + std::to_string(warmupSteps),
                                    "  learning_rate: " + FloatText::describe(learningRate),
                                    "  weight_decay: 0.0001",
                                    "",
                                    "loss:",
                                    "  weighting: " + lossWeighting,
                                    "  timestep_sampling: " + timestepSampling};
  // These keys continue the loss section, so they have to be appended before the empty line that
  // opens the memory section. Without a class the class key is left out, not written empty.
  if (useDOP) {
    lines.push_back("  diff_output_preservation: true");
    if (dopClass) lines.push_back("  diff_output_preservation_class: \"" + *dopClass + "\"");
    lines.push_back("  diff_output_preservation_multiplier: 1.0");
  }
  for (std::string line :
       {std::string(""), std::string("memory:"),
        "  gradient_checkpointing: " + std::string(useGradientCheckpointing ? "true" : "false"),
        std::string("  cache_latents: true"), std::string("  cache_text_embeddings: true"), std::string("  bucketing:"),
        std::string("    enabled: true"), std::string("    resolutions: [512, 768]"), std::string(""),
        std::string("dataset:"), "  path: " + datasetPath, "  trigger_word: " + triggerWord})
    lines.push_back(line);
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

// Runs the five steps in sequence and reports progress as text. The vision-language model is
// loaded for the first two steps, unloaded while the baseline is generated and loaded again for
// scoring, so a run pays for two loads in exchange for not holding it during generation. Errors
// from the models are not caught here and end the evaluation.
LoRAEvaluation LoRAEvaluator::evaluate(const platform::RgbImage& referenceImage, const LoRAContext& context,
                                       Flux2Model model, const Flux2QuantizationConfig& quantization, uint64_t seed,
                                       int64_t width, int64_t height, const std::optional<std::string>& hfToken,
                                       const Progress& onProgress) {
  auto report = [&](const std::string& text) {
    // Calling an empty std::function would throw, so without a callback the reports are dropped.
    if (onProgress) onProgress(text);
  };
  LoRAEvaluation evaluation;
  evaluation.referenceImage = referenceImage;
  evaluation.context = context;

  // 1. Describe the reference.
  report("[1/5] Analyzing reference image with VLM...");
  report("  LoRA context: " + quoted(context.name) + " — " + context.description);
  const auto provider = FluxVLM::active();
  if (!provider->isLoaded()) {
    report("  Loading " + provider->displayName() + "...");
    provider->ensureLoaded();
  }
  const std::string request = "This image is a training reference for a LoRA called " + quoted(context.name) +
                              ". Training goal: " + context.description +
                              ". Describe the image focusing on what makes this subject unique and what the model "
                              "needs to learn.";
  // This description does double duty: it is kept in the result and is also the prompt for the
  // baseline, so the comparison measures what the base model can do from words alone.
  evaluation.prompt = provider->describeImageForFlux(referenceImage, request, 300);
  report("  Description: \"" + excerpt(evaluation.prompt) + "\"");
  report("[2/5] Analyzing LoRA training context...");

  // 2. Trigger word and preservation class from the name and description.
  const std::string reply = FluxVLM::active()->generate(
      contextRequest(context), "You are a LoRA training configuration assistant. Output only valid JSON.", 100);
  const ContextAnalysis analysis = parseContextAnalysis(reply);
  evaluation.triggerWord = analysis.triggerWord;
  evaluation.dopRecommended = analysis.dopRecommended;
  evaluation.dopClass = analysis.dopClass;
  report("  Trigger word: " + analysis.triggerWord);
  // The word "object" stands in for a missing class in this message alone; the evaluation keeps
  // the class empty.
  report("  DOP: " + (analysis.dopRecommended ? "yes (" + analysis.dopClass.value_or("object") + ")" : "no"));
  // Both text answers have been copied out by now, so the model can go before the pipeline is
  // built.
  provider->unload();

  // 3. What the base model makes of the description; the pipeline lives until the recommendation.
  tensor::memory::clearCache();
  report("[3/5] Generating baseline image (" + std::to_string(width) + "x" + std::to_string(height) +
         ", seed=" + std::to_string(seed) + ")...");
  auto pipeline = std::make_unique<Flux2Pipeline>(model, quantization, std::nullopt,
                                                  ModelRegistry::VAEVariant::smallDecoder, hfToken, std::nullopt);
  Flux2GenerationParameters parameters;
  parameters.height = height;
  parameters.width = width;
  parameters.steps = model.defaultSteps();
  parameters.guidance = model.defaultGuidance();
  parameters.seed = seed;
  // The callback holds report by reference, which is fine because parameters is a local that lives
  // no longer than report does.
  parameters.onProgress = [&](int64_t step, int64_t total) {
    report("  Step " + std::to_string(step) + "/" + std::to_string(total));
  };
  evaluation.baselineImage = pipeline->generateTextToImage(evaluation.prompt, parameters);
  tensor::memory::clearCache();

  // 4. Score the baseline against the reference.
  report("[4/5] Comparing reference vs baseline...");
  if (!provider->isLoaded()) provider->ensureLoaded();
  // Loading is checked again after the attempt, so a provider that stays unloaded ends in a clear
  // error before the comparison starts.
  if (!provider->isLoaded()) throw Flux2Error::modelNotLoaded(provider->displayName() + " not loaded");
  const auto comparison =
      provider->compareImagesForFlux(referenceImage, evaluation.baselineImage, scoringSystemPrompt(context),
                                     "Compare these two images for LoRA training evaluation.", 300);
  evaluation.sceneScore = comparison.sceneScore;
  evaluation.styleScore = comparison.styleScore;
  evaluation.sceneReason = comparison.sceneReason;
  evaluation.styleReason = comparison.styleReason;
  report("  Scene: " + std::to_string(comparison.sceneScore) + "/100 — " + comparison.sceneReason);
  report("  Style: " + std::to_string(comparison.styleScore) + "/100 — " + comparison.styleReason);
  provider->unload();

  // 5. Recommend.
  report("[5/5] Generating training recommendation...");
  // The scores go in as the provider returned them; computeRecommendation does the clamping for
  // the table.
  evaluation.recommendation = computeRecommendation(comparison.sceneScore, comparison.styleScore, model,
                                                    analysis.dopRecommended, analysis.dopClass);
  report("  " + evaluation.recommendation.summary);
  pipeline.reset();
  return evaluation;
}

}  // namespace flux2
