/*
 * Declares the enumerations of text-encoder models, the catalogue row types and the read-only
 * registry that holds the rows. Each enumeration class wraps an unscoped enum, so its objects
 * compare and index like plain enumerators while also carrying methods for their texts. A caller
 * gets the registry from shared(), finds a row by id, variant or Klein size, and reads the
 * repository from it. Enumerator order matters, since the stored value indexes the tables behind
 * the methods.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FluxTextEncoders/Configuration/KleinVariant.h"

namespace fluxtext {

// Declares an enumeration class with text values, its list of cases and the common members.
#define FLUXTEXT_TEXT_ENUM(Name, Count, ...)                       \
 public:                                                           \
  enum Value { __VA_ARGS__ };                                      \
  constexpr Name(Value v) : value_(v) {}                           \
  constexpr operator Value() const { return value_; }              \
  static const std::array<Name, Count>& allCases();                \
  static std::optional<Name> fromRawValue(const std::string& raw); \
  std::string rawValue() const;                                    \
                                                                   \
 private:                                                          \
  Value value_;                                                    \
                                                                   \
 public:

// The model family recorded in a Mistral row. Its raw texts are not the enumerator names: qwen3VL
// is written "qwen3_vl".
class ModelType {
  // The macro ends with public access, so the members declared after it are public while value_
  // stays private.
  FLUXTEXT_TEXT_ENUM(ModelType, 4, mistral, qwen3, qwen3VL, qwen35)
  std::string displayName() const;
};

// The Mistral Small 3.2 checkpoints.
class ModelVariant {
  FLUXTEXT_TEXT_ENUM(ModelVariant, 4, bf16, mlx8bit, mlx6bit, mlx4bit)
  std::string displayName() const;
  std::string shortName() const;
  std::string estimatedSize() const;
  // Whole gigabytes, the number shown in estimatedSize: 48 for "~48GB".
  int64_t estimatedSizeGB() const;
};

class Qwen3Variant {
  FLUXTEXT_TEXT_ENUM(Qwen3Variant, 4, qwen3_4B_8bit, qwen3_4B_4bit, qwen3_8B_8bit, qwen3_8B_4bit)
  std::string displayName() const;
  std::string shortName() const;
  std::string estimatedSize() const;
  int64_t estimatedSizeGB() const;
  std::string repoId() const;
  std::string huggingFaceURL() const;
  // The Klein model this encoder's embeddings are for; it depends on the 4B or 8B size and not on
  // the quantization.
  KleinVariant kleinVariant() const;
};

class Qwen3VLVariant {
  FLUXTEXT_TEXT_ENUM(Qwen3VLVariant, 4, qwen3VL_4B_8bit, qwen3VL_4B_4bit, qwen3VL_8B_8bit, qwen3VL_8B_4bit)
  std::string displayName() const;
  std::string shortName() const;
  std::string estimatedSize() const;
  int64_t estimatedSizeGB() const;
  std::string repoId() const;
  std::string huggingFaceURL() const;
  KleinVariant kleinVariant() const;
};

class Qwen35Variant {
  FLUXTEXT_TEXT_ENUM(Qwen35Variant, 2, qwen35_4B_8bit, qwen35_4B_4bit)
  std::string displayName() const;
  std::string shortName() const;
  std::string estimatedSize() const;
  int64_t estimatedSizeGB() const;
  std::string repoId() const;
  std::string huggingFaceURL() const;
};

#undef FLUXTEXT_TEXT_ENUM

// A Mistral catalogue row.
struct ModelInfo {
  // The key that model(id) compares, which differs from the variant's raw value:
  // "mistral-small-3.2-4bit" against "4bit".
  std::string id;
  std::string repoId;
  std::string name;
  std::string description;
  ModelVariant variant;
  // A text such as "24B", not a number to calculate with.
  std::string parameters;
  ModelType modelType;
  // True in the catalogue for the bf16 row alone.
  bool isGated;

  std::string huggingFaceURL() const;
  // Every key required; an unknown enumeration text fails (DecodingError).
  static ModelInfo fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;
  bool operator==(const ModelInfo& o) const;
};

// A row for the Qwen families, which differ just in their variant type. huggingFaceURL is defined
// in the source file, so it links only for the variant types instantiated there.
template <class Variant>
struct QwenModelInfo {
  std::string id;
  std::string repoId;
  std::string name;
  std::string description;
  Variant variant;
  std::string parameters;

  std::string huggingFaceURL() const;
  bool operator==(const QwenModelInfo& o) const {
    return id == o.id && repoId == o.repoId && name == o.name && description == o.description && variant == o.variant &&
           parameters == o.parameters;
  }
};

using Qwen3ModelInfo = QwenModelInfo<Qwen3Variant>;
using Qwen3VLModelInfo = QwenModelInfo<Qwen3VLVariant>;
using Qwen35ModelInfo = QwenModelInfo<Qwen35Variant>;

nlohmann::ordered_json toJson(const Qwen3ModelInfo& info);
// Fails on an unknown variant text, as ModelInfo::fromJson does.
Qwen3ModelInfo qwen3ModelInfoFromJson(const nlohmann::json& json);

// The fixed catalogue of text-encoder checkpoints.
class TextEncoderModelRegistry {
 public:
  // The one instance, created on first use and kept until the process ends, so references to its
  // lists do not dangle.
  static const TextEncoderModelRegistry& shared();

  const std::vector<ModelInfo>& allModels() const { return models_; }
  // Returns a copy of the row, or nullopt when nothing matches.
  std::optional<ModelInfo> model(const std::string& id) const;
  std::optional<ModelInfo> model(ModelVariant variant) const;
  ModelInfo defaultModel() const;

  const std::vector<Qwen3ModelInfo>& allQwen3Models() const { return qwen3Models_; }
  std::optional<Qwen3ModelInfo> qwen3Model(const std::string& id) const;
  std::optional<Qwen3ModelInfo> qwen3Model(Qwen3Variant variant) const;
  // Returns a row and not an optional, because the constructor adds an 8-bit checkpoint for both
  // Klein sizes.
  Qwen3ModelInfo qwen3Model(KleinVariant klein) const;
  Qwen3ModelInfo defaultQwen3Model() const;

  const std::vector<Qwen3VLModelInfo>& allQwen3VLModels() const { return qwen3VLModels_; }
  std::optional<Qwen3VLModelInfo> qwen3VLModel(Qwen3VLVariant variant) const;
  Qwen3VLModelInfo qwen3VLModel(KleinVariant klein) const;

  const std::vector<Qwen35ModelInfo>& allQwen35Models() const { return qwen35Models_; }
  std::optional<Qwen35ModelInfo> qwen35Model(Qwen35Variant variant) const;

  // The listings, one line at a time on standard output.
  void printAvailableModels() const;
  void printAvailableQwen3Models() const;

  // The Tekken tokenizer file of the bf16 Mistral repository.
  static std::string tekkenJsonURL();

 private:
  // Private, so the registry is obtained through shared().
  TextEncoderModelRegistry();

  // Filled in the constructor and not changed afterwards; the public methods are const.
  std::vector<ModelInfo> models_;
  std::vector<Qwen3ModelInfo> qwen3Models_;
  std::vector<Qwen3VLModelInfo> qwen3VLModels_;
  std::vector<Qwen35ModelInfo> qwen35Models_;
};

}  // namespace fluxtext
