/*
 * Builds the model configuration from either of two JSON forms. The checkpoint form has snake_case
 * keys and is read leniently through Group, which overwrites a default only when a suitable value
 * is present. The record's own form has camelCase keys, is written by toJson() and is read back
 * strictly by fromJson(). load() finds the file, parses it and passes it on as the checkpoint
 * form.
 */
#include "FluxTextEncoders/VLM/MistralVLMConfig.h"

#include <cmath>
#include <stdexcept>

#include "Platform/Files/InputFile.h"

namespace fluxtext {

using nlohmann::json;

namespace {

// A group of the checkpoint's config.json, read leniently: a value of another kind is ignored.
struct Group {
  // Borrowed from the parsed root, which has to outlive the group. Null stands for a missing group
  // and makes every reader below leave its output alone.
  const json* object;

  void integer(const char* key, int64_t& out) const {
    if (!object) return;
    const auto it = object->find(key);
    if (it == object->end() || !it->is_number()) return;
    if (it->is_number_integer()) {
      out = it->get<int64_t>();
    } else {
      // Whole numbers written as floating point are accepted: 14.0 gives 14, while 14.5 keeps the
      // default. The size limit keeps the cast within int64_t and within the range where a double
      // holds whole numbers exactly.
      const double v = it->get<double>();
      if (std::floor(v) == v && std::abs(v) < 9.0e15) out = int64_t(v);
    }
  }
  // Integers count as numbers too, so a rope_theta written as 10000 is read.
  void number(const char* key, float& out) const {
    if (!object) return;
    const auto it = object->find(key);
    if (it != object->end() && it->is_number()) out = float(it->get<double>());
  }
  void text(const char* key, std::string& out) const {
    if (!object) return;
    const auto it = object->find(key);
    if (it != object->end() && it->is_string()) out = it->get<std::string>();
  }
  // Only true and false are taken; a 1 or "true" keeps the default.
  void boolean(const char* key, bool& out) const {
    if (!object) return;
    const auto it = object->find(key);
    if (it != object->end() && it->is_boolean()) out = it->get<bool>();
  }
};

// The object test matters because the readers call find() and dereference its result as a member
// of an object.
Group group(const json& root, const char* key) {
  if (!root.is_object()) return {nullptr};
  const auto it = root.find(key);
  return {it != root.end() && it->is_object() ? &*it : nullptr};
}

// Used for whatever text_config leaves out. The head size is set on its own because it does not
// follow from the others: 5120 / 32 would be 160, not 128.
MistralTextConfig textDefaults() {
  MistralTextConfig t;
  t.vocabSize = 131072;
  t.hiddenSize = 5120;
  t.intermediateSize = 32768;
  t.numHiddenLayers = 40;
  t.numAttentionHeads = 32;
  t.numKeyValueHeads = 8;
  t.maxPositionEmbeddings = 131072;
  t.rmsNormEps = 1e-5f;
  t.ropeTheta = 1e9f;
  t.tieWordEmbeddings = true;
  t.headDim = 128;
  return t;
}

}  // namespace

MistralVLMConfig MistralVLMConfig::fromCheckpointJson(const json& root) {
  MistralVLMConfig c;
  // Has to come before the reads, which replace single fields of these defaults.
  c.textConfig = textDefaults();
  const Group v = group(root, "vision_config"), t = group(root, "text_config");
  const Group top{root.is_object() ? &root : nullptr};
  auto& vc = c.visionConfig;
  v.integer("hidden_size", vc.hiddenSize);
  v.integer("intermediate_size", vc.intermediateSize);
  v.integer("num_hidden_layers", vc.numHiddenLayers);
  v.integer("num_attention_heads", vc.numAttentionHeads);
  // Not derived from the hidden size and head count, so a checkpoint that changes those without
  // giving head_dim keeps the default.
  v.integer("head_dim", vc.headDim);
  v.integer("patch_size", vc.patchSize);
  v.integer("image_size", vc.imageSize);
  v.integer("num_channels", vc.numChannels);
  v.text("hidden_act", vc.hiddenAct);
  v.number("rope_theta", vc.ropeTheta);
  v.number("attention_dropout", vc.attentionDropout);
  auto& tc = c.textConfig;
  t.integer("vocab_size", tc.vocabSize);
  t.integer("hidden_size", tc.hiddenSize);
  t.integer("intermediate_size", tc.intermediateSize);
  t.integer("num_hidden_layers", tc.numHiddenLayers);
  t.integer("num_attention_heads", tc.numAttentionHeads);
  t.integer("num_key_value_heads", tc.numKeyValueHeads);
  t.integer("max_position_embeddings", tc.maxPositionEmbeddings);
  t.number("rms_norm_eps", tc.rmsNormEps);
  t.number("rope_theta", tc.ropeTheta);
  t.integer("head_dim", tc.headDim);
  // Looked up at the top level; the same key inside text_config has no effect.
  top.boolean("tie_word_embeddings", tc.tieWordEmbeddings);
  auto& pc = c.projectorConfig;
  // Copied only after both groups are read, so that the projector's two ends match the sizes
  // actually in use. Moved further up, these lines would pick up the defaults.
  pc.visionHiddenSize = vc.hiddenSize;
  pc.textHiddenSize = tc.hiddenSize;
  top.integer("spatial_merge_size", pc.spatialMergeSize);
  top.text("projector_hidden_act", pc.projectorHiddenAct);
  top.integer("image_token_index", c.imageTokenIndex);
  top.integer("vision_feature_layer", c.visionFeatureLayer);
  return c;
}

MistralVLMConfig MistralVLMConfig::load(const std::string& path) {
  // Tests the last 11 characters, the length of "config.json". "models/a" becomes
  // "models/a/config.json", and any path with that ending is taken as the file itself.
  const bool isFile = path.size() >= 11 && path.compare(path.size() - 11, 11, "config.json") == 0;
  const std::string file = isFile ? path : path + "/config.json";
  const auto contents = platform::files::InputFile::tryReadText(file);
  if (!contents) throw std::runtime_error("Cannot read " + file);
  // Malformed text throws the JSON library's parse error from here.
  return fromCheckpointJson(json::parse(*contents));
}

namespace {

// Each inner pair starts with a string, so the braces build a JSON object. The keys have to stay
// the same as those fromJson() asks for; a new field needs a line in both places.
json visionJson(const PixtralVisionConfig& v) {
  return {{"hiddenSize", v.hiddenSize},
          {"intermediateSize", v.intermediateSize},
          {"numHiddenLayers", v.numHiddenLayers},
          {"numAttentionHeads", v.numAttentionHeads},
          {"headDim", v.headDim},
          {"patchSize", v.patchSize},
          {"imageSize", v.imageSize},
          {"numChannels", v.numChannels},
          {"hiddenAct", v.hiddenAct},
          {"ropeTheta", v.ropeTheta},
          {"attentionDropout", v.attentionDropout},
          {"normEps", v.normEps}};
}

json projectorJson(const MultiModalProjectorConfig& p) {
  return {{"visionHiddenSize", p.visionHiddenSize},
          {"textHiddenSize", p.textHiddenSize},
          {"spatialMergeSize", p.spatialMergeSize},
          {"projectorHiddenAct", p.projectorHiddenAct},
          {"normEps", p.normEps}};
}

}  // namespace

// Writes every field, defaults included, because fromJson() accepts no gaps.
json MistralVLMConfig::toJson() const {
  return {{"visionConfig", visionJson(visionConfig)},
          {"projectorConfig", projectorJson(projectorConfig)},
          {"textConfig", textConfig.toJson()},
          {"imageTokenIndex", imageTokenIndex},
          {"visionFeatureLayer", visionFeatureLayer}};
}

// at() throws on a missing key, unlike the checkpoint reader. A key added here therefore makes
// records written without it unreadable.
MistralVLMConfig MistralVLMConfig::fromJson(const json& j) {
  MistralVLMConfig c;
  const json& v = j.at("visionConfig");
  auto& vc = c.visionConfig;
  v.at("hiddenSize").get_to(vc.hiddenSize);
  v.at("intermediateSize").get_to(vc.intermediateSize);
  v.at("numHiddenLayers").get_to(vc.numHiddenLayers);
  v.at("numAttentionHeads").get_to(vc.numAttentionHeads);
  v.at("headDim").get_to(vc.headDim);
  v.at("patchSize").get_to(vc.patchSize);
  v.at("imageSize").get_to(vc.imageSize);
  v.at("numChannels").get_to(vc.numChannels);
  v.at("hiddenAct").get_to(vc.hiddenAct);
  v.at("ropeTheta").get_to(vc.ropeTheta);
  v.at("attentionDropout").get_to(vc.attentionDropout);
  v.at("normEps").get_to(vc.normEps);
  // The projector sizes are read as stored and are not compared with the vision and text sizes.
  const json& p = j.at("projectorConfig");
  auto& pc = c.projectorConfig;
  p.at("visionHiddenSize").get_to(pc.visionHiddenSize);
  p.at("textHiddenSize").get_to(pc.textHiddenSize);
  p.at("spatialMergeSize").get_to(pc.spatialMergeSize);
  p.at("projectorHiddenAct").get_to(pc.projectorHiddenAct);
  p.at("normEps").get_to(pc.normEps);
  c.textConfig = MistralTextConfig::fromJson(j.at("textConfig"));
  j.at("imageTokenIndex").get_to(c.imageTokenIndex);
  j.at("visionFeatureLayer").get_to(c.visionFeatureLayer);
  return c;
}

}  // namespace fluxtext
