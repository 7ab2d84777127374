// The Mistral text encoder's part of a request: the dev model's adapter and the vision-language
// model that describes images. The Mistral adapter is not part of this build yet, so these fail
// with a reason and the klein text-to-image and image-to-image roads never reach them.
#include "Flux2Core/Pipeline/Flux2Pipeline.h"
#include "Flux2Core/Utils/Flux2Error.h"

namespace flux2 {

namespace {

[[noreturn]] void unavailable() {
  throw Flux2Error::modelNotLoaded("Mistral text encoder (not part of this build yet)");
}

}  // namespace

void Flux2Pipeline::loadMistralEncoder() { unavailable(); }

void Flux2Pipeline::unloadMistralEncoder() { textEncoder_.reset(); }

std::vector<std::string> Flux2Pipeline::describeImagePaths(const std::vector<std::string>&, const std::string&) {
  unavailable();
}

std::string Flux2Pipeline::upsampleWithImages(const std::string&, const std::vector<platform::RgbImage>&) {
  unavailable();
}

std::pair<tensor::Array, std::string> Flux2Pipeline::encodeWithMistral(const std::string&, bool) { unavailable(); }

}  // namespace flux2
