/*
 * Writes a small model folder that needs no trained weights: safetensors files for a text encoder,
 * a transformer and a VAE, filled with random values, and a byte-level BPE tokenizer. One Writer
 * goes through the three weight writers in turn, and its counter gives each random tensor its own
 * key. The order of the draws therefore decides the values a seed produces. Each weight writer
 * collects its tensors by name in a map, with shapes taken from the spec's dimensions, and saves
 * the map at the end. The tokenizer uses no random values and can be written alone.
 */
#include "tools/ErnieDemoModel/DemoModel.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "Platform/Tokenizers/ByteLevel.h"
#include "Tensor/IO.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/Transforms.h"
#include "tests/Support/TinyCheckpoint.h"

namespace ernie::demo {

namespace fs = std::filesystem;
using tensor::Array;
using Weights = std::map<std::string, Array>;

// Fields not set here keep the defaults of ErnieDims, among them the head sizes and the latent
// channels.
ErnieDims smallDims() {
  ErnieDims d;
  d.text.hidden = 256;
  d.text.layers = 2;
  d.text.heads = 4;
  d.text.kvHeads = 1;
  d.text.mlp = 512;
  d.transformer.hidden = 256;
  d.transformer.heads = 2;
  d.transformer.mlp = 512;
  d.transformer.blocks = 6;
  // Equal to text.hidden, as text_proj takes inputs of this width.
  d.transformer.textWidth = 256;
  d.vae.midWidth = 64;
  return d;
}

namespace {

class Writer {
 public:
  // Keeps a reference, so the spec must outlive the writer.
  explicit Writer(const DemoModelSpec& spec) : spec_(spec) {}

  // With seed 1 the keys run 7919, 7920 and so on, with seed 2 from 15838, so neighbouring seeds
  // share no key until 7919 tensors are drawn. Inserting a draw changes the tensors drawn after
  // it.
  Array random(const tensor::Shape& shape, double scale) {
    Array a =
        tensor::random::normal(shape, tensor::float32, 0.0, scale, tensor::random::key(spec_.seed * 7919 + next_++));
    return tensor::astype(a, tensor::bfloat16);
  }
  Array ones(int64_t n) { return tensor::ones({n}, tensor::bfloat16); }
  Array zeros(int64_t n) { return tensor::zeros({n}, tensor::bfloat16); }

  // A linear layer [out, in]; quantized layers hold the packed weight with scales and offsets.
  void linear(Weights& w, const std::string& key, int64_t in, int64_t out, bool bias, bool quantizable = true) {
    // Scaling by one over the root of the input width keeps the outputs' spread near the inputs':
    // 256 inputs give 1/16.
    Array weight = random({out, in}, 1.0 / std::sqrt(static_cast<double>(in)));
    // The weight is drawn before this choice, so a packed and an unpacked model of the same seed
    // and dimensions start from the same numbers. Zero bits means unpacked.
    if (spec_.bits && quantizable) {
      testsupport::storePacked(w, key + ".weight", weight, spec_.groupSize, spec_.bits);
    } else {
      w[key + ".weight"] = weight;
    }
    if (bias) w[key + ".bias"] = random({out}, 0.02);
  }
  void conv(Weights& w, const std::string& key, int64_t in, int64_t out, int64_t k) {
    // Channels come last in the kernel, [out, k, k, in]. The scale counts all the inputs of one
    // output: 64 channels under a 3 × 3 kernel are 576, giving 1/24.
    w[key + ".weight"] = random({out, k, k, in}, 1.0 / std::sqrt(static_cast<double>(in * k * k)));
    w[key + ".bias"] = random({out}, 0.02);
  }
  // A scale of one and an offset of zero leave the normalized values as they are.
  void norm(Weights& w, const std::string& key, int64_t n) {
    w[key + ".weight"] = ones(n);
    w[key + ".bias"] = zeros(n);
  }

 private:
  const DemoModelSpec& spec_;
  uint64_t next_ = 0;
};

void writeText(const fs::path& dir, Writer& g, const DemoModelSpec& spec) {
  const ErnieDims::Text& d = spec.dims.text;
  const std::string p = "language_model.model.";
  Weights w;
  // Must cover the ids of writeDemoTokenizer, which end at 265.
  const int64_t vocab = 512;
  Array table = g.random({vocab, d.hidden}, 1.0);
  if (spec.bits) {
    testsupport::storePacked(w, p + "embed_tokens.weight", table, spec.groupSize, spec.bits);
  } else {
    w[p + "embed_tokens.weight"] = table;
  }
  for (int64_t i = 0; i < d.layers; ++i) {
    const std::string l = p + "layers." + std::to_string(i);
    w[l + ".input_layernorm.weight"] = g.ones(d.hidden);
    w[l + ".post_attention_layernorm.weight"] = g.ones(d.hidden);
    g.linear(w, l + ".self_attn.q_proj", d.hidden, d.heads * d.headDim, true);
    // Keys and values have kvHeads heads, not heads: with smallDims they are a quarter as wide as
    // the queries, one head serving four.
    g.linear(w, l + ".self_attn.k_proj", d.hidden, d.kvHeads * d.headDim, true);
    g.linear(w, l + ".self_attn.v_proj", d.hidden, d.kvHeads * d.headDim, true);
    g.linear(w, l + ".self_attn.o_proj", d.heads * d.headDim, d.hidden, false);
    g.linear(w, l + ".mlp.gate_proj", d.hidden, d.mlp, false);
    g.linear(w, l + ".mlp.up_proj", d.hidden, d.mlp, false);
    g.linear(w, l + ".mlp.down_proj", d.mlp, d.hidden, false);
  }
  // Stored beside the layers in real checkpoints; the encoder does not use them.
  w[p + "norm.weight"] = g.ones(d.hidden);
  // Drawn directly and not through linear, so it stays unpacked whatever the spec's bits.
  w["lm_head.weight"] = g.random({vocab, d.hidden}, 0.02);
  testsupport::saveWeights(dir / "model.safetensors", w);
}

void writeTransformer(const fs::path& dir, Writer& g, const DemoModelSpec& spec) {
  const ErnieDims::Transformer& d = spec.dims.transformer;
  // Two maps for two files: what lies outside the layers, and the layers. The index below needs to
  // know which tensor went where.
  Weights top, blocks;
  // A 1 × 1 convolution kernel, so only the latent channels count towards the scale.
  top["x_embedder.proj.weight"] =
      g.random({d.hidden, 1, 1, d.latentChannels}, 1.0 / std::sqrt(double(d.latentChannels)));
  top["x_embedder.proj.bias"] = g.random({d.hidden}, 0.02);
  g.linear(top, "text_proj", d.textWidth, d.hidden, true);
  g.linear(top, "time_embedding.linear_1", d.hidden, d.hidden, true);
  g.linear(top, "time_embedding.linear_2", d.hidden, d.hidden, true);
  g.linear(top, "adaln_modulation", d.hidden, 6 * d.hidden, true);
  g.linear(top, "final_norm.linear", d.hidden, 2 * d.hidden, true);
  g.linear(top, "final_linear", d.hidden, d.latentChannels, true);
  for (int64_t i = 0; i < d.blocks; ++i) {
    const std::string l = "layers." + std::to_string(i);
    for (const char* n : {".self_attention.to_q", ".self_attention.to_k", ".self_attention.to_v"})
      g.linear(blocks, l + n, d.hidden, d.heads * d.headDim, false);
    g.linear(blocks, l + ".self_attention.to_out.0", d.heads * d.headDim, d.hidden, false);
    g.linear(blocks, l + ".mlp.gate_proj", d.hidden, d.mlp, false);
    g.linear(blocks, l + ".mlp.up_proj", d.hidden, d.mlp, false);
    g.linear(blocks, l + ".mlp.linear_fc2", d.mlp, d.hidden, false);
    blocks[l + ".adaLN_sa_ln.weight"] = g.ones(d.hidden);
    blocks[l + ".adaLN_mlp_ln.weight"] = g.ones(d.hidden);
    // These normalize each head's queries and keys, so they are headDim long and not the full
    // hidden width.
    blocks[l + ".self_attention.norm_q.weight"] = g.ones(d.headDim);
    blocks[l + ".self_attention.norm_k.weight"] = g.ones(d.headDim);
  }
  const std::string first = "diffusion_pytorch_model-00001-of-00002.safetensors";
  const std::string second = "diffusion_pytorch_model-00002-of-00002.safetensors";
  testsupport::saveWeights(dir / first, top);
  testsupport::saveWeights(dir / second, blocks);
  // Built from the maps after packing, so the scales and offsets stored with a packed weight are
  // listed too.
  nlohmann::json map = nlohmann::json::object();
  for (const auto& e : top) map[e.first] = first;
  for (const auto& e : blocks) map[e.first] = second;
  std::ofstream(dir / "model.safetensors.index.json")
      << nlohmann::json{{"metadata", nlohmann::json::object()}, {"weight_map", map}}.dump(2);
}

void writeResnet(Weights& w, Writer& g, const std::string& p, int64_t in, int64_t out) {
  // The shortcut exists only where the width changes; otherwise the block's input can be added to
  // its output as it is.
  if (in != out) g.conv(w, p + ".conv_shortcut", in, out, 1);
  g.norm(w, p + ".norm1", in);
  g.conv(w, p + ".conv1", in, out, 3);
  // Already `out` wide, because conv1 has changed the width by then.
  g.norm(w, p + ".norm2", out);
  g.conv(w, p + ".conv2", out, out, 3);
}

void writeVae(const fs::path& dir, Writer& g, const DemoModelSpec& spec) {
  const ErnieDims::Vae& d = spec.dims.vae;
  const int64_t packed = 4 * d.latentChannels;
  Weights w;
  // Mean 0 and variance 1, so that these statistics leave the latents practically unchanged. They
  // are float32, unlike the other tensors here.
  w["bn.running_mean"] = tensor::zeros({packed}, tensor::float32);
  w["bn.running_var"] = tensor::ones({packed}, tensor::float32);
  g.conv(w, "post_quant_conv", d.latentChannels, d.latentChannels, 1);
  g.conv(w, "decoder.conv_in", d.latentChannels, d.midWidth, 3);
  writeResnet(w, g, "decoder.mid_block.resnets.0", d.midWidth, d.midWidth);
  writeResnet(w, g, "decoder.mid_block.resnets.1", d.midWidth, d.midWidth);
  const std::string a = "decoder.mid_block.attentions.0";
  g.norm(w, a + ".group_norm", d.midWidth);
  // The last argument keeps these layers unpacked even when the spec asks for quantized weights.
  for (const char* n : {".to_q", ".to_k", ".to_v", ".to_out"}) g.linear(w, a + n, d.midWidth, d.midWidth, true, false);
  // The width of the data as it passes through the decoder; each layer's input size below comes
  // from it.
  int64_t width = d.midWidth;
  for (int64_t u = 0; u < d.upBlocks; ++u) {
    // Throws std::out_of_range when the spec lists fewer widths than there are up blocks.
    const int64_t out = spec.vaeWidths.at(static_cast<size_t>(u));
    const std::string p = "decoder.up_blocks." + std::to_string(u);
    for (int64_t j = 0; j < d.resnetsPerBlock; ++j) {
      writeResnet(w, g, p + ".resnets." + std::to_string(j), width, out);
      // Only a block's first resnet can change the width: from 64 to 32 it goes 64 to 32, then 32
      // to 32, so at most that one gets a shortcut.
      width = out;
    }
    // The last block has no upsampler: four blocks give three.
    if (u + 1 < d.upBlocks) g.conv(w, p + ".upsamplers.0.conv", width, width, 3);
  }
  g.norm(w, "decoder.conv_norm_out", width);
  // Three output channels, then a kernel size of 3.
  g.conv(w, "decoder.conv_out", width, 3, 3);
  // Real files carry the encoder too; the decoder ignores it.
  g.conv(w, "encoder.conv_in", 3, 32, 3);
  g.conv(w, "quant_conv", 2 * d.latentChannels, 2 * d.latentChannels, 1);
  testsupport::saveWeights(dir / "diffusion_pytorch_model.safetensors", w);
}

// The byte-level alphabet's character for byte b.
const std::string& byteChar(int b) { return platform::tokenizers::ByteLevel::charsOf(static_cast<unsigned char>(b)); }

}  // namespace

void writeDemoTokenizer(const std::string& folder) {
  const fs::path dir(folder);
  fs::create_directories(dir);
  nlohmann::json vocab = nlohmann::json::object();
  vocab["<s>"] = 0;
  vocab["</s>"] = 1;
  // Ids 0 and 1 belong to the special tokens, so byte b gets b + 2 ("A", byte 65, gets 67) and the
  // bytes end at 257. With every byte in the vocabulary, any text can be encoded without an
  // unknown token.
  for (int b = 0; b < 256; ++b) vocab[byteChar(b)] = b + 2;
  // A few merges so that common pairs become one token, as in a trained vocabulary.
  const std::vector<std::pair<std::string, std::string>> merges = {
      {"t", "h"}, {"th", "e"}, {"a", "n"}, {"i", "n"}, {byteChar(' '), "a"}, {"e", "r"}, {"o", "n"}, {"r", "e"}};
  nlohmann::json mergeList = nlohmann::json::array();
  int next = 258;
  // The list order is the merge priority, and a merge can use only pieces that exist: "th" (258)
  // has to come before "the" (259). The last, "re", gets 265.
  for (const auto& [l, r] : merges) {
    mergeList.push_back(l + " " + r);
    vocab[l + r] = next++;
  }
  // The ids under added_tokens and in the post-processor must match those given in the vocabulary
  // above. The template puts one "<s>" in front, also for a pair, and adds no "</s>".
  nlohmann::json tok = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens",
       {{{"id", 0},
         {"content", "<s>"},
         {"single_word", false},
         {"lstrip", false},
         {"rstrip", false},
         {"normalized", false},
         {"special", true}},
        {{"id", 1},
         {"content", "</s>"},
         {"single_word", false},
         {"lstrip", false},
         {"rstrip", false},
         {"normalized", false},
         {"special", true}}}},
      {"normalizer", nullptr},
      {"pre_tokenizer",
       {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single",
         {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}}},
        {"pair",
         {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}},
          {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
          {{"Sequence", {{"id", "B"}, {"type_id", 1}}}}}},
        {"special_tokens", {{"<s>", {{"id", "<s>"}, {"ids", {0}}, {"tokens", {"<s>"}}}}}}}},
      {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", nullptr},
        {"end_of_word_suffix", nullptr},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"vocab", vocab},
        {"merges", mergeList}}}};
  std::ofstream(dir / "tokenizer.json") << tok.dump(1);
  // Says the same as the template in tokenizer.json: a beginning token is added, an end token is
  // not.
  nlohmann::json config = {{"add_bos_token", true},    {"add_eos_token", false},
                           {"bos_token", "<s>"},       {"eos_token", "</s>"},
                           {"model_max_length", 2048}, {"tokenizer_class", "PreTrainedTokenizerFast"}};
  std::ofstream(dir / "tokenizer_config.json") << config.dump(1);
}

void writeDemoModel(const std::string& folder, const DemoModelSpec& spec) {
  const fs::path root(folder);
  // The folders must exist before the files are opened in them; writeDemoTokenizer makes its own.
  for (const char* sub : {"transformer", "text_encoder", "vae"}) fs::create_directories(root / sub);
  // Shared by the three calls below, so that no two parts draw the same random numbers. Swapping
  // the calls changes the weights a seed gives.
  Writer g(spec);
  writeText(root / "text_encoder", g, spec);
  writeTransformer(root / "transformer", g, spec);
  writeVae(root / "vae", g, spec);
  writeDemoTokenizer((root / "tokenizer").string());
}

}  // namespace ernie::demo
