#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FluxTextEncoders/Utils/JsonDecoding.h"
#include "Platform/Json/ConfigSize.h"

namespace fluxtext {

// How one member type is read from and written to a JSON object.
template <typename T>
struct FieldCodec;

template <>
struct FieldCodec<int64_t> {
  static std::optional<int64_t> decode(const nlohmann::json& o, const std::string& k) { return json::decodeInt(o, k); }
  static int64_t require(const nlohmann::json& o, const std::string& k) { return json::requireInt(o, k); }
};

template <>
struct FieldCodec<float> {
  static std::optional<float> decode(const nlohmann::json& o, const std::string& k) { return json::decodeFloat(o, k); }
  static float require(const nlohmann::json& o, const std::string& k) { return json::requireFloat(o, k); }
};

template <>
struct FieldCodec<bool> {
  static std::optional<bool> decode(const nlohmann::json& o, const std::string& k) { return json::decodeBool(o, k); }
  static bool require(const nlohmann::json& o, const std::string& k) { return json::requireBool(o, k); }
};

template <>
struct FieldCodec<std::string> {
  static std::optional<std::string> decode(const nlohmann::json& o, const std::string& k) {
    return json::decodeString(o, k);
  }
  static std::string require(const nlohmann::json& o, const std::string& k) { return json::requireString(o, k); }
};

template <>
struct FieldCodec<std::vector<int64_t>> {
  static std::optional<std::vector<int64_t>> decode(const nlohmann::json& o, const std::string& k) {
    return json::decodeIntList(o, k);
  }
  static std::vector<int64_t> require(const nlohmann::json& o, const std::string& k) {
    return json::requireIntList(o, k);
  }
};

template <>
struct FieldCodec<std::vector<std::string>> {
  static std::optional<std::vector<std::string>> decode(const nlohmann::json& o, const std::string& k) {
    return json::decodeStringList(o, k);
  }
};

// The one decoder of the configuration records: a record lists its JSON keys once, in the order
// they are checked, each bound to a member as required or as keeping the member's preset value
// when absent or null; decoding and encoding walk that list. Errors are DecodingError, the first
// failing key in list order.
template <typename Record>
class ConfigFields {
 public:
  using Decode = std::function<void(const nlohmann::json& object, Record& record)>;
  using Encode = std::function<void(const Record& record, nlohmann::json& object)>;

  template <typename T>
  ConfigFields& required(const char* key, T Record::*member) {
    fields_.push_back(
        {[key, member](const nlohmann::json& o, Record& r) { r.*member = FieldCodec<T>::require(o, key); },
         [key, member](const Record& r, nlohmann::json& o) { o[key] = r.*member; }});
    return *this;
  }

  // A required size the network is built from, within [least, most] (json::boundedSize).
  ConfigFields& size(const char* key, int64_t Record::*member, int64_t most, int64_t least = 1) {
    fields_.push_back({[key, member, most, least](const nlohmann::json& o, Record& r) {
                         r.*member = json::boundedSize(key, FieldCodec<int64_t>::require(o, key), most, least);
                       },
                       [key, member](const Record& r, nlohmann::json& o) { o[key] = r.*member; }});
    return *this;
  }

  // Absent or null keeps the value the record already holds.
  template <typename T>
  ConfigFields& optional(const char* key, T Record::*member) {
    fields_.push_back({[key, member](const nlohmann::json& o, Record& r) {
                         if (auto v = FieldCodec<T>::decode(o, key)) r.*member = *v;
                       },
                       [key, member](const Record& r, nlohmann::json& o) { o[key] = r.*member; }});
    return *this;
  }

  // A member that may itself be absent: written only when it holds a value.
  template <typename T>
  ConfigFields& optional(const char* key, std::optional<T> Record::*member) {
    fields_.push_back({[key, member](const nlohmann::json& o, Record& r) {
                         if (auto v = FieldCodec<T>::decode(o, key)) r.*member = *v;
                       },
                       [key, member](const Record& r, nlohmann::json& o) {
                         if (r.*member) o[key] = *(r.*member);
                       }});
    return *this;
  }

  // A key with its own rule (a nested object, a derived default); no encoder leaves it unwritten.
  ConfigFields& custom(Decode decode, Encode encode = nullptr) {
    fields_.push_back({std::move(decode), std::move(encode)});
    return *this;
  }

  // Fills `record` (holding the presets) from a JSON object.
  Record decode(const nlohmann::json& value, Record record) const {
    const auto& object = json::requireObject(value);
    for (const auto& f : fields_) f.decode(object, record);
    return record;
  }

  nlohmann::json encode(const Record& record) const {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& f : fields_) {
      if (f.encode) f.encode(record, object);
    }
    return object;
  }

 private:
  struct Field {
    Decode decode;
    Encode encode;
  };
  std::vector<Field> fields_;
};

// The sizes every decoder record requires, in the order they are checked.
template <typename Record>
ConfigFields<Record> decoderSizeFields() {
  using platform::ConfigSize;
  return ConfigFields<Record>()
      .size("vocab_size", &Record::vocabSize, ConfigSize::kVocabulary)
      .size("hidden_size", &Record::hiddenSize, ConfigSize::kWidth)
      .size("intermediate_size", &Record::intermediateSize, ConfigSize::kWidth)
      .size("num_hidden_layers", &Record::numHiddenLayers, ConfigSize::kLayers)
      .size("num_attention_heads", &Record::numAttentionHeads, ConfigSize::kHeads)
      .size("num_key_value_heads", &Record::numKeyValueHeads, ConfigSize::kHeads);
}

// The special token ids of a "generation_config.json": beginning and end required, padding not.
template <typename Record>
const ConfigFields<Record>& specialTokenFields() {
  static const auto fields = ConfigFields<Record>()
                                 .required("bos_token_id", &Record::bosTokenId)
                                 .required("eos_token_id", &Record::eosTokenId)
                                 .optional("pad_token_id", &Record::padTokenId);
  return fields;
}

}  // namespace fluxtext
