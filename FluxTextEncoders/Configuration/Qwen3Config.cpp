/*
 * Builds, decodes and encodes Qwen3 text settings, and decodes the Qwen3-VL text settings, with
 * presets for both. The two text records share one list of keys and differ in how they settle the
 * head width: Qwen3 derives a missing one from the hidden size, while Qwen3-VL keeps its default.
 * Qwen3 files are read as a flat object with no second attempt. Qwen3-VL files are tried as nested
 * and then as flat, with one setting carried inward from the top level.
 */
#include "FluxTextEncoders/Configuration/Qwen3Config.h"

#include "FluxTextEncoders/Configuration/ConfigFields.h"
#include "FluxTextEncoders/Configuration/TextDecoderSpec.h"

namespace fluxtext {

Qwen3TextConfig::Qwen3TextConfig(int64_t vocabSize, int64_t hiddenSize, int64_t intermediateSize,
                                 int64_t numHiddenLayers, int64_t numAttentionHeads, int64_t numKeyValueHeads,
                                 int64_t maxPositionEmbeddings, float rmsNormEps, float ropeTheta,
                                 bool tieWordEmbeddings, std::string hiddenAct, bool attentionBias,
                                 float attentionDropout, std::optional<int64_t> headDim)
    : vocabSize(vocabSize),
      hiddenSize(hiddenSize),
      intermediateSize(intermediateSize),
      numHiddenLayers(numHiddenLayers),
      numAttentionHeads(numAttentionHeads),
      numKeyValueHeads(numKeyValueHeads),
      maxPositionEmbeddings(maxPositionEmbeddings),
      rmsNormEps(rmsNormEps),
      ropeTheta(ropeTheta),
      tieWordEmbeddings(tieWordEmbeddings),
      hiddenAct(std::move(hiddenAct)),
      attentionBias(attentionBias),
      attentionDropout(attentionDropout) {
  // The parameter hides the member of the same name, so the member is reached through this->. An
  // explicit width is taken as given, even with 0 heads. A derived one is a whole division, for
  // example 2560 / 32 = 80.
  if (headDim) {
    this->headDim = *headDim;
  } else {
    if (numAttentionHeads == 0)
      throw DecodingError::invalidValue("num_attention_heads",
                                        "The head width cannot be derived from 0 attention heads");
    this->headDim = hiddenSize / numAttentionHeads;
  }
}

tensor::nn::DecoderBlockSpec Qwen3TextConfig::blockSpec() const {
  tensor::nn::DecoderBlockSpec s = textDecoderSpec(*this);
  s.queryKeyNorms = true;
  return s;
}

tensor::nn::DecoderBlockSpec Qwen3VLTextConfig::blockSpec() const {
  // Same settings as for Qwen3TextConfig; the two structs are unrelated types, so each needs its
  // own function.
  tensor::nn::DecoderBlockSpec s = textDecoderSpec(*this);
  s.queryKeyNorms = true;
  return s;
}

const Qwen3TextConfig& Qwen3TextConfig::qwen3_4B() {
  // The last argument states the head width outright; 80 is also what 2560 / 32 would derive.
  static const Qwen3TextConfig preset(151936, 2560, 9216, 36, 32, 8, 40960, 1e-6f, 1000000.0f, true, "silu", false,
                                      0.0f, 80);
  return preset;
}

const Qwen3TextConfig& Qwen3TextConfig::qwen3_8B() {
  static const Qwen3TextConfig preset(151936, 4096, 12288, 36, 32, 8, 131072, 1e-6f, 1000000.0f, true, "silu", false,
                                      0.0f, 128);
  return preset;
}

namespace {

// The keys every Qwen text record shares, in the order they are checked.
template <typename C>
ConfigFields<C> qwenTextFields() {
  // The result is returned by value so that each caller can append its own head width handling
  // before storing the table.
  return decoderSizeFields<C>()
      .size("max_position_embeddings", &C::maxPositionEmbeddings, platform::ConfigSize::kPositions)
      .optional("rms_norm_eps", &C::rmsNormEps)
      .optional("rope_theta", &C::ropeTheta)
      .optional("tie_word_embeddings", &C::tieWordEmbeddings)
      .optional("hidden_act", &C::hiddenAct)
      .optional("attention_bias", &C::attentionBias)
      .optional("attention_dropout", &C::attentionDropout);
}

const ConfigFields<Qwen3TextConfig>& textFields() {
  using C = Qwen3TextConfig;
  // This step must follow the shared keys, because it divides the hidden size by the head count
  // they have just filled in.
  static const auto fields = qwenTextFields<C>().custom(
      [](const nlohmann::json& o, C& c) {
        const auto headDim = json::decodeInt(o, "head_dim");
        // 0 heads is no valid Qwen3 model, even with an explicit head width.
        if (c.numAttentionHeads == 0)
          throw DecodingError::invalidValue("num_attention_heads", "\"num_attention_heads\" must not be 0");
        // The argument of value_or is evaluated even when "head_dim" is given, so the zero check
        // above also guards this division. With 4096 and 32 heads a missing key gives 128.
        c.headDim = headDim.value_or(c.hiddenSize / c.numAttentionHeads);
      },
      [](const C& c, nlohmann::json& o) { o["head_dim"] = c.headDim; });
  return fields;
}

const ConfigFields<Qwen3VLTextConfig>& vlTextFields() {
  using C = Qwen3VLTextConfig;
  // A missing "head_dim" is not derived here: a hidden size of 2560 with 32 heads keeps the
  // default 128, not 80.
  static const auto fields =
      qwenTextFields<C>().optional("head_dim", &C::headDim).custom([](const nlohmann::json& o, C& c) {
        if (auto scaling = json::decodeObject(o, "rope_scaling")) {
          // The section list is replaced only when both the object and the list inside it are
          // present; otherwise the struct's default stays.
          if (auto section = json::decodeIntList(*scaling, "mrope_section")) c.mropeSectionSizes = *section;
        }
      });
  return fields;
}

}  // namespace

Qwen3TextConfig Qwen3TextConfig::fromJson(const nlohmann::json& value) {
  // Starts from the private default constructor, since the public one would throw for 0 heads with
  // no width given.
  return textFields().decode(value, Qwen3TextConfig());
}

nlohmann::json Qwen3TextConfig::toJson() const { return textFields().encode(*this); }

Qwen3TextConfig Qwen3TextConfig::load(const std::string& path) { return fromJson(json::readFile(path)); }

const Qwen3GenerationConfig& Qwen3GenerationConfig::qwen3Default() {
  // Padding shares its id with the beginning-of-sequence token.
  static const Qwen3GenerationConfig preset{151643, 151645, 151643};
  return preset;
}

Qwen3GenerationConfig Qwen3GenerationConfig::fromJson(const nlohmann::json& value) {
  return specialTokenFields<Qwen3GenerationConfig>().decode(value, Qwen3GenerationConfig{});
}

nlohmann::json Qwen3GenerationConfig::toJson() const {
  return specialTokenFields<Qwen3GenerationConfig>().encode(*this);
}

Qwen3GenerationConfig Qwen3GenerationConfig::load(const std::string& directory) {
  return fromJson(json::readFile(directory + "/generation_config.json"));
}

const Qwen3VLTextConfig& Qwen3VLTextConfig::qwen3VL_4B() {
  // Values follow the field order of the struct, ending with the head width and the rotary section
  // sizes.
  static const Qwen3VLTextConfig preset{151936,     2560, 9728,   36,    32,   8,   262144,      1e-6f,
                                        5000000.0f, true, "silu", false, 0.0f, 128, {24, 20, 20}};
  return preset;
}

const Qwen3VLTextConfig& Qwen3VLTextConfig::qwen3VL_8B() {
  static const Qwen3VLTextConfig preset{151936,     4096, 12288,  36,    32,   8,   262144,      1e-6f,
                                        5000000.0f, true, "silu", false, 0.0f, 128, {24, 20, 20}};
  return preset;
}

Qwen3VLTextConfig Qwen3VLTextConfig::fromJson(const nlohmann::json& value) {
  return vlTextFields().decode(value, Qwen3VLTextConfig{});
}

Qwen3VLTextConfig Qwen3VLTextConfig::load(const std::string& path) {
  // Reading stays outside the try block, so a file that cannot be read or parsed fails at once and
  // is not tried as flat.
  auto parsed = json::readFile(path);
  try {
    const auto& o = json::requireObject(parsed);
    // A copy, because the tying flag may be added to it while the parsed document must stay
    // unchanged for the flat attempt.
    nlohmann::json text = json::requireObjectKey(o, "text_config");
    // Released configurations may state the tying only beside "text_config"; absent or null
    // inside it, the top-level value counts (and a wrong type there fails this attempt).
    const auto inner = text.find("tie_word_embeddings");
    const auto outer = o.find("tie_word_embeddings");
    // An explicit inner value wins: false inside and true outside stays false, while null inside
    // and true outside becomes true. With neither present, the struct's default applies.
    if ((inner == text.end() || inner->is_null()) && outer != o.end()) text["tie_word_embeddings"] = *outer;
    return fromJson(text);
  } catch (const FluxEncoderError& e) {
    if (!e.decoding()) throw;
    // Any decoding error in the nested attempt leads here, so a bad value inside "text_config" is
    // reported as whatever the top level lacks.
    return fromJson(parsed);
  }
}

}  // namespace fluxtext
