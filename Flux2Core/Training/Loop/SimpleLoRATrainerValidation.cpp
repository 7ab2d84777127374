// Baseline and validation images and the choice of reference images for scoring.
#include <algorithm>
#include <cstdio>
#include <thread>

#include "Flux2Core/LoRA/LoRAConfig.h"
#include "Flux2Core/Pipeline/Flux2Pipeline.h"
#include "Flux2Core/Training/Loop/SimpleLoRATrainer.h"
#include "Platform/Files/AtomicFile.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Image/PngCodec.h"
#include "Tensor/Memory.h"

namespace flux2 {

namespace {

std::string lower(std::string s) {
  // The cast matters because std::tolower is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Returns nothing when the file cannot be read, so callers must check before using the image.
std::optional<platform::RgbImage> decodeImageFile(const std::filesystem::path& path) {
  const auto read = platform::files::InputFile::tryReadText(path);
  if (!read) return std::nullopt;
  return Flux2Pipeline::cgImage(std::vector<uint8_t>(read->begin(), read->end()));
}

// The zero-based index keeps names apart when two entries share the same prompt text. The first
// prompt with a trigger and a reference gives prompt_0_trigger_i2i_512x512.png at size 512.
std::string validationImageName(size_t index, const SimpleLoRAConfig::ValidationPromptConfig& prompt, int64_t size) {
  return "prompt_" + std::to_string(index) + (prompt.applyTrigger ? "_trigger" : "_notrigger") +
         (prompt.referenceImage ? "_i2i" : "") + "_" + std::to_string(size) + "x" + std::to_string(size) + ".png";
}

std::unique_ptr<Flux2Pipeline> SimpleLoRATrainer::renderingPipeline(Flux2Model model) {
  return std::make_unique<Flux2Pipeline>(model, Flux2QuantizationConfig::balanced, std::nullopt,
                                         ModelRegistry::VAEVariant::smallDecoder);
}

// Configured images that exist win outright and are not cut to vlmScoringMaxReferences. Otherwise
// images are picked from the top level of the dataset folder, and an empty result means none could
// be chosen.
std::vector<std::filesystem::path> SimpleLoRATrainer::selectVLMReferenceImages() const {
  std::vector<std::filesystem::path> configured;
  for (const auto& path : config.vlmScoringReferenceImages) {
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be checked is treated as
    // missing.
    if (std::filesystem::exists(path, ec)) configured.push_back(path);
  }
  if (!configured.empty()) return configured;
  if (!config.vlmScoringReferenceImages.empty())
    std::printf("  Warning: configured VLM reference images not found, auto-selecting from dataset\n");
  if (!config.vlmScoringDatasetPath) {
    std::printf("  Warning: no dataset path for VLM reference selection\n");
    return {};
  }
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*config.vlmScoringDatasetPath, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string ext = lower(it->path().extension().string());
    if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp") candidates.push_back(it->path());
  }
  // A failure while opening or walking the folder discards the partial list, so the choice never
  // rests on half a listing.
  if (ec) return {};
  // Directory order is unspecified, so sorting by file name keeps the choice the same from run to
  // run.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  // The lower bound of 1 also protects the division by m below.
  const size_t n = candidates.size(), m = size_t(std::max<int64_t>(1, config.vlmScoringMaxReferences));
  if (n <= m) return candidates;
  std::vector<std::filesystem::path> picked;
  // Spreads the picks over the sorted list: 10 files and 3 references give a stride of 3 and the
  // indices 0, 3 and 6. Since n exceeds m here, the stride is at least 1 and no file is picked
  // twice.
  const size_t stride = n / m;
  for (size_t i = 0; i < m; ++i) picked.push_back(candidates[i * stride]);
  return picked;
}

// Commits only after the encoder reports success. Other standard exceptions, such as one from
// opening or committing the file, are turned into imageCreationFailed, so callers handle a single
// error.
void SimpleLoRATrainer::saveImage(const platform::RgbImage& image, const std::filesystem::path& to) {
  try {
    platform::files::AtomicFile file(to.string());
    if (!platform::PngCodec::write(image, file.stream())) throw SimpleLoRATrainerError::imageCreationFailed();
    file.commit();
  } catch (const Flux2Error&) {
    throw;  // imageCreationFailed, from the write above
  } catch (const std::exception&) {
    throw SimpleLoRATrainerError::imageCreationFailed();
  }
}

// Shared by the baseline and validation runs, where the flag changes only the console text. Using
// the same prompts, seeds and file names lets the two sets be compared image by image.
void SimpleLoRATrainer::renderPrompts(Flux2Pipeline& pipeline, const std::filesystem::path& folder, bool baseline) {
  const size_t count = config.validationPrompts.size();
  for (size_t i = 0; i < count; ++i) {
    const auto& prompt = config.validationPrompts[i];
    // A trigger word "tok" and the prompt "a cat" give "tok, a cat". Without a configured trigger
    // word the prompt is used as it is.
    const std::string effective =
        prompt.applyTrigger && config.triggerWord ? *config.triggerWord + ", " + prompt.prompt : prompt.prompt;
    std::optional<platform::RgbImage> reference;
    // If decoding yields nothing, reference stays empty and the image is generated from text
    // alone.
    if (prompt.referenceImage) reference = decodeImageFile(*prompt.referenceImage);
    // A prompt may ask for both sizes, one or neither. With neither it renders nothing.
    std::vector<int64_t> sizes;
    if (prompt.is512) sizes.push_back(512);
    if (prompt.is1024) sizes.push_back(1024);
    for (int64_t size : sizes) {
      const std::string variant =
          std::string(prompt.applyTrigger ? "_trigger" : "_notrigger") + (prompt.referenceImage ? "_i2i" : "");
      const std::string position = "[" + std::to_string(i + 1) + "/" + std::to_string(count) + "] " +
                                   std::to_string(size) + "x" + std::to_string(size) + variant;
      if (baseline)
        std::printf("  %s: %s...\n", position.c_str(), prompt.prompt.substr(0, 40).c_str());
      else
        std::printf("    %s...\n", position.c_str());
      std::fflush(stdout);
      Flux2GenerationParameters parameters;
      parameters.height = size;
      parameters.width = size;
      parameters.steps = config.validationSteps;
      parameters.guidance = 1.0f;
      // A prompt's own seed wins over the shared validation seed, and both sizes of a prompt use
      // the same one.
      parameters.seed = prompt.seed.value_or(config.validationSeed);
      const platform::RgbImage image = reference ? pipeline.generateImageToImage(effective, {*reference}, parameters)
                                                 : pipeline.generateTextToImage(effective, parameters);
      const std::string name = validationImageName(i, prompt, size);
      saveImage(image, folder / name);
      if (baseline)
        std::printf("    Saved: baseline/%s\n", name.c_str());
      else
        std::printf("      Saved: %s\n", name.c_str());
    }
  }
}

// Creates its own output folder and loads no LoRA into the pipeline, so the images show the model
// before training.
void SimpleLoRATrainer::generateBaselineImages() {
  std::printf("Generating baseline images (no LoRA)...\n");
  std::fflush(stdout);
  const std::filesystem::path folder = config.outputDir / "baseline";
  std::filesystem::create_directories(folder);
  std::unique_ptr<Flux2Pipeline> pipeline = makeRenderingPipeline();
  renderPrompts(*pipeline, folder, true);
  std::printf("\n");
  tensor::memory::clearCache();
  std::fflush(stdout);
}

// Builds a fresh pipeline for each call and writes beside the checkpoint. Unlike the baseline run
// it does not create the folder, so checkpointDir must already exist.
void SimpleLoRATrainer::generateValidationImages(const std::filesystem::path& loraCheckpointPath,
                                                 const std::filesystem::path& checkpointDir, int64_t) {
  std::printf("  Generating validation images...\n");
  std::fflush(stdout);
  std::unique_ptr<Flux2Pipeline> pipeline = makeRenderingPipeline();
  // Merged into the pipeline's own transformer when it loads; the one being trained is untouched.
  pipeline->loadLoRA(LoRAConfig(loraCheckpointPath.string(), 1.0f));
  renderPrompts(*pipeline, checkpointDir, false);
  std::printf("    Unloading validation pipeline...\n");
  // The order matters: the pipeline lets go of its models and is destroyed first, and the cache is
  // cleared last, after the wait, so that memory it gave up can be released too.
  pipeline->clearAll();
  pipeline.reset();
  std::this_thread::sleep_for(releaseWait);
  tensor::memory::clearCache();
  std::printf("    Validation complete, memory released\n");
  std::fflush(stdout);
}

}  // namespace flux2
