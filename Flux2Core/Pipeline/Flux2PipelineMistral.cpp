// The Mistral text encoder's part of a request: the dev model's adapter, and the vision-language
// model that describes images, which for a klein model is loaded in place of its text model for
// the duration (the caller swaps the klein model out and back).
#include "Flux2Core/Loading/Flux2TextEncoder.h"
#include "Flux2Core/Pipeline/Flux2Pipeline.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Platform/Hub/HubError.h"

namespace flux2 {

namespace {

// A temporary adapter for one piece of work, unloaded afterwards.
template <class F>
auto withTemporaryMistral(MistralQuantization quantization, const char* loading, F&& work) {
  Flux2Debug::info(loading);
  auto mistral = std::make_shared<Flux2TextEncoder>(quantization);
  mistral->load(std::nullopt);
  auto answer = work(*mistral);
  Flux2Debug::info("Unloading Mistral VLM...");
  mistral->unload();
  return answer;
}

}  // namespace

void Flux2Pipeline::loadMistralEncoder() {
  textEncoder_ = std::make_shared<Flux2TextEncoder>(quantization.textEncoder);
  textEncoder_->shouldAbort = [this] { return cancelRequested.isCancelled(); };
  try {
    textEncoder_->load(std::nullopt);
  } catch (const platform::hub::HubError& e) {
    textEncoder_.reset();
    rethrowStoppedFetch(e);
  } catch (...) {
    textEncoder_.reset();
    throw;
  }
}

void Flux2Pipeline::unloadMistralEncoder() {
  if (textEncoder_) textEncoder_->unload();
  textEncoder_.reset();
}

std::vector<std::string> Flux2Pipeline::describeImagePaths(const std::vector<std::string>& paths,
                                                           const std::string& context) {
  if (model == Flux2Model::dev) return textEncoder_->describeImagePathsForPrompt(paths, context);
  return withTemporaryMistral(quantization.textEncoder, "Loading Mistral VLM for image interpretation...",
                              [&](Flux2TextEncoder& m) { return m.describeImagePathsForPrompt(paths, context); });
}

std::string Flux2Pipeline::upsampleWithImages(const std::string& prompt,
                                              const std::vector<platform::RgbImage>& images) {
  if (model == Flux2Model::dev) return textEncoder_->upsamplePromptWithImages(prompt, images);
  return withTemporaryMistral(
      quantization.textEncoder, "Loading Mistral VLM for image analysis...", [&](Flux2TextEncoder& m) {
        Flux2Debug::info("Upsampling prompt with " + std::to_string(images.size()) + " reference image(s)...");
        return m.upsamplePromptWithImages(prompt, images);
      });
}

std::pair<tensor::Array, std::string> Flux2Pipeline::encodeWithMistral(const std::string& prompt, bool upsample) {
  auto encoded = textEncoder_->encodeWithPrompt(prompt, upsample);
  return {encoded.embeddings, encoded.usedPrompt};
}

}  // namespace flux2
