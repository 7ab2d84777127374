// klein-lora-generation MODELS_DIR ADAPTER OUT.png PROMPT [--scale S] [--size W H] [--steps N] [--seed N]
// A FLUX.2 klein 4B picture made with a LoRA adapter, such as the one klein-lora-training
// writes: the library road a program of your own takes. generate() is the README's example
// ("LoRA training"), word for word.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Flux2Core/LoRA/LoRAConfig.h"
#include "Flux2Core/Loading/ModelsDirectory.h"
#include "Flux2Core/Pipeline/Flux2Pipeline.h"
#include "Platform/Files/AtomicFile.h"
#include "Platform/Image/PngCodec.h"
#include "Platform/System/CommandLine.h"

namespace {

// Errors leave as exceptions, which main() turns into a message and status 1. The order matters:
// the models directory is set before the pipeline looks anything up, and the adapter is registered
// before generation loads the transformer it is merged into.
void generate(const std::filesystem::path& models, const std::filesystem::path& adapter, float scale,
              const std::string& prompt, const std::filesystem::path& out, int64_t width, int64_t height, int64_t steps,
              uint64_t seed) {
  using namespace flux2;
  setModelsDirectory(models);  // where the parts are found or fetched to, by every lookup
  Flux2Pipeline pipeline(Flux2Model::klein4B, {MistralQuantization::mlx8bit, TransformerQuantization::qint8});
  pipeline.loadLoRA(LoRAConfig(adapter.string(), scale));  // merged into the transformer as it loads

  Flux2GenerationParameters parameters;
  parameters.width = width;
  parameters.height = height;
  parameters.steps = steps;
  parameters.seed = seed;
  const platform::RgbImage image = pipeline.generateTextToImage(prompt, parameters);

  // Opened only once the picture exists, so a failed generation never gets as far as the output
  // file.
  platform::files::AtomicFile file(out.string());  // written whole, or not at all
  // Throwing here skips commit(), so a picture that failed to encode is not put in place.
  if (!platform::PngCodec::write(image, file.stream())) throw std::runtime_error("cannot encode " + out.string());
  file.commit();
}

const char* const usage =
    R"usage(usage: klein-lora-generation MODELS_DIR ADAPTER OUT.png PROMPT [--scale S] [--size W H] [--steps N] [--seed N]

Makes one FLUX.2 klein 4B picture from a prompt with a LoRA adapter merged into the transformer,
through the library; prints the picture's path.

  MODELS_DIR   where the parts are found or fetched to: the standard VAE, the Qwen3 text encoder
               and the 8-bit transformer (black-forest-labs/FLUX.2-klein-4B), as sv-image's
  ADAPTER      the adapter, such as OUTPUT_DIR/lora_final.safetensors of klein-lora-training
               (name its trigger word, "sks" there, in the prompt)
  OUT.png      the PNG to write
  PROMPT       the text prompt
  --scale S    how strongly the adapter applies, any number (1; 0 is none)
  --size W H   the picture's width and height in pixels, 64 to 4096 (1024 1024)
  --steps N    denoising steps, 1 to 1000 (4)
  --seed N     the seed, 0 to 2^64 - 1 (42)
  --help       this text

More in README.md, section "LoRA training (library only)".
)usage";

}  // namespace

int main(int argc, char** argv) {
  platform::CommandLine line(argc, argv);
  // Has to come before the loop below, which has no branch for --help and would report it as an
  // option lacking a value or an unknown one.
  platform::answerHelp(line, usage);
  std::vector<std::string> args = line.arguments(), positional;
  // These defaults are repeated in the usage text; change both together.
  float scale = 1;
  int64_t width = 1024, height = 1024, steps = 4;
  uint64_t seed = 42;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Options may stand before, between or after the positional arguments. Anything starting with
    // two dashes counts as an option, so a prompt can't begin that way.
    if (a.rfind("--", 0) != 0) {
      positional.push_back(a);
      continue;
    }
    const bool size = a == "--size";
    // Makes sure the values exist before they are read: with 6 arguments and --size at index 4, 4
    // + 2 >= 6, so a single value is refused. The comma operator prints the message, then returns
    // 2.
    if (i + (size ? 2 : 1) >= args.size())
      return std::fprintf(stderr, "%s needs %s (see --help)\n", a.c_str(), size ? "two values" : "a value"), 2;
    // Values are taken without looking for dashes, so "--scale -0.5" works. Advancing i leaves `a`
    // bound to the option's name.
    const std::string value = args[++i];
    if (a == "--scale") {
      // Zero and negative scales pass; infinities and NaN don't.
      if (!platform::numberArgument(value, scale) || !std::isfinite(scale))
        return std::fprintf(stderr, "--scale needs a number, such as 0.8, not %s\n", value.c_str()), 2;
    } else if (size) {
      const std::string other = args[++i];
      // One test bounds both sides: 32 by 1024 fails because the smaller is below 64. It is
      // reached only when both numbers have parsed.
      if (!platform::numberArgument(value, width) || !platform::numberArgument(other, height) ||
          std::min(width, height) < 64 || std::max(width, height) > 4096)
        return std::fprintf(stderr, "--size needs two whole numbers from 64 to 4096, not %s %s\n", value.c_str(),
                            other.c_str()),
               2;
    } else if (a == "--steps") {
      if (!platform::numberArgument(value, steps) || steps < 1 || steps > 1000)
        return std::fprintf(stderr, "--steps needs a whole number from 1 to 1000, not %s\n", value.c_str()), 2;
    } else if (a == "--seed") {
      // No range test is needed, as the type itself spans 0 to 2^64 - 1.
      if (!platform::numberArgument(value, seed))
        return std::fprintf(stderr, "--seed needs a whole number from 0 to 2^64 - 1, not %s\n", value.c_str()), 2;
    } else {
      return std::fprintf(stderr, "unknown option %s (see --help)\n", a.c_str()), 2;
    }
  }
  // A prompt of several words must be quoted in the shell, or each word counts as a positional
  // argument.
  if (positional.size() != 4) {
    std::fprintf(stderr, "usage: klein-lora-generation MODELS_DIR ADAPTER OUT.png PROMPT [options] (see --help)\n");
    return 2;
  }
  // Only the first three are paths; the prompt at index 3 is not checked here.
  for (size_t i = 0; i < 3; ++i) platform::refuseEmptyPath(usage, positional[i]);
  platform::refuseOptionAsOutput("klein-lora-generation", positional[2]);
  try {
    // The prompt goes before the output path here, the reverse of the command line; the two have
    // different types in generate().
    generate(positional[0], positional[1], scale, positional[3], positional[2], width, height, steps, seed);
  } catch (const std::exception& e) {
    // Status 1 marks a failed run, 2 a wrong command line.
    std::fprintf(stderr, "klein-lora-generation: %s\n", e.what());
    return 1;
  }
  // Reached only after the file is committed. Errors go to standard error, so a script can capture
  // the path from standard output.
  std::printf("%s\n", positional[2].c_str());
}
