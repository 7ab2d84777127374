#include "ErnieImage/ErnieDims.h"

#include <filesystem>
#include <map>

#include "ErnieImage/ErnieWeightFolder.h"
#include "Tensor/IO.h"

namespace ernie {

namespace {

using Shapes = std::map<std::string, tensor::Shape>;

// Tensor shapes of every shard header of a folder; empty when it cannot be read.
Shapes headerShapes(const std::string& folder) {
  Shapes out;
  try {
    for (const std::string& shard : ErnieWeightFolder::files(folder))
      for (const tensor::io::TensorInfo& t : tensor::io::readSafetensorsHeader(shard).tensors) out[t.name] = t.shape;
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

// Rows of a stored tensor: the output width of a linear layer (rows are never packed). An empty
// tensor of a damaged file keeps the default, so later divisions by a head width stay defined and
// the load reports the bad weights.
void rows(const Shapes& s, const std::string& key, int64_t& into) {
  auto it = s.find(key);
  if (it != s.end() && !it->second.empty() && it->second.front() > 0) into = it->second.front();
}

int64_t countLayers(const Shapes& s, const std::string& prefix, const std::string& suffix) {
  int64_t n = 0;
  while (s.count(prefix + std::to_string(n) + suffix)) ++n;
  return n;
}

}  // namespace

ErnieDims ErnieDims::read(const std::string& modelsDir) {
  namespace fs = std::filesystem;
  ErnieDims d;
  const Shapes text = headerShapes((fs::path(modelsDir) / "text_encoder").string());
  const std::string tp = "language_model.model.layers.0.";
  rows(text, tp + "input_layernorm.weight", d.text.hidden);
  int64_t q = d.text.heads * d.text.headDim, kv = d.text.kvHeads * d.text.headDim;
  rows(text, tp + "self_attn.q_proj.weight", q);
  rows(text, tp + "self_attn.k_proj.weight", kv);
  d.text.heads = q / d.text.headDim;
  d.text.kvHeads = kv / d.text.headDim;
  rows(text, tp + "mlp.gate_proj.weight", d.text.mlp);
  if (int64_t n = countLayers(text, "language_model.model.layers.", ".input_layernorm.weight")) d.text.layers = n;

  const Shapes tr = headerShapes((fs::path(modelsDir) / "transformer").string());
  rows(tr, "layers.0.adaLN_sa_ln.weight", d.transformer.hidden);
  rows(tr, "layers.0.self_attention.norm_q.weight", d.transformer.headDim);
  d.transformer.heads = d.transformer.hidden / d.transformer.headDim;
  rows(tr, "layers.0.mlp.gate_proj.weight", d.transformer.mlp);
  rows(tr, "final_linear.weight", d.transformer.latentChannels);
  d.transformer.textWidth = d.text.hidden;
  if (int64_t n = countLayers(tr, "layers.", ".adaLN_sa_ln.weight")) d.transformer.blocks = n;

  const Shapes vae = headerShapes((fs::path(modelsDir) / "vae").string());
  rows(vae, "decoder.mid_block.attentions.0.group_norm.weight", d.vae.midWidth);
  return d;
}

}  // namespace ernie
