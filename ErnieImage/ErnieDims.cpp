#include "ErnieImage/ErnieDims.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "ErnieImage/ErnieError.h"
#include "ErnieImage/ErnieWeightFolder.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Json/ConfigSize.h"
#include "Platform/Json/JsonFields.h"
#include "Tensor/IO.h"
#include "Tensor/NN/DecoderBlock.h"

namespace ernie {

tensor::nn::DecoderBlockSpec ErnieDims::Text::blockSpec() const {
  tensor::nn::DecoderBlockSpec s;
  s.hiddenSize = hidden;
  s.numHeads = heads;
  s.numKVHeads = kvHeads;
  s.headDim = headDim;
  s.intermediateSize = mlp;
  s.rmsNormEps = normEps;
  s.attentionDtype = tensor::float32;
  // The stored projections stay where the checkpoint put them (memory-mapped or packed).
  s.stackedProjections = false;
  return s;
}

namespace {

namespace fs = std::filesystem;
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

// One more than the highest index N of a key prefix + N + "." (a gap is a missing layer, which the
// network then names); indices beyond any released model are not counted.
int64_t countLayers(const Shapes& s, const std::string& prefix) {
  int64_t n = 0;
  for (auto it = s.lower_bound(prefix); it != s.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    const std::string rest = it->first.substr(prefix.size());
    const size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string::npos || dot > 4) continue;
    if (rest.find_first_not_of("0123456789") != dot) continue;
    const int64_t index = std::stoll(rest.substr(0, dot));
    if (index < platform::ConfigSize::kLayers) n = std::max(n, index + 1);
  }
  return n;
}

// The layers the encoder runs by "text_encoder/config.json": all but the last of
// `num_hidden_layers` (top level, or in "text_config"), since the transformer is conditioned on the
// second-to-last hidden state. None without a config file.
std::optional<int64_t> configuredTextLayers(const fs::path& folder) {
  const fs::path file = folder / "config.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  const std::string where = "text_encoder/config.json";
  const auto text = platform::files::InputFile::tryReadText(file.string());
  if (!text) throw ErnieError::badWeights(where + ": cannot be read");
  const nlohmann::json config = nlohmann::json::parse(*text, nullptr, false);
  if (!config.is_object()) throw ErnieError::badWeights(where + ": not a JSON object");
  const nlohmann::json* scope = &config;
  if (const auto* inner = platform::JsonFields::member(config, "text_config", platform::JsonFields::Rule::lenient);
      inner && inner->is_object() && inner->contains("num_hidden_layers"))
    scope = inner;
  std::optional<int64_t> layers;
  try {
    layers = platform::JsonFields::wholeNumber(*scope, "num_hidden_layers", platform::JsonFields::Rule::strict);
  } catch (const platform::JsonError& e) {
    if (e.kind() != platform::JsonError::Kind::typeMismatch) throw;
    throw ErnieError::badWeights(where + ": " + e.what());
  }
  if (!layers) return std::nullopt;
  try {
    // At least two: one to run and the last, which is not.
    return platform::ConfigSize::check("num_hidden_layers", *layers, platform::ConfigSize::kLayers, 2) - 1;
  } catch (const platform::JsonError& e) {
    if (e.kind() != platform::JsonError::Kind::sizeOutOfBounds) throw;
    throw ErnieError::badWeights(where + ": " + e.what());
  }
}

}  // namespace

ErnieDims ErnieDims::read(const std::string& modelsDir) {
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
  const fs::path textFolder = fs::path(modelsDir) / "text_encoder";
  if (const auto configured = configuredTextLayers(textFolder))
    d.text.layers = *configured;
  else if (int64_t n = countLayers(text, "language_model.model.layers."))
    d.text.layers = std::min(n, d.text.layers);

  const Shapes tr = headerShapes((fs::path(modelsDir) / "transformer").string());
  rows(tr, "layers.0.adaLN_sa_ln.weight", d.transformer.hidden);
  rows(tr, "layers.0.self_attention.norm_q.weight", d.transformer.headDim);
  d.transformer.heads = d.transformer.hidden / d.transformer.headDim;
  rows(tr, "layers.0.mlp.gate_proj.weight", d.transformer.mlp);
  rows(tr, "final_linear.weight", d.transformer.latentChannels);
  d.transformer.textWidth = d.text.hidden;
  if (int64_t n = countLayers(tr, "layers.")) d.transformer.blocks = n;

  const Shapes vae = headerShapes((fs::path(modelsDir) / "vae").string());
  rows(vae, "decoder.mid_block.attentions.0.group_norm.weight", d.vae.midWidth);
  return d;
}

}  // namespace ernie
