// klein-image-to-image MODELS_DIR OUT.png PROMPT REFERENCE.png [REFERENCE.png ...] [--preview P.jpg]
//   [--steps N] [--seed N] [--transformer-quant Q] [--vae V] [--lora FILE [--lora-scale S]]
// One FLUX.2 klein 4B image-to-image generation through the library's pipeline (the engine's
// protocol takes no reference images), steered by one to three reference images. Prints one JSON
// event per line as the engine does: step, preview, then done or error. The output takes the first
// reference's size, scaled down to the engine's largest side when it is larger.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Flux2Core/Configuration/ModelRegistry.h"
#include "Flux2Core/LoRA/LoRAConfig.h"
#include "Flux2Core/Loading/ModelsDirectory.h"
#include "Flux2Core/Pipeline/Flux2Pipeline.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Platform/Files/AtomicFile.h"
#include "Platform/Files/FileError.h"
#include "Platform/Image/ImageDecoder.h"
#include "Platform/Image/JpegCodec.h"
#include "Platform/Image/PngCodec.h"
#include "Platform/System/CommandLine.h"
#include "sv-image/Engine.h"

namespace {

const char* const usage =
    R"(usage: klein-image-to-image MODELS_DIR OUT.png PROMPT REFERENCE.png [REFERENCE.png ...]
                            [--preview P.jpg] [--steps N] [--seed N] [--transformer-quant Q] [--vae V]
                            [--lora FILE [--lora-scale S]]

One FLUX.2 klein 4B image-to-image generation, steered by one to three reference images, through
the library's pipeline (sv-image's requests take no reference images). Prints one JSON event per
line as sv-image does: step, preview, then done or error.

  MODELS_DIR             a klein models folder as sv-image's models_dir reads it (the text encoder
                         is fetched from the model hub when none is found)
  OUT.png                the PNG to write; it takes the first reference's size, scaled down to at
                         most 4096 pixels a side
  PROMPT                 the text prompt
  REFERENCE.png          a reference image: PNG, JPEG, WebP, BMP or TIFF, recognised by content
  --preview P.jpg        a JPEG preview rewritten after every step but the last
  --steps N              denoising steps, 1 to 1000 (4)
  --seed N               the seed, 0 to 2^64 - 1 (42)
  --transformer-quant Q  bf16, qint8 (default), int4, mxfp8, mxfp4 or nvfp4
  --vae V                small-decoder (default) or standard
  --lora FILE            a LoRA adapter merged into the transformer, such as the
                         lora_final.safetensors that klein-lora-training writes
  --lora-scale S         how strongly the adapter applies, any number (1; 0 is none)
  --help                 this text

Example:
  build/tools/KleinImageToImage/klein-image-to-image /tmp/klein/models /tmp/out.png "in winter" ref.png

More in README.md, section "FLUX.2 klein".
)";

void emit(const nlohmann::json& event) {
  std::printf("%s\n", event.dump().c_str());
  std::fflush(stdout);
}

bool writeImage(const platform::RgbImage& image, const std::string& path, bool jpeg) {
  try {
    platform::files::AtomicFile file(path);
    const bool ok =
        jpeg ? platform::JpegCodec::write(image, file.stream(), 0.8) : platform::PngCodec::write(image, file.stream());
    if (ok) file.commit();
    return ok;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::answerHelp(platform::CommandLine(argc, argv), usage);
  std::vector<std::string> positional;
  std::string preview, quant = "qint8", vae = "small-decoder";
  int64_t steps = 4;
  uint64_t seed = 42;
  std::string lora;
  std::optional<float> loraScale;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      const std::string value = argv[++i];
      if (a == "--preview") {
        platform::refuseEmptyPath(usage, value);
        preview = value;
      } else if (a == "--steps") {
        // As the engine takes them: no step at all would only decode the starting noise.
        if (!platform::numberArgument(value, steps) || steps < 1 || steps > 1000)
          return std::fprintf(stderr, "--steps needs a whole number from 1 to 1000, not %s\n", value.c_str()), 2;
      } else if (a == "--seed") {
        if (!platform::numberArgument(value, seed))
          return std::fprintf(stderr, "--seed needs a whole number from 0 to 2^64 - 1, not %s\n", value.c_str()), 2;
      } else if (a == "--lora") {
        platform::refuseEmptyPath(usage, value);
        lora = value;
      } else if (a == "--lora-scale") {
        float scale = 0;
        if (!platform::numberArgument(value, scale) || !std::isfinite(scale))
          return std::fprintf(stderr, "--lora-scale needs a number, such as 0.8, not %s\n", value.c_str()), 2;
        loraScale = scale;
      } else if (a == "--transformer-quant")
        quant = value;
      else if (a == "--vae")
        vae = value;
      else
        return std::fprintf(stderr, "unknown option %s\n", a.c_str()), 2;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() < 4) {
    std::fprintf(stderr,
                 "usage: klein-image-to-image MODELS_DIR OUT.png PROMPT REFERENCE.png... [options] (see --help)\n");
    return 2;
  }
  // Every argument but the prompt names a folder or a file.
  for (size_t i = 0; i < positional.size(); ++i)
    if (i != 2) platform::refuseEmptyPath(usage, positional[i]);
  platform::refuseOptionAsOutput("klein-image-to-image", positional[1]);
  platform::refuseOptionAsOutput("klein-image-to-image", preview);
  const auto q = flux2::TransformerQuantization::fromRawValue(quant);
  const auto v = flux2::ModelRegistry::VAEVariant::fromRawValue(vae);
  if (!q || !v) return std::fprintf(stderr, "unknown transformer quantization or VAE\n"), 2;
  if (loraScale && lora.empty())
    return std::fprintf(stderr, "--lora-scale scales an adapter: give it with --lora FILE\n"), 2;
  const std::string out = positional[1], prompt = positional[2];
  std::vector<platform::RgbImage> references;
  for (size_t i = 3; i < positional.size(); ++i) {
    auto image = platform::ImageDecoder::read(positional[i]);
    if (!image) return std::fprintf(stderr, "cannot read %s\n", positional[i].c_str()), 2;
    references.push_back(std::move(*image));
  }

  // An output that cannot even be begun fails now, as the write would at the end of the work.
  try {
    platform::files::AtomicFile::tryBegin(out);
  } catch (const platform::files::FileError& e) {
    emit({{"event", "error"}, {"code", "failed"}, {"message", "cannot write " + e.forTarget(out)}});
    return 1;
  }

  flux2::setModelsDirectory(std::filesystem::path(positional[0]));
  flux2::Flux2Pipeline pipeline(flux2::Flux2Model::klein4B, {flux2::MistralQuantization::mlx8bit, *q}, std::nullopt,
                                *v);
  // Read now, before any model: a wrong file is a mistake on the command line.
  if (!lora.empty()) {
    try {
      // A file without adapter pairs (the transformer's own weights, say) would change nothing.
      if (pipeline.loadLoRA(flux2::LoRAConfig(lora, loraScale)).numLayers == 0)
        return std::fprintf(stderr,
                            "--lora %s holds no LoRA adapter: no NAME.lora_A.weight with its NAME.lora_B.weight\n",
                            lora.c_str()),
               2;
    } catch (const std::exception& e) {
      return std::fprintf(stderr, "--lora %s: %s\n", lora.c_str(), e.what()), 2;
    }
  }
  flux2::Flux2GenerationParameters p;
  // A camera's picture is larger than the engine ever generates, and would take hours and
  // gigabytes: the output keeps the first reference's shape within the engine's largest side.
  const auto& first = references.front();
  const int64_t longest = std::max(first.width, first.height), most = svimage::Engine::maxSide;
  p.width = first.width, p.height = first.height;
  if (longest > most) {
    const auto scaled = [&](int side) {
      return std::max<int64_t>(1, std::llround(double(side) * double(most) / double(longest)));
    };
    p.width = scaled(first.width), p.height = scaled(first.height);
    std::fprintf(stderr, "the reference is %d x %d; the output is scaled to %lld x %lld (at most %lld a side)\n",
                 first.width, first.height, static_cast<long long>(*p.width), static_cast<long long>(*p.height),
                 static_cast<long long>(most));
  }
  p.steps = steps;
  p.seed = seed;
  p.onProgress = [](int64_t step, int64_t total) { emit({{"event", "step"}, {"step", step}, {"steps", total}}); };
  if (!preview.empty()) {
    p.checkpointInterval = 1;
    p.onCheckpoint = [&](int64_t step, const platform::RgbImage& image) {
      // As the engine reports them: only a preview that was written.
      if (writeImage(image, preview, true)) emit({{"event", "preview"}, {"step", step}, {"path", preview}});
    };
  }
  try {
    const auto image = pipeline.generateImageToImage(prompt, references, p);
    if (!writeImage(image, out, false)) throw std::runtime_error("cannot write " + out);
    emit({{"event", "done"},
          {"path", out},
          {"width", image.width},
          {"height", image.height},
          {"references", references.size()}});
  } catch (const flux2::Flux2Error& e) {
    emit({{"event", "error"}, {"code", "failed"}, {"message", e.caseText()}});
    return 1;
  } catch (const std::exception& e) {
    emit({{"event", "error"}, {"code", "failed"}, {"message", e.what()}});
    return 1;
  }
  return 0;
}
