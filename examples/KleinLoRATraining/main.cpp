// klein-lora-training MODELS_DIR DATA_DIR OUTPUT_DIR [--steps N]
// A LoRA adapter for FLUX.2 klein 4B trained from a captioned image folder: the library road a
// program of your own takes. train() is the README's example ("LoRA training"), word for word.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Flux2Core/Loading/KleinTextEncoder.h"
#include "Flux2Core/Loading/ModelsDirectory.h"
#include "Flux2Core/Loading/TrainingTextEncoder.h"
#include "Flux2Core/Pipeline/Flux2Pipeline.h"
#include "Flux2Core/Training/Data/CaptionParser.h"
#include "Flux2Core/Training/LoRATrainingHelper.h"
#include "Flux2Core/Training/Loop/SimpleLoRATrainer.h"
#include "Platform/Serving/EventChannel.h"
#include "Platform/Serving/StandardDescriptors.h"
#include "Platform/System/CommandLine.h"

namespace {

void train(const std::filesystem::path& models, const std::filesystem::path& data, const std::filesystem::path& output,
           int64_t steps) {
  using namespace flux2;
  setModelsDirectory(models);  // where the parts are found or fetched to, by every lookup
  // Each image with its caption (NAME.txt beside it, or its line of a metadata.jsonl).
  const auto files = CaptionParser{}.captionedImages(data);

  Flux2Pipeline pipeline(Flux2Model::klein4B, {MistralQuantization::mlx8bit, TransformerQuantization::bf16});
  pipeline.ensureVAELoaded();
  auto textEncoder = TrainingTextEncoder::klein(
      std::make_shared<KleinTextEncoder>(fluxtext::KleinVariant::klein4B, MistralQuantization::mlx8bit));
  const auto prepared = LoRATrainingHelper::prepareTrainingData(files, *pipeline.vaeForChains(), *textEncoder, "sks");
  textEncoder->unload();

  SimpleLoRAConfig config(output);  // every output goes below this folder
  config.maxSteps = steps;
  config.dopEnabled = false;  // no preservation captions in this run
  auto transformer = LoRATrainingHelper::loadTransformerForTraining(Flux2Model::klein4B);
  TrainingSession session(config.outputDir);
  session.start(config, Flux2Model::klein4B, ResumeMode::autoResume(), *transformer, prepared.latents,
                prepared.embeddings, pipeline.vaeForChains(), SimpleLoRATrainer::TextEncoderFunction());
}

const char* const usage = R"usage(usage: klein-lora-training MODELS_DIR DATA_DIR OUTPUT_DIR [--steps N]

Trains a LoRA adapter for the FLUX.2 klein 4B transformer from a folder of captioned images,
through the library, with the trigger word "sks" before every caption; prints the adapter's path
alone on standard output (lora=$(klein-lora-training ...)), the training's log on standard error.

  MODELS_DIR   where the parts are found or fetched to: the standard VAE, the Qwen3 text encoder
               and the bf16 base transformer (black-forest-labs/FLUX.2-klein-base-4B)
  DATA_DIR     the images, each beside its caption (toy1.png and toy1.txt), or a metadata.jsonl
  OUTPUT_DIR   every output: lora_final.safetensors, checkpoint_<step>/ every 250 steps, ...;
               a run there before is continued from its newest checkpoint
  --steps N    training steps, 1 or more (500)
  --help       this text

More in README.md, section "LoRA training (library only)".
)usage";

}  // namespace

int main(int argc, char** argv) {
  platform::serving::reserveStandardDescriptors();
  platform::CommandLine line(argc, argv);
  platform::answerHelp(line, usage);
  std::vector<std::string> args = line.arguments();
  int64_t steps = 500;
  if (args.size() == 5 && args[3] == "--steps") {
    const std::string& text = args[4];
    if (!platform::numberArgument(text, steps) || steps < 1)
      return std::fprintf(stderr, "--steps needs a whole number of 1 or more, not %s\n", text.c_str()), 2;
    args.resize(3);
  }
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: klein-lora-training MODELS_DIR DATA_DIR OUTPUT_DIR [--steps N] (see --help)\n");
    return 2;
  }
  for (const std::string& path : args) platform::refuseEmptyPath(usage, path);
  platform::refuseOptionAsOutput("klein-lora-training", args[2]);
  // The library logs its training on standard output; only the adapter's path may reach it.
  platform::serving::EventChannel::shared().takePrivateStandardOutput();
  try {
    train(args[0], args[1], args[2], steps);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "klein-lora-training: %s\n", e.what());
    return 1;
  }
  platform::serving::EventChannel::shared().emitLine(
      (std::filesystem::path(args[2]) / "lora_final.safetensors").string());
}
