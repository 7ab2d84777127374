// The small klein models folder: laid out where the model store and the text-encoder lookups find
// it, with Diffusers checkpoint names and the sizes in its configurations.
#include <gtest/gtest.h>
#include <unistd.h>

#include "Flux2Core/Configuration/Flux2TransformerConfig.h"
#include "Flux2Core/Configuration/ModelRegistry.h"
#include "Flux2Core/Configuration/VAEConfig.h"
#include "Flux2Core/Loading/Flux2ModelDownloader.h"
#include "FluxTextEncoders/Loading/TextEncoderModelDownloader.h"
#include "Tensor/IO.h"
#include "tools/KleinDemoModel/KleinDemoModel.h"

namespace flux2 {
namespace {

namespace fs = std::filesystem;
using demo::diffusersTransformerKey;
using demo::diffusersVAEKey;

// Maps module paths in the code to checkpoint keys. Mere conversion to snake case is not enough:
// the output projection is to_out.0 in double blocks but to_out in single blocks, and
// ff.activation.proj is stored as ff.linear_in.
TEST(KleinDemoModel, CheckpointNamesAreTheDiffusersOnes) {
  const std::pair<const char*, const char*> transformer[] = {
      {"singleTransformerBlocks.7.attn.toQkvMlp.weight", "single_transformer_blocks.7.attn.to_qkv_mlp_proj.weight"},
      {"singleTransformerBlocks.7.attn.toOut.weight", "single_transformer_blocks.7.attn.to_out.weight"},
      {"transformerBlocks.3.attn.toOut.weight", "transformer_blocks.3.attn.to_out.0.weight"},
      {"timeGuidanceEmbed.timestepEmbedder.linear1.weight", "time_guidance_embed.timestep_embedder.linear_1.weight"},
      {"transformerBlocks.0.ff.activation.proj.weight", "transformer_blocks.0.ff.linear_in.weight"},
      {"transformerBlocks.0.ffContext.linearOut.weight", "transformer_blocks.0.ff_context.linear_out.weight"},
      {"transformerBlocks.1.attn.normAddedK.weight", "transformer_blocks.1.attn.norm_added_k.weight"},
      {"doubleStreamModulationTxt.linear.weight", "double_stream_modulation_txt.linear.weight"},
      {"normOut.linear.weight", "norm_out.linear.weight"},
  };
  for (const auto& [path, key] : transformer) EXPECT_EQ(diffusersTransformerKey(path), key);
  // The VAE modules are numbered by position while the checkpoint names them by role. In a down or
  // up block, child 0 is the list of resnets and child 1 the sampler, so downBlocks.1.0.0 becomes
  // down_blocks.1.resnets.0. In the middle block, children 0 and 2 are resnets 0 and 1, and child
  // 1 is attention 0.
  const std::pair<const char*, const char*> vae[] = {
      {"encoder.downBlocks.1.0.0.conv1.weight", "encoder.down_blocks.1.resnets.0.conv1.weight"},
      {"encoder.downBlocks.0.1.conv.bias", "encoder.down_blocks.0.downsamplers.0.conv.bias"},
      {"decoder.upBlocks.2.1.conv.weight", "decoder.up_blocks.2.upsamplers.0.conv.weight"},
      {"decoder.upBlocks.0.0.2.convShortcut.weight", "decoder.up_blocks.0.resnets.2.conv_shortcut.weight"},
      {"decoder.midBlock.1.toOut.weight", "decoder.mid_block.attentions.0.to_out.0.weight"},
      {"encoder.midBlock.2.norm1.weight", "encoder.mid_block.resnets.1.norm1.weight"},
      {"postQuantConv.weight", "post_quant_conv.weight"},
      {"quantConv.bias", "quant_conv.bias"},
      {"encoder.convNormOut.weight", "encoder.conv_norm_out.weight"},
  };
  for (const auto& [path, key] : vae) EXPECT_EQ(diffusersVAEKey(path), key);
}

TEST(KleinDemoModel, EveryPartIsFoundCompleteWithItsSizes) {
  // The process id keeps test processes that run at the same time out of each other's folders.
  const fs::path models = fs::temp_directory_path() / ("klein-demo-" + std::to_string(::getpid()));
  fs::remove_all(models);
  demo::KleinDemoModelSpec spec;
  const auto written = demo::writeKleinDemoModel(models, spec);
  // The registry's directory is saved because it outlives this test and may already have been set
  // by another one.
  const auto previous = ModelRegistry::customModelsDirectory();
  ModelRegistry::setCustomModelsDirectory(models);
  fluxtext::TextEncoderModelDownloader::setCustomModelsDirectory(models);

  using TV = ModelRegistry::TransformerVariant;
  using Component = ModelRegistry::ModelComponent;
  // The ordinary lookups must return the very folders the writer reported, which proves both the
  // layout and that each part is complete enough to be accepted.
  EXPECT_EQ(Flux2ModelDownloader::findModelPath(Component::transformer(TV::klein4B_bf16)), written.transformerBf16);
  EXPECT_EQ(Flux2ModelDownloader::findModelPath(Component::transformer(TV::klein4B_8bit)), written.transformer8bit);
  EXPECT_EQ(Flux2ModelDownloader::findModelPath(Component::vae(ModelRegistry::VAEVariant::standard)),
            written.vaeStandard);
  EXPECT_EQ(Flux2ModelDownloader::findModelPath(Component::vae(ModelRegistry::VAEVariant::smallDecoder)),
            written.vaeSmallDecoder);
  EXPECT_EQ(fluxtext::TextEncoderModelDownloader::findQwen3ModelPath(fluxtext::Qwen3Variant::qwen3_4B_8bit),
            written.textEncoder);

  const auto transformer = Flux2TransformerConfig::load((written.transformerBf16 / "config.json").string());
  EXPECT_EQ(transformer.numLayers, spec.doubleBlocks);
  EXPECT_EQ(transformer.numSingleLayers, spec.singleBlocks);
  // Sizes are read back from the written configuration and compared with the spec, so a change to
  // the spec's defaults needs no change here.
  EXPECT_EQ(transformer.innerDim(), spec.heads * spec.headDim);
  // The transformer's text input is three text hidden widths long; with a hidden width of 64, for
  // example, it would be 192.
  EXPECT_EQ(transformer.jointAttentionDim, 3 * spec.textHidden);
  EXPECT_FALSE(transformer.guidanceEmbeds);
  const auto small = VAEConfig::load((written.vaeSmallDecoder / "config.json").string());
  EXPECT_EQ(small.effectiveDecoderChannels(), spec.smallDecoderChannels);
  // The two VAE folders must stay distinguishable by their configuration, since the pipeline
  // offers both as variants.
  EXPECT_FALSE(VAEConfig::load((written.vaeStandard / "config.json").string()).isSmallDecoder());

  // The 8-bit folder holds each matrix as int8 data with one scale per row.
  const auto header =
      tensor::io::readSafetensorsHeader((written.transformer8bit / "diffusion_pytorch_model.safetensors").string());
  // Counts the two halves of each quantized matrix, which are stored as separate tensors with the
  // suffixes ._data and ._scale.
  int data = 0, scales = 0;
  for (const auto& t : header.tensors) {
    // The suffix is six characters long, so the size test asks for a real name in front of it.
    if (t.name.size() > 6 && t.name.ends_with("._data")) {
      ++data;
      EXPECT_EQ(t.fileDtype, "I8") << t.name;
    }
    if (t.name.ends_with("._scale")) ++scales;
    // A search with rfind limited to position 0 succeeds only when the name begins with the
    // prefix.
    EXPECT_EQ(t.name.rfind("transformer.", 0), 0u) << t.name;
  }
  // Without this, a file with no quantized tensors would pass the next comparison as 0 == 0.
  EXPECT_GT(data, 0);
  EXPECT_EQ(data, scales);

  // Both settings are process-wide, so they are put back before the folder is deleted; otherwise
  // later tests would look for models in a directory that is gone. The text-encoder override is
  // cleared, not restored to an earlier value.
  ModelRegistry::setCustomModelsDirectory(previous);
  fluxtext::TextEncoderModelDownloader::setCustomModelsDirectory(std::nullopt);
  fs::remove_all(models);
}

}  // namespace
}  // namespace flux2
