/*
 * Builds a small random ERNIE-Image-Turbo download on disk, and a converted copy of such a
 * download. One seeded Draw passes through the builders of the text encoder, the transformer and
 * the VAE in turn, and each returns a map from stored key to tensor. The caller's edit may change
 * these maps before they are written beside their configs. The converter draws nothing: it reads
 * the finished download back, so it has to run second and carries any edits over.
 */
#include "tests/Support/TinyErnie.h"

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Tensor/IO.h"
#include "Tensor/IO/SafetensorsShards.h"
#include "Tensor/NN/ConvWeights.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "tests/Support/ByteLevelTokenizer.h"

namespace testsupport {

namespace fs = std::filesystem;
using tensor::Array;
using Json = nlohmann::json;

namespace {

// Gives every draw a random key of its own, seed * 7919 plus the number of draws so far: seed 1
// starts at 7919, 7920, and seed 2 at 15838. The values therefore depend on the order of calls,
// and a draw added in one builder changes all later ones. Neighbouring seeds share no key as long
// as a download takes at most 7919 draws.
class Draw {
 public:
  explicit Draw(uint64_t seed) : seed_(seed) {}
  Array normal(const tensor::Shape& shape, double scale) {
    Array a = tensor::random::normal(shape, tensor::float32, 0.0, scale, tensor::random::key(seed_ * 7919 + next_++));
    return tensor::astype(a, tensor::bfloat16);
  }
  // Norm scales near one.
  Array scales(int64_t n) { return tensor::astype(tensor::add(normal({n}, 0.1), 1.0f), tensor::bfloat16); }
  void linear(Weights& w, const std::string& key, int64_t in, int64_t out, bool bias) {
    // A deviation of 1/sqrt(in) keeps the output of a product about as large as its input,
    // whatever the width: 64 inputs give 0.125.
    w[key + ".weight"] = normal({out, in}, 1.0 / std::sqrt(static_cast<double>(in)));
    if (bias) w[key + ".bias"] = normal({out}, 0.02);
  }
  // PyTorch order [out, in, k, k].
  void conv(Weights& w, const std::string& key, int64_t in, int64_t out, int64_t k) {
    // Each output sums in * k * k products, so that is the count to scale by: 32 channels under a
    // 3x3 kernel make 288 and a deviation of about 0.059.
    w[key + ".weight"] = normal({out, in, k, k}, 1.0 / std::sqrt(static_cast<double>(in * k * k)));
    w[key + ".bias"] = normal({out}, 0.02);
  }
  void norm(Weights& w, const std::string& key, int64_t n) {
    w[key + ".weight"] = scales(n);
    w[key + ".bias"] = normal({n}, 0.02);
  }

 private:
  uint64_t seed_;
  uint64_t next_ = 0;
};

void writeJson(const fs::path& file, const Json& json) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << json.dump(2);
}

Weights textEncoder(const TinyErnieSizes& s, Draw& g) {
  const std::string p = "language_model.model.";
  Weights w;
  w[p + "embed_tokens.weight"] = g.normal({s.vocabulary, s.textHidden}, 1.0);
  // The head width is independent of the hidden size. By default q is 2 * 128 = 256 and kv is 1 *
  // 128 = 128 while textHidden is 64, so o_proj has to map 256 back to 64.
  const int64_t q = s.textHeads * s.textHeadDim, kv = s.textKvHeads * s.textHeadDim;
  for (int64_t i = 0; i < s.textLayers; ++i) {
    const std::string l = p + "layers." + std::to_string(i);
    w[l + ".input_layernorm.weight"] = g.scales(s.textHidden);
    w[l + ".post_attention_layernorm.weight"] = g.scales(s.textHidden);
    g.linear(w, l + ".self_attn.q_proj", s.textHidden, q, false);
    g.linear(w, l + ".self_attn.k_proj", s.textHidden, kv, false);
    g.linear(w, l + ".self_attn.v_proj", s.textHidden, kv, false);
    g.linear(w, l + ".self_attn.o_proj", q, s.textHidden, false);
    g.linear(w, l + ".mlp.gate_proj", s.textHidden, s.textMlp, false);
    g.linear(w, l + ".mlp.up_proj", s.textHidden, s.textMlp, false);
    g.linear(w, l + ".mlp.down_proj", s.textMlp, s.textHidden, false);
  }
  w[p + "norm.weight"] = g.scales(s.textHidden);
  w["language_model.lm_head.weight"] = g.normal({s.vocabulary, s.textHidden}, 0.02);
  return w;
}

Weights transformer(const TinyErnieSizes& s, Draw& g) {
  // Channels of a 2x2 patch of latents, 4 * 32 = 128 by default; the embedder takes this many and
  // final_linear gives as many back.
  const int64_t packed = 4 * s.latentChannels;
  Weights w;
  // A 1x1 convolution rather than a linear layer, so its weight has four dimensions and the
  // conversion reorders it as well: [256, 128, 1, 1] becomes [256, 1, 1, 128].
  w["x_embedder.proj.weight"] = g.normal({s.hidden, packed, 1, 1}, 1.0 / std::sqrt(static_cast<double>(packed)));
  w["x_embedder.proj.bias"] = g.normal({s.hidden}, 0.02);
  g.linear(w, "text_proj", s.textHidden, s.hidden, false);
  g.linear(w, "time_embedding.linear_1", s.hidden, s.hidden, true);
  g.linear(w, "time_embedding.linear_2", s.hidden, s.hidden, true);
  // Stored once, outside the loop: the blocks have no modulation weights of their own, only norm
  // scales.
  g.linear(w, "adaLN_modulation.1", s.hidden, 6 * s.hidden, true);
  for (int64_t i = 0; i < s.blocks; ++i) {
    const std::string l = "layers." + std::to_string(i);
    w[l + ".adaLN_sa_ln.weight"] = g.scales(s.hidden);
    w[l + ".adaLN_mlp_ln.weight"] = g.scales(s.hidden);
    for (const char* n : {".self_attention.to_q", ".self_attention.to_k", ".self_attention.to_v"})
      g.linear(w, l + n, s.hidden, s.hidden, false);
    // These norms act on one head's width, 256 / 2 = 128, so heads must divide hidden.
    w[l + ".self_attention.norm_q.weight"] = g.scales(s.hidden / s.heads);
    w[l + ".self_attention.norm_k.weight"] = g.scales(s.hidden / s.heads);
    g.linear(w, l + ".self_attention.to_out.0", s.hidden, s.hidden, false);
    g.linear(w, l + ".mlp.gate_proj", s.hidden, s.mlp, false);
    g.linear(w, l + ".mlp.up_proj", s.hidden, s.mlp, false);
    g.linear(w, l + ".mlp.linear_fc2", s.mlp, s.hidden, false);
  }
  g.linear(w, "final_norm.linear", s.hidden, 2 * s.hidden, true);
  g.linear(w, "final_linear", s.hidden, packed, true);
  return w;
}

void resnet(Weights& w, Draw& g, const std::string& p, int64_t in, int64_t out) {
  g.norm(w, p + ".norm1", in);
  g.conv(w, p + ".conv1", in, out, 3);
  g.norm(w, p + ".norm2", out);
  g.conv(w, p + ".conv2", out, out, 3);
  // The 1x1 shortcut exists only where the channel count changes. With the default widths that
  // happens once, in the first resnet of up block 2 (64 to 32).
  if (in != out) g.conv(w, p + ".conv_shortcut", in, out, 1);
}

// Decoder and encoder of the autoencoder class FLUX.2 uses, with its latent batch norm.
Weights vae(const TinyErnieSizes& s, Draw& g) {
  Weights w;
  const int64_t latent = s.latentChannels;
  w["bn.running_mean"] = tensor::astype(g.normal({4 * latent}, 0.1), tensor::float32);
  // The absolute value plus 0.5 keeps each variance at 0.5 or more, so a square root of it or a
  // division by it stays well-behaved.
  w["bn.running_var"] = tensor::add(tensor::abs(tensor::astype(g.normal({4 * latent}, 1.0), tensor::float32)), 0.5f);
  w["bn.num_batches_tracked"] = tensor::zeros({}, tensor::int64);
  g.conv(w, "quant_conv", 2 * latent, 2 * latent, 1);
  g.conv(w, "post_quant_conv", latent, latent, 1);
  // vaeWidths is in decoder order, so its last entry is the width at the image end, where the
  // encoder starts. Only the encoder's first and last convolutions are written.
  g.conv(w, "encoder.conv_in", 3, s.vaeWidths.back(), 3);
  g.conv(w, "encoder.conv_out", s.vaeMid, 2 * latent, 3);
  g.conv(w, "decoder.conv_in", latent, s.vaeMid, 3);
  resnet(w, g, "decoder.mid_block.resnets.0", s.vaeMid, s.vaeMid);
  resnet(w, g, "decoder.mid_block.resnets.1", s.vaeMid, s.vaeMid);
  const std::string a = "decoder.mid_block.attentions.0";
  g.norm(w, a + ".group_norm", s.vaeMid);
  for (const char* n : {".to_q", ".to_k", ".to_v", ".to_out.0"}) g.linear(w, a + n, s.vaeMid, s.vaeMid, true);
  // Carries the channel count from one resnet to the next and across blocks, so only the first
  // resnet of a block can change it. It ends as the width of the output norm and convolution.
  int64_t width = s.vaeMid;
  for (size_t u = 0; u < s.vaeWidths.size(); ++u) {
    const std::string p = "decoder.up_blocks." + std::to_string(u);
    // Three resnets, because a diffusers decoder block has one more than the config's
    // layers_per_block of 2.
    for (int j = 0; j < 3; ++j) {
      resnet(w, g, p + ".resnets." + std::to_string(j), width, s.vaeWidths[u]);
      width = s.vaeWidths[u];
    }
    // The last block has no upsampler: four widths give three.
    if (u + 1 < s.vaeWidths.size()) g.conv(w, p + ".upsamplers.0.conv", width, width, 3);
  }
  g.norm(w, "decoder.conv_norm_out", width);
  g.conv(w, "decoder.conv_out", width, 3, 3);
  return w;
}

// Every tensor of a weight folder, through the folder's one set of shards.
Weights readFolder(const fs::path& folder) {
  Weights out;
  for (const std::string& name : tensor::io::SafetensorsShards::list(folder).files)
    for (auto& [key, array] : tensor::io::loadSafetensors((folder / name).string()).arrays) out[key] = array;
  return out;
}

// Four dimensions tell convolution weights from linear ones (two) and norm scales (one), which the
// conversion copies in their stored order.
bool isKernel(const std::string& key, const Array& a) {
  return a.ndim() == 4 && key.ends_with(".weight");
}

// Overwriting lets a conversion run again into the same folder, where a plain copy would throw.
void copyFile(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

void writeTinyErnieDiffusers(const fs::path& root, const TinyErnieSizes& s, uint64_t seed, const ErnieEdit& edit) {
  Draw g(seed);
  // Declarators are initialised from left to right, which fixes the order of the draws; as
  // arguments of one function call they would have no fixed order.
  Weights text = textEncoder(s, g), net = transformer(s, g), decoder = vae(s, g);
  // Runs after all drawing, so a change to one network leaves the random values of the others as
  // they were.
  if (edit) {
    edit("text_encoder", text);
    edit("transformer", net);
    edit("vae", decoder);
  }
  fs::create_directories(root);
  // Read by nothing here; there for the layout.
  writeJson(root / "model_index.json", {{"_class_name", "ErniePipeline"},
                                        {"scheduler", {"diffusers", "FlowMatchEulerScheduler"}},
                                        {"text_encoder", {"transformers", "ErnieTextEncoder"}},
                                        {"tokenizer", {"transformers", "PreTrainedTokenizerFast"}},
                                        {"transformer", {"diffusers", "ErnieTransformer"}},
                                        {"vae", {"diffusers", "AutoencoderKLFlux2"}}});
  writeJson(root / "scheduler/scheduler_config.json", {{"_class_name", "FlowMatchEulerScheduler"}});

  writeJson(root / "text_encoder/config.json", {{"hidden_size", s.textHidden},
                                                {"intermediate_size", s.textMlp},
                                                {"num_hidden_layers", s.textLayers},
                                                {"num_attention_heads", s.textHeads},
                                                {"num_key_value_heads", s.textKvHeads},
                                                {"head_dim", s.textHeadDim},
                                                {"rms_norm_eps", 1e-5},
                                                {"rope_theta", 1000000.0},
                                                {"vocab_size", s.vocabulary}});
  saveShardSeries(root / "text_encoder", text, "model", 2, tensor::io::SafetensorsShards::indexName);

  writeJson(root / "transformer/config.json", {{"_class_name", "ErnieTransformer"}});
  saveShardSeries(root / "transformer", net, "diffusion_pytorch_model", 2,
                  tensor::io::SafetensorsShards::diffusersIndexName);

  // Listed encoder-first: the decoder's up blocks run them backwards.
  Json blocks = Json::array();
  // The default {64, 64, 32, 32} is written as [32, 32, 64, 64]. vaeMid has no field of its own:
  // diffusers takes the middle width from the last entry, which is vaeWidths.front(), so the two
  // must agree. The 32 norm groups also need widths divisible by 32.
  for (auto it = s.vaeWidths.rbegin(); it != s.vaeWidths.rend(); ++it) blocks.push_back(*it);
  writeJson(root / "vae/config.json", {{"_class_name", "AutoencoderKLFlux2"},
                                       {"in_channels", 3},
                                       {"out_channels", 3},
                                       {"latent_channels", s.latentChannels},
                                       {"block_out_channels", blocks},
                                       {"layers_per_block", 2},
                                       {"norm_num_groups", 32},
                                       {"use_batch_norm", true}});
  saveWeights(root / "vae/diffusion_pytorch_model.safetensors", decoder);

  // The markers take ids 256 and 257, so the vocabulary, which sets the rows of the embedding,
  // must be at least 258; the default is 300.
  writeByteLevelTokenizer(root / "tokenizer", {{256, "<s>", true}, {257, "</s>", true}},
                          {{"bos_token", "<s>"}, {"eos_token", "</s>"}, {"add_bos_token", true}});
}

void writeTinyErnieConverted(const fs::path& from, const fs::path& to) {
  for (const char* folder : {"transformer", "vae"}) {
    Weights converted;
    for (auto& [key, array] : readFolder(from / folder)) {
      std::string name = key;
      // 19 is the length of "adaLN_modulation.1.", so "adaLN_modulation.1.bias" becomes
      // "adaln_modulation.bias".
      if (name.rfind("adaLN_modulation.1.", 0) == 0) name = "adaln_modulation." + name.substr(19);
      const std::string out = "decoder.mid_block.attentions.0.to_out.0.";
      // The full VAE prefix keeps the transformer's "self_attention.to_out.0" keys out of this
      // renaming.
      if (name.rfind(out, 0) == 0) name = "decoder.mid_block.attentions.0.to_out." + name.substr(out.size());
      converted[name] = isKernel(key, array) ? tensor::nn::channelsLastFromPyTorch(array) : array;
    }
    saveWeights(to / folder / "diffusion_pytorch_model.safetensors", converted);
  }
  const Json config = Json::parse(std::ifstream(from / "text_encoder/config.json"));
  // The layer count comes from the download's config, so it fits any size: 3 layers give the
  // prefix ending in "layers.2.". The closing dot keeps layer 2 from also matching layer 20.
  const std::string last =
      "language_model.model.layers." + std::to_string(config.at("num_hidden_layers").get<int64_t>() - 1) + ".";
  Weights text;
  for (auto& [key, array] : readFolder(from / "text_encoder"))
    if (key.rfind(last, 0) != 0) text[key] = array;
  saveWeights(to / "text_encoder/model.safetensors", text);
  for (const char* file : {"tokenizer/tokenizer.json", "tokenizer/tokenizer_config.json"})
    copyFile(from / file, to / file);
}

}  // namespace testsupport
