/*
 * Adapts the Whisper mel, encoder, decoder and prefill computations to the runtime's predict call,
 * which takes a map of named arrays and returns another. registerWhisperNetworks stores one
 * factory per kind; a factory builds its network from a context's weights and "network" JSON, and
 * predict then works on what the constructor loaded. Audio becomes mel features, the encoder turns
 * those into cross-attention keys and values, and the decoder reads them at each token step.
 * Feature names are plain strings both here and in the description functions, so a name or shape
 * has to be changed in both places.
 */
#include "WhisperASR/Networks/WhisperNetworks.h"

#include <mutex>

#include "AudioCommon/CoreML/CompiledNetwork.h"
#include "AudioCommon/CoreML/MLModelError.h"
#include "AudioCommon/CoreML/NetworkWeights.h"
#include "Tensor/Ops.h"
#include "WhisperASR/Networks/WhisperDecoder.h"
#include "WhisperASR/Networks/WhisperEncoder.h"
#include "WhisperASR/Networks/WhisperMel.h"
#include "WhisperASR/Networks/WhisperPrefillTable.h"

namespace whisper {
namespace {

using audio::ml::CompiledNetwork;
using audio::ml::MLMultiArrayDataType;
using tensor::Array;
using Features = std::map<std::string, Array>;

class MelNetwork : public CompiledNetwork {
 public:
  explicit MelNetwork(const audio::ml::NetworkContext& c) : mel_(weight(c, "mel_filters")) {}
  Features predict(const Features& in) const override {
    Array m = mel_(in.at("audio"));
    // The unit axes give the layout melDescription declares: with 128 bins and 3000 frames, [128,
    // 3000] becomes [1, 128, 1, 3000].
    return {{"melspectrogram_features", tensor::reshape(m, {1, m.shape(0), 1, m.shape(1)})}};
  }
  // Public and static because PrefillNetwork fetches its arrays through it too. An absent weight
  // fails at construction with its name, not later in a prediction.
  static Array weight(const audio::ml::NetworkContext& c, const char* name) {
    auto found = c.weights.find(name);
    if (found == c.weights.end()) throw audio::ml::MLModelError::invalidWeights(std::string("missing ") + name);
    return found->second;
  }

 private:
  WhisperMel mel_;
};

class EncoderNetwork : public CompiledNetwork {
 public:
  explicit EncoderNetwork(const audio::ml::NetworkContext& c)
      : encoder_(std::make_shared<WhisperEncoder>(WhisperSizes::fromJson(c.network))) {
    // The sizes shape the module first, then the weights are loaded into it at the number type
    // that the context's precision selects.
    encoder_->load(c.weights, audio::ml::computeDtype(c.precision));
  }
  Features predict(const Features& in) const override {
    const Array& mel = in.at("melspectrogram_features");
    // Drops the unit axis that the mel feature carries: [1, 128, 1, 3000] becomes [1, 128, 3000].
    const Array encoded = encoder_->encode(tensor::reshape(mel, {1, mel.shape(1), mel.shape(3)}));
    // Hands on projected keys and values, not the encoded audio itself, so this work is done once
    // per window and not at each decoder step.
    return {{"encoder_output_embeds", encoder_->crossKeysAndValues(encoded)}};
  }

 private:
  std::shared_ptr<WhisperEncoder> encoder_;
};

class DecoderNetwork : public CompiledNetwork {
 public:
  explicit DecoderNetwork(const audio::ml::NetworkContext& c)
      : decoder_(std::make_shared<WhisperDecoder>(WhisperSizes::fromJson(c.network))) {
    decoder_->load(c.weights, audio::ml::computeDtype(c.precision));
  }
  Features predict(const Features& in) const override {
    // The fields are filled by position, so this order must follow StepInput's members. It differs
    // from the order of inputs in decoderDescription, which does not matter there because features
    // are looked up by name. item() needs the one-element arrays declared for the two int32
    // inputs.
    WhisperDecoder::StepInput s{in.at("input_ids").item<int32_t>(),
                                in.at("cache_length").item<int32_t>(),
                                in.at("key_cache"),
                                in.at("value_cache"),
                                in.at("kv_cache_update_mask"),
                                in.at("decoder_key_padding_mask"),
                                in.at("encoder_output_embeds")};
    auto out = decoder_->step(s);
    // The caches passed in are not changed. A step returns just the new position's column, [1, D,
    // 1, 1], and writing it into the cache is left to the caller.
    return {{"logits", out.logits}, {"key_cache_updates", out.keyUpdates}, {"value_cache_updates", out.valueUpdates}};
  }

 private:
  std::shared_ptr<WhisperDecoder> decoder_;
};

class PrefillNetwork : public CompiledNetwork {
 public:
  explicit PrefillNetwork(const audio::ml::NetworkContext& c) {
    const auto ids = [&](const char* key) {
      // contains() has to come first: on a const JSON object, operator[] with an absent key is
      // undefined behaviour.
      if (!c.network.contains(key) || !c.network[key].is_array())
        throw std::invalid_argument(std::string("prefill table has no '") + key + "' list");
      return c.network[key].get<std::vector<int64_t>>();
    };
    table_.languages = ids("languages");
    table_.tasks = ids("tasks");
    table_.keys = MelNetwork::weight(c, "keys");
    table_.values = MelNetwork::weight(c, "values");
    const int64_t entries = static_cast<int64_t>(table_.languages.size() * table_.tasks.size());
    // Ties the weights to the lists, so that each index entry() can return lies inside the first
    // axis. Three languages and two tasks need shape(0) == 6. Testing ndim first keeps shape(0)
    // from being read on an array of another rank.
    if (table_.keys.ndim() != 3 || table_.values.shape() != table_.keys.shape() || table_.keys.shape(0) != entries)
      throw audio::ml::MLModelError::invalidWeights("prefill keys and values are not [" + std::to_string(entries) +
                                                    ", rows, positions]");
  }
  Features predict(const Features& in) const override {
    const int64_t language = in.at("language").item<int32_t>(), task = in.at("task").item<int32_t>();
    const int64_t entry = table_.entry(language, task);
    // entry() gives -1 for an unknown language or task, which must not reach take() as an index.
    if (entry < 0)
      throw std::invalid_argument("the prefill table has no rows for language token " + std::to_string(language) +
                                  " and task " + std::to_string(task));
    const auto rows = [&](const Array& a) {
      // One entry holds rows × positions values; the reshape adds the unit axes that the decoder's
      // cache layout has.
      return tensor::reshape(tensor::take(a, entry, 0), {1, table_.rows(), 1, table_.positions()});
    };
    return {{"key_cache_prefill", rows(table_.keys)}, {"value_cache_prefill", rows(table_.values)}};
  }

 private:
  WhisperPrefillTable table_;
};

template <typename Kind>
audio::ml::NetworkFactory factory() {
  // The return type is spelled out so that every Kind yields a pointer to the base class, as the
  // factory type expects.
  return
      [](const audio::ml::NetworkContext& c) -> std::unique_ptr<CompiledNetwork> { return std::make_unique<Kind>(c); };
}

audio::ml::MLFeatureDescription f16(const std::string& name, std::vector<int64_t> shape) {
  return audio::ml::fixedFeature(name, MLMultiArrayDataType::float16, std::move(shape));
}
audio::ml::MLFeatureDescription i32(const std::string& name) {
  return audio::ml::fixedFeature(name, MLMultiArrayDataType::int32, {1});
}
// Two slots per decoder layer, one for keys and one for values: the default sizes give [1, 8,
// 1500, 1280]. Encoder output and decoder input both use this function, which keeps the two in
// step.
std::vector<int64_t> embedsShape(const WhisperSizes& s) {
  return {1, 2 * s.decoderLayers, s.sourcePositions, s.dModel};
}

}  // namespace

void registerWhisperNetworks() {
  static std::once_flag once;
  // Concurrent first callers wait here until all four kinds are added, and later calls do nothing.
  // If an add throws, the flag stays unset and the next call runs the whole block again.
  std::call_once(once, [] {
    audio::ml::NetworkRegistry::add(kMelKind, factory<MelNetwork>());
    audio::ml::NetworkRegistry::add(kEncoderKind, factory<EncoderNetwork>());
    audio::ml::NetworkRegistry::add(kDecoderKind, factory<DecoderNetwork>());
    audio::ml::NetworkRegistry::add(kPrefillKind, factory<PrefillNetwork>());
  });
}

audio::ml::MLModelDescription melDescription(const WhisperSizes& s) {
  audio::ml::MLModelDescription d;
  // The input length is a constant while the frame count follows the sizes: 480000 samples over 2
  // × 1500 frames is 160 samples per frame.
  d.inputs = {f16("audio", {kWindowSamples})};
  d.outputs = {f16("melspectrogram_features", {1, s.melBins, 1, s.melFrames()})};
  return d;
}

audio::ml::MLModelDescription encoderDescription(const WhisperSizes& s) {
  audio::ml::MLModelDescription d;
  d.inputs = {f16("melspectrogram_features", {1, s.melBins, 1, s.melFrames()})};
  d.outputs = {f16("encoder_output_embeds", embedsShape(s))};
  return d;
}

audio::ml::MLModelDescription decoderDescription(const WhisperSizes& s) {
  audio::ml::MLModelDescription d;
  // The default sizes give a cache of [1, 4 × 1280 = 5120, 1, 224] and masks of [1, 224], one
  // value per cache position.
  const std::vector<int64_t> cache{1, s.cacheDim(), 1, s.cacheLength}, mask{1, s.cacheLength};
  d.inputs = {i32("input_ids"),
              i32("cache_length"),
              f16("key_cache", cache),
              f16("value_cache", cache),
              f16("kv_cache_update_mask", mask),
              f16("encoder_output_embeds", embedsShape(s)),
              f16("decoder_key_padding_mask", mask)};
  d.outputs = {f16("logits", {1, 1, s.vocabSize}), f16("key_cache_updates", {1, s.cacheDim(), 1, 1}),
               f16("value_cache_updates", {1, s.cacheDim(), 1, 1})};
  return d;
}

}  // namespace whisper
