/*
 * Generates a FLUX.2 klein models folder from seeded random numbers. writeKleinDemoModel chooses
 * the folder names and calls the transformer, VAE and text encoder writers, each of which writes
 * its config.json before its weights. The transformer and VAE writers build the engine's own
 * network to learn tensor names and shapes, then rename the module paths to Diffusers keys.
 * Transformer and text encoder tensors pass through a ShardWriter, which needs finish() after the
 * last add(). The writers share only the spec, and each derives its random keys from the spec's
 * seed plus an offset.
 */
#include "tools/KleinDemoModel/KleinDemoModel.h"

#include <cmath>
#include <fstream>
#include <regex>
#include <utility>

#include <nlohmann/json.hpp>

#include "Flux2Core/Configuration/Flux2TransformerConfig.h"
#include "Flux2Core/Configuration/MemoryOptimizationConfig.h"
#include "Flux2Core/Configuration/VAEConfig.h"
#include "Flux2Core/Transformer/Flux2Transformer2DModel.h"
#include "Flux2Core/VAE/AutoencoderKLFlux2.h"
#include "Tensor/IO.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/Transforms.h"
#include "tests/Support/ByteLevelTokenizer.h"
#include "tests/Support/TinyCheckpoint.h"
#include "tests/Support/TinyDecoder.h"

namespace flux2::demo {

namespace fs = std::filesystem;
using tensor::Array;
using Weights = std::map<std::string, Array>;

namespace {

// Applies the rules one after another, so a later rule sees the text left by earlier ones and
// their order can matter. Each `from` must be non-empty, because an empty one matches everywhere
// and the search would not end.
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& rules) {
  for (const auto& [from, to] : rules) {
    // The search resumes behind the inserted text, so a replacement that contains its own pattern
    // is not replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// Creates the file's folder as well, which is why the writers below call it before they store
// tensors or copy tokenizer files into the same folder.
void writeJson(const fs::path& file, const nlohmann::ordered_json& json) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << json.dump(2) << "\n";
}

// Collects tensors and writes them as one file, or (with a shard size) as numbered shards of about
// that size with a "<stem>.safetensors.index.json", evaluating and releasing each shard in turn.
class ShardWriter {
 public:
  ShardWriter(fs::path folder, std::string stem, int64_t shardBytes)
      : folder_(std::move(folder)), stem_(std::move(stem)), shardBytes_(shardBytes) {}

  // The size is checked after the tensor is added, so a shard may exceed shardBytes_ by up to one
  // tensor and a tensor is never split. Keys must be distinct, as a repeated one would replace the
  // entry but still add to the byte count.
  void add(const std::string& key, const Array& a) {
    current_[key] = a;
    bytes_ += int64_t(a.nbytes());
    if (shardBytes_ > 0 && bytes_ >= shardBytes_) flush();
  }

  // Call once, after the last add(). Without sharding this is where the single file is written;
  // with sharding it writes the remainder, gives the parts their final names and writes the index.
  void finish() {
    if (shardBytes_ <= 0) {
      testsupport::saveWeights(folder_ / (stem_ + ".safetensors"), current_);
      return;
    }
    if (!current_.empty()) flush();
    const size_t n = parts_.size();
    nlohmann::ordered_json index = {{"metadata", {{"total_size", total_}}}, {"weight_map", nlohmann::json::object()}};
    for (size_t i = 0; i < n; ++i) {
      char name[96];
      // The shard count is part of each name and is known only now, hence the temporary names
      // until this point. With three parts and the stem "model", ".part-0.safetensors" becomes
      // "model-00001-of-00003.safetensors".
      std::snprintf(name, sizeof name, "%s-%05zu-of-%05zu.safetensors", stem_.c_str(), i + 1, n);
      fs::rename(folder_ / parts_[i].file, folder_ / name);
      for (const auto& key : parts_[i].keys) index["weight_map"][key] = name;
    }
    writeJson(folder_ / (stem_ + ".safetensors.index.json"), index);
  }

 private:
  // Remembers which keys went into a temporary file, since current_ is emptied after each shard
  // while the index needs every key at the end.
  struct Part {
    std::string file;
    std::vector<std::string> keys;
  };
  void flush() {
    Part part{".part-" + std::to_string(parts_.size()) + ".safetensors", {}};
    for (const auto& [key, a] : current_) part.keys.push_back(key);
    testsupport::saveWeights(folder_ / part.file, current_);
    total_ += bytes_;
    // The references must go before the cache is cleared, because a buffer still held by an array
    // is not in the cache and could not be released.
    current_.clear();
    tensor::memory::clearCache();  // the shard's buffers go back to the system, not to the cache
    bytes_ = 0;
    parts_.push_back(std::move(part));
  }

  fs::path folder_;
  std::string stem_;
  int64_t shardBytes_;
  Weights current_;
  int64_t bytes_ = 0, total_ = 0;
  std::vector<Part> parts_;
};

// Starts from the released configuration and replaces only the sizes, so every other setting stays
// as in klein 4B. The text width follows the encoder: a hidden width of 64 gives 192, and the
// released 2560 gives 7680.
Flux2TransformerConfig transformerConfig(const KleinDemoModelSpec& spec) {
  Flux2TransformerConfig c = Flux2TransformerConfig::klein4B();
  c.numLayers = spec.doubleBlocks;
  c.numSingleLayers = spec.singleBlocks;
  c.attentionHeadDim = spec.headDim;
  c.numAttentionHeads = spec.heads;
  c.jointAttentionDim = 3 * spec.textHidden;
  c.axesDimsRope = spec.ropeAxes;
  return c;
}

// Both VAEs share the blockOutChannels widths; only the small-decoder one gets separate decoder
// widths, and the standard one keeps VAEConfig's default for that field.
VAEConfig vaeConfig(const KleinDemoModelSpec& spec, bool smallDecoder) {
  VAEConfig c;
  c.blockOutChannels = spec.vaeChannels;
  if (smallDecoder) c.decoderBlockOutChannels = spec.smallDecoderChannels;
  c.normNumGroups = spec.vaeGroups;
  c.layersPerBlock = spec.vaeLayersPerBlock;
  return c;
}

// Per-row symmetric 8-bit: data = round(w / scale), scale = max |w| / 127.
std::pair<Array, Array> qint8(const Array& weight) {
  // Widened to float32 so that the division and rounding are not done in bfloat16.
  const Array w = tensor::astype(weight, tensor::float32);
  // The maximum is taken over the columns and keeps that axis, so `scale` has shape {rows, 1} and
  // broadcasts over `w`. In a row whose largest magnitude is 0.5 the scale is about 0.00394, so
  // 0.1 is stored as 25 and -0.5 as -127.
  Array scale = tensor::max(tensor::abs(w), 1, true) / 127.0f;
  // The floor keeps an all-zero row from dividing by zero; its data is then simply 0.
  scale = tensor::maximum(scale, Array(1e-8f));
  const Array data =
      tensor::astype(tensor::clip(tensor::round(w / scale), Array(-127.0f), Array(127.0f)), tensor::int8);
  return {data, scale};
}

}  // namespace

// Reads the transformer and VAE sizes from the engine's configurations, while the text encoder's
// are written out here. Fields not set here, such as vocabSize, textBits and the seed, keep the
// struct's defaults.
KleinDemoModelSpec KleinDemoModelSpec::released() {
  KleinDemoModelSpec s;
  const Flux2TransformerConfig& t = Flux2TransformerConfig::klein4B();
  s.heads = t.numAttentionHeads;
  s.headDim = t.attentionHeadDim;
  s.ropeAxes = t.axesDimsRope;
  s.doubleBlocks = t.numLayers;
  s.singleBlocks = t.numSingleLayers;
  s.textHidden = 2560;
  s.textLayers = 36;
  s.textHeads = 32;
  s.textKVHeads = 8;
  // The head size has to be set on its own, since it does not follow from the hidden width: 32
  // heads of 128 make 4096, not 2560.
  s.textHeadDim = 128;
  s.textIntermediate = 9728;
  s.vaeChannels = VAEConfig::flux2Dev().blockOutChannels;
  s.smallDecoderChannels = VAEConfig::flux2SmallDecoder().effectiveDecoderChannels();
  s.vaeGroups = VAEConfig::flux2Dev().normNumGroups;
  s.vaeLayersPerBlock = VAEConfig::flux2Dev().layersPerBlock;
  // One GiB per shard; the cast comes before the shift so that it is done in 64 bits.
  s.shardBytes = int64_t(1) << 30;
  return s;
}

std::string diffusersTransformerKey(const std::string& modulePath) {
  // The two block kinds store the output projection differently.
  // "transformerBlocks.0.attn.toOut.weight" becomes "transformer_blocks.0.attn.to_out.0.weight",
  // while the same layer in a single block ends in "attn.to_out.weight" without the index.
  const bool single = modulePath.rfind("singleTransformerBlocks.", 0) == 0;
  return replaced(modulePath, {
                                  {"singleTransformerBlocks.", "single_transformer_blocks."},
                                  {"transformerBlocks.", "transformer_blocks."},
                                  {"attn.toOut.", single ? "attn.to_out." : "attn.to_out.0."},
                                  {"attn.toQ.", "attn.to_q."},
                                  {"attn.toK.", "attn.to_k."},
                                  {"attn.toV.", "attn.to_v."},
                                  {"attn.addQProj.", "attn.add_q_proj."},
                                  {"attn.addKProj.", "attn.add_k_proj."},
                                  {"attn.addVProj.", "attn.add_v_proj."},
                                  {"attn.toAddOut.", "attn.to_add_out."},
                                  {"attn.toQkvMlp.", "attn.to_qkv_mlp_proj."},
                                  {"attn.normQ.", "attn.norm_q."},
                                  {"attn.normK.", "attn.norm_k."},
                                  {"attn.normAddedQ.", "attn.norm_added_q."},
                                  {"attn.normAddedK.", "attn.norm_added_k."},
                                  {"norm1Context.", "norm1_context."},
                                  {"norm2Context.", "norm2_context."},
                                  {"ffContext.activation.proj.", "ff_context.linear_in."},
                                  {"ffContext.linearOut.", "ff_context.linear_out."},
                                  {".ff.activation.proj.", ".ff.linear_in."},
                                  {".ff.linearOut.", ".ff.linear_out."},
                                  {"xEmbedder.", "x_embedder."},
                                  {"contextEmbedder.", "context_embedder."},
                                  {"timeGuidanceEmbed.", "time_guidance_embed."},
                                  {"timestepEmbedder.", "timestep_embedder."},
                                  {"guidanceEmbedder.", "guidance_embedder."},
                                  {"linear1.", "linear_1."},
                                  {"linear2.", "linear_2."},
                                  {"doubleStreamModulationImg.", "double_stream_modulation_img."},
                                  {"doubleStreamModulationTxt.", "double_stream_modulation_txt."},
                                  {"singleStreamModulation.", "single_stream_modulation."},
                                  {"normOut.", "norm_out."},
                                  {"projOut.", "proj_out."},
                              });
}

std::string diffusersVAEKey(const std::string& modulePath) {
  // Within a down or up block, child 0 is the list of resnets and child 1 the sampler.
  // "upBlocks.1.0.2." becomes "up_blocks.1.resnets.2.", and "upBlocks.1.1.conv." becomes
  // "up_blocks.1.upsamplers.0.conv.". The block numbers vary, so this takes patterns rather than
  // fixed text, and they are static to be compiled once.
  static const std::regex resnet(R"((down|up)Blocks\.(\d+)\.0\.(\d+)\.)");
  static const std::regex sampler(R"((down|up)Blocks\.(\d+)\.1\.conv\.)");
  std::string key = std::regex_replace(modulePath, resnet, "$1_blocks.$2.resnets.$3.");
  key = std::regex_replace(key, sampler, "$1_blocks.$2.$1samplers.0.conv.");
  return replaced(key, {
                           {"midBlock.0.", "mid_block.resnets.0."},
                           {"midBlock.1.", "mid_block.attentions.0."},
                           {"midBlock.2.", "mid_block.resnets.1."},
                           {"convIn.", "conv_in."},
                           {"convOut.", "conv_out."},
                           {"convNormOut.", "conv_norm_out."},
                           {"convShortcut.", "conv_shortcut."},
                           {"groupNorm.", "group_norm."},
                           {"toQ.", "to_q."},
                           {"toK.", "to_k."},
                           {"toV.", "to_v."},
                           {"toOut.", "to_out.0."},
                           {"postQuantConv.", "post_quant_conv."},
                           {"quantConv.", "quant_conv."},
                       });
}

// Writes one transformer folder and returns the bfloat16 weights under their module paths, or an
// empty map if the spec does not keep them. The draws do not depend on `quantized`, so two calls
// with one spec produce the same weights in both formats.
Weights writeTransformer(const fs::path& folder, const KleinDemoModelSpec& spec, bool quantized) {
  const Flux2TransformerConfig config = transformerConfig(spec);
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["_class_name"] = "Flux2Transformer2DModel";
  // Held in a named variable because items() only refers to the object, and a temporary could be
  // gone before the loop runs.
  const nlohmann::json fields = config.toJson();
  for (const auto& [k, v] : fields.items()) json[k] = v;
  writeJson(folder / "config.json", json);

  Weights modulePaths;
  ShardWriter writer(folder, "diffusion_pytorch_model", spec.shardBytes);
  // The network gives the names and shapes; each tensor is drawn on its own (matrices uniform in
  // ±1/sqrt(fan-in) as the layers initialise, norm scales around 1), so only the shard being
  // written is ever in memory.
  const Flux2Transformer2DModel model(config, MemoryOptimizationConfig::disabled);
  uint64_t index = 0;
  for (const auto& [path, slot] : model.parameters()) {
    // Each tensor's key comes from the seed and its position in the parameter list: with seed 1
    // they run 8919, 8920 and so on. The VAEs and the text encoder use offsets 2 to 4, so for one
    // seed their keys differ from these.
    const tensor::Array key = tensor::random::key(spec.seed * 7919 + 1000 + index++);
    // A linear weight is {outputs, inputs}, so shape(1) is the fan-in: 64 inputs give draws within
    // ±0.125.
    const double bound = slot.ndim() == 2 ? 1.0 / std::sqrt(double(slot.shape(1))) : 0.5;
    Array a = tensor::random::uniform(slot.shape(), tensor::float32, slot.ndim() == 2 ? -bound : 0.5,
                                      slot.ndim() == 2 ? bound : 1.5, key);
    // Rounded to bfloat16 before quantizing, so the 8-bit file is derived from exactly the values
    // the bf16 file stores.
    a = tensor::astype(a, tensor::bfloat16);
    // A kept tensor stays in memory after its shard is written, so sharding lowers the peak only
    // with this flag off.
    if (spec.keepTransformerWeights) modulePaths[path] = a;
    const std::string name = diffusersTransformerKey(path);
    // Only matrices are quantized, each into two tensors such as
    // "transformer.x_embedder.weight._data" and "._scale". Other tensors stay bfloat16, and in the
    // quantized file they carry the same prefix.
    if (quantized && a.ndim() == 2) {
      auto [data, scale] = qint8(a);
      writer.add("transformer." + name + "._data", data);
      writer.add("transformer." + name + "._scale", scale);
    } else {
      writer.add((quantized ? "transformer." : "") + name, a);
    }
  }
  writer.finish();
  return modulePaths;
}

void writeVAE(const fs::path& folder, const KleinDemoModelSpec& spec, bool smallDecoder) {
  const VAEConfig config = vaeConfig(spec, smallDecoder);
  Weights stored;
  {
    // The scope must enclose both the network's construction, which draws the initial weights, and
    // the two draws at the end of the block. With seed 1 the standard VAE uses 7921 and the
    // small-decoder one 7922.
    tensor::random::KeyScope scope(spec.seed * 7919 + (smallDecoder ? 3 : 2));
    AutoencoderKLFlux2 vae(config);
    for (const auto& [path, a] : vae.parameters()) {
      if (path.rfind("latentBatchNorm.", 0) == 0) continue;  // the released VAE's latent norm has no affine part
      // A kernel held by the network as {32, 3, 3, 16} ends up in the file as {32, 16, 3, 3}.
      Array w = tensor::astype(a, tensor::bfloat16);
      // Convolution kernels are stored output, input, kernel rows, kernel columns.
      if (w.ndim() == 4) w = tensor::transpose(w, {0, 3, 1, 2});
      stored[diffusersVAEKey(path)] = w;
    }
    // The statistics cover latents packed in 2 by 2 patches, matching patch_size below, so each
    // latent channel counts four times: 32 channels would need 128 entries.
    const int64_t packed = 4 * config.latentChannels;
    stored["bn.running_mean"] = tensor::random::normal({packed}, tensor::float32, 0.0, 0.1);
    // Drawn between 0.5 and 1.5 so that the variance stays positive and its square root can be
    // divided by.
    stored["bn.running_var"] = tensor::random::uniform({packed}, tensor::float32, 0.5, 1.5);
  }
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["_class_name"] = "AutoencoderKLFlux2";
  const nlohmann::ordered_json fields = config.toJson();
  for (const auto& [k, v] : fields.items()) json[k] = v;
  json["patch_size"] = {2, 2};
  writeJson(folder / "config.json", json);
  testsupport::saveWeights(folder / "diffusion_pytorch_model.safetensors", stored);
}

bool writeTextEncoder(const fs::path& folder, const KleinDemoModelSpec& s) {
  // The tiny decoders' Qwen3 checkpoint layout at this spec's widths.
  fluxtext::tiny::Spec layout;
  layout.layers = int(s.textLayers);
  layout.hidden = int(s.textHidden);
  layout.heads = int(s.textHeads);
  layout.kvHeads = int(s.textKVHeads);
  layout.headDim = int(s.textHeadDim);
  layout.intermediate = int(s.textIntermediate);
  layout.vocab = int(s.vocabSize);
  layout.ropeTheta = 1000000.0f;
  // The same value goes into the configuration and into storePacked, and the two must agree for
  // the packed weights to be read back correctly.
  const int group = 64;
  nlohmann::json config = fluxtext::tiny::configJson(layout);
  config["architectures"] = {"Qwen3ForCausalLM"};
  config["model_type"] = "qwen3";
  config["max_position_embeddings"] = 40960;
  config["hidden_act"] = "silu";
  config["attention_bias"] = false;
  // With textBits 0 the entry is left out, in step with the plain bfloat16 tensors stored below.
  if (s.textBits) config["quantization"] = {{"group_size", group}, {"bits", s.textBits}};
  writeJson(folder / "config.json", config);
  writeJson(folder / "generation_config.json", {{"bos_token_id", 151643}, {"eos_token_id", 151645}});

  ShardWriter stored(folder, "model", s.shardBytes);
  {
    tensor::random::KeyScope scope(s.seed * 7919 + 4);
    // Uniform draws of the same spread: a fraction of the cost of normal ones for the large table.
    const auto normal = [](tensor::Shape shape, double scale) {
      // A uniform range of ±b has standard deviation b/√3, so a scale of 0.1 needs a bound of
      // about 0.173.
      const double bound = scale * std::sqrt(3.0);
      return tensor::astype(tensor::random::uniform(shape, tensor::float32, -bound, bound), tensor::bfloat16);
    };
    const auto norm = [](int64_t d) {
      return tensor::astype(tensor::random::uniform({d}, tensor::float32, 0.5, 1.5), tensor::bfloat16);
    };
    using Kind = fluxtext::tiny::TensorSlot::Kind;
    for (const fluxtext::tiny::TensorSlot& t : fluxtext::tiny::layout(layout)) {
      if (t.kind == Kind::norm) {
        stored.add(t.key, norm(t.shape[0]));
        continue;
      }
      // The embedding table is drawn with a spread of 1, the other matrices with 0.1.
      const Array w = normal(t.shape, t.kind == Kind::embedding ? 1.0 : 0.1);
      if (!s.textBits) {
        stored.add(t.key, w);
        continue;
      }
      Weights packed;
      // Packing turns one matrix into weight, scales and biases. They are collected in a map of
      // their own and then added singly, so the shard writer counts the packed sizes.
      testsupport::storePacked(packed, t.key, w, group, s.textBits);
      // Removes "weight" but keeps the dot before it, so the three part names can be appended
      // directly; the key must end in "weight".
      const std::string base = t.key.substr(0, t.key.size() - std::string("weight").size());
      for (const char* part : {"weight", "scales", "biases"}) stored.add(base + part, packed.at(base + part));
    }
  }
  stored.finish();

  // Both files have to be present; a folder holding only one of them counts as having no
  // tokenizer, and the byte-level one is written instead.
  if (s.tokenizerFolder && fs::is_regular_file(*s.tokenizerFolder / "tokenizer.json") &&
      fs::is_regular_file(*s.tokenizerFolder / "tokenizer_config.json")) {
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
      // Without the overwrite option a second run into the same folder would fail on the existing
      // files.
      fs::copy_file(*s.tokenizerFolder / name, folder / name, fs::copy_options::overwrite_existing);
    }
    return true;
  }
  testsupport::writeByteLevelTokenizer(folder);
  return false;
}

KleinDemoModel writeKleinDemoModel(const fs::path& modelsDir, const KleinDemoModelSpec& spec) {
  KleinDemoModel m;
  const fs::path bfl = modelsDir / "black-forest-labs";
  // The paths are filled in for every part, including those the spec's flags skip, so a returned
  // path does not prove that its folder was written.
  m.transformerBf16 = bfl / "FLUX.2-klein-4B-klein4b-bf16";
  m.transformer8bit = bfl / "FLUX.2-klein-4B-klein4b-8bit";
  m.vaeStandard = bfl / "FLUX.2-klein-4B-vae";
  m.vaeSmallDecoder = bfl / "FLUX.2-small-decoder";
  // Only 4 bits selects the 4-bit folder name; every other setting uses the 8-bit one.
  m.textEncoder = modelsDir / "lmstudio-community" / (spec.textBits == 4 ? "Qwen3-4B-MLX-4bit" : "Qwen3-4B-MLX-8bit");
  // The returned weights come from the bf16 run; the 8-bit run below draws the same ones again, so
  // its result is dropped.
  m.transformerWeights = writeTransformer(m.transformerBf16, spec, false);
  if (spec.write8bit) writeTransformer(m.transformer8bit, spec, true);
  if (spec.writeStandardVAE) writeVAE(m.vaeStandard, spec, false);
  writeVAE(m.vaeSmallDecoder, spec, true);
  m.realTokenizer = writeTextEncoder(m.textEncoder, spec);
  return m;
}

}  // namespace flux2::demo
