/*
 * Keeps the catalogue of known text-encoder checkpoints and turns it into names, sizes, hub
 * locations, JSON records and printed listings. Each enumeration class uses its stored value as an
 * index into its own static table, so table rows and enumerators must stay in the same order. The
 * registry constructor builds the catalogue rows from those variants, and the lookups scan the
 * rows and hand back copies. The JSON functions write an enumeration as its raw text and read it
 * back through fromRawValue.
 */
#include "FluxTextEncoders/Configuration/TextEncoderModelRegistry.h"

#include "FluxTextEncoders/Loading/TextEncoderModelDownloader.h"
#include "FluxTextEncoders/Utils/JsonDecoding.h"
#include "Platform/Hub/HubEndpoint.h"
#include "Platform/Logging/DiagnosticWriter.h"

namespace fluxtext {

namespace {

// One table row, shared by the model types and the variants. The model-type table uses just raw
// and display, and its class declares no accessor for the rest.
struct VariantFacts {
  // The exact text that fromRawValue compares and the JSON records store, so changing it makes
  // records already written unreadable.
  const char* raw;
  const char* display;
  const char* shortName;
  const char* size;
  // The same figure as in size, as a number: "~25GB" goes with 25. They are separate literals and
  // have to be edited together.
  int64_t sizeGB;
  // Null for the enumerations that have no repoId method; a std::string must not be built from it.
  const char* repo;
};

// Indexed by ModelVariant's value: bf16 reads row 0 and mlx4bit row 3. The repositories of these
// variants are given in the registry constructor instead.
const VariantFacts kMistral[] = {
    {"bf16", "Full Precision (BF16)", "BF16", "~48GB", 48, nullptr},
    {"8bit", "8-bit Quantized", "8-bit", "~25GB", 25, nullptr},
    {"6bit", "6-bit Quantized", "6-bit", "~19GB", 19, nullptr},
    {"4bit", "4-bit Quantized", "4-bit", "~14GB", 14, nullptr},
};
const VariantFacts kQwen3[] = {
    {"qwen3-4b-8bit", "Qwen3 4B (8-bit)", "4B-8bit", "~4GB", 4, "lmstudio-community/Qwen3-4B-MLX-8bit"},
    {"qwen3-4b-4bit", "Qwen3 4B (4-bit)", "4B-4bit", "~2GB", 2, "lmstudio-community/Qwen3-4B-MLX-4bit"},
    {"qwen3-8b-8bit", "Qwen3 8B (8-bit)", "8B-8bit", "~8GB", 8, "lmstudio-community/Qwen3-8B-MLX-8bit"},
    {"qwen3-8b-4bit", "Qwen3 8B (4-bit)", "8B-4bit", "~4GB", 4, "lmstudio-community/Qwen3-8B-MLX-4bit"},
};
const VariantFacts kQwen3VL[] = {
    {"qwen3vl-4b-8bit", "Qwen3-VL 4B (8-bit)", "VL-4B-8bit", "~5GB", 5,
     "lmstudio-community/Qwen3-VL-4B-Instruct-MLX-8bit"},
    {"qwen3vl-4b-4bit", "Qwen3-VL 4B (4-bit)", "VL-4B-4bit", "~3GB", 3,
     "lmstudio-community/Qwen3-VL-4B-Instruct-MLX-4bit"},
    {"qwen3vl-8b-8bit", "Qwen3-VL 8B (8-bit)", "VL-8B-8bit", "~9GB", 9,
     "lmstudio-community/Qwen3-VL-8B-Instruct-MLX-8bit"},
    {"qwen3vl-8b-4bit", "Qwen3-VL 8B (4-bit)", "VL-8B-4bit", "~5GB", 5,
     "lmstudio-community/Qwen3-VL-8B-Instruct-MLX-4bit"},
};
const VariantFacts kQwen35[] = {
    {"qwen35-4b-8bit", "Qwen3.5 4B (8-bit)", "3.5-4B-8bit", "~5GB", 5, "mlx-community/Qwen3.5-4B-MLX-8bit"},
    {"qwen35-4b-4bit", "Qwen3.5 4B (4-bit)", "3.5-4B-4bit", "~3GB", 3, "mlx-community/Qwen3.5-4B-MLX-4bit"},
};

std::string hubUrl(const std::string& repo) { return platform::hub::defaultEndpoint() + "/" + repo; }

void printLine(const std::string& text) { platform::logging::outputDiagnostic(text + "\n"); }

}  // namespace

// Defines the members that the header's enumeration macro declares, plus displayName. value_
// indexes Table directly, and fromRawValue indexes it with each case through the implicit
// conversion to Value. The array length is taken from the table and must equal the Count given in
// the header, or the definition of allCases does not match its declaration.
#define FLUXTEXT_ENUM_COMMON(Name, Table, ...)                                           \
  const std::array<Name, sizeof(Table) / sizeof(Table[0])>& Name::allCases() {           \
    static const std::array<Name, sizeof(Table) / sizeof(Table[0])> all = {__VA_ARGS__}; \
    return all;                                                                          \
  }                                                                                      \
  std::optional<Name> Name::fromRawValue(const std::string& raw) {                       \
    for (auto v : allCases())                                                            \
      if (raw == Table[v].raw) return v;                                                 \
    return std::nullopt;                                                                 \
  }                                                                                      \
  std::string Name::rawValue() const { return Table[value_].raw; }                       \
  std::string Name::displayName() const { return Table[value_].display; }

#define FLUXTEXT_VARIANT_COMMON(Name, Table)                              \
  std::string Name::shortName() const { return Table[value_].shortName; } \
  std::string Name::estimatedSize() const { return Table[value_].size; }  \
  int64_t Name::estimatedSizeGB() const { return Table[value_].sizeGB; }

// Row order follows ModelType, so "qwen3_vl" in row 2 belongs to qwen3VL. Being a const array at
// namespace scope, it has internal linkage even outside the unnamed namespace.
const VariantFacts kModelTypes[] = {
    {"mistral", "Mistral", "", "", 0, nullptr},
    {"qwen3", "Qwen3", "", "", 0, nullptr},
    {"qwen3_vl", "Qwen3-VL", "", "", 0, nullptr},
    {"qwen3_5", "Qwen3.5", "", "", 0, nullptr},
};

// The cases are listed in the header's enumerator order. A new case needs an enumerator and a
// larger Count in the header, a table row at the same position and an entry here.
FLUXTEXT_ENUM_COMMON(ModelType, kModelTypes, mistral, qwen3, qwen3VL, qwen35)
FLUXTEXT_ENUM_COMMON(ModelVariant, kMistral, bf16, mlx8bit, mlx6bit, mlx4bit)
FLUXTEXT_VARIANT_COMMON(ModelVariant, kMistral)
FLUXTEXT_ENUM_COMMON(Qwen3Variant, kQwen3, qwen3_4B_8bit, qwen3_4B_4bit, qwen3_8B_8bit, qwen3_8B_4bit)
FLUXTEXT_VARIANT_COMMON(Qwen3Variant, kQwen3)
FLUXTEXT_ENUM_COMMON(Qwen3VLVariant, kQwen3VL, qwen3VL_4B_8bit, qwen3VL_4B_4bit, qwen3VL_8B_8bit, qwen3VL_8B_4bit)
FLUXTEXT_VARIANT_COMMON(Qwen3VLVariant, kQwen3VL)
FLUXTEXT_ENUM_COMMON(Qwen35Variant, kQwen35, qwen35_4B_8bit, qwen35_4B_4bit)
FLUXTEXT_VARIANT_COMMON(Qwen35Variant, kQwen35)

#undef FLUXTEXT_ENUM_COMMON
#undef FLUXTEXT_VARIANT_COMMON

std::string Qwen3Variant::repoId() const { return kQwen3[value_].repo; }
std::string Qwen3Variant::huggingFaceURL() const { return hubUrl(repoId()); }
// The 4B encoders go with Klein 4B and the rest with Klein 9B, whatever the quantization:
// qwen3_8B_4bit gives klein9B. A new size falls into the klein9B branch unless it is added to the
// test.
KleinVariant Qwen3Variant::kleinVariant() const {
  return value_ == qwen3_4B_8bit || value_ == qwen3_4B_4bit ? KleinVariant::klein4B : KleinVariant::klein9B;
}
std::string Qwen3VLVariant::repoId() const { return kQwen3VL[value_].repo; }
std::string Qwen3VLVariant::huggingFaceURL() const { return hubUrl(repoId()); }
KleinVariant Qwen3VLVariant::kleinVariant() const {
  return value_ == qwen3VL_4B_8bit || value_ == qwen3VL_4B_4bit ? KleinVariant::klein4B : KleinVariant::klein9B;
}
std::string Qwen35Variant::repoId() const { return kQwen35[value_].repo; }
std::string Qwen35Variant::huggingFaceURL() const { return hubUrl(repoId()); }

// ---- Rows

std::string ModelInfo::huggingFaceURL() const { return hubUrl(repoId); }

// Compares field by field, the enumerations as their Value through the implicit conversion. A
// field added to the struct has to be added here as well.
bool ModelInfo::operator==(const ModelInfo& o) const {
  return id == o.id && repoId == o.repoId && name == o.name && description == o.description && variant == o.variant &&
         parameters == o.parameters && modelType == o.modelType && isGated == o.isGated;
}

template <class Variant>
std::string QwenModelInfo<Variant>::huggingFaceURL() const {
  return hubUrl(repoId);
}
// The member's body is in this source file, so other translation units link to these
// instantiations. A further Variant type needs a line of its own.
template struct QwenModelInfo<Qwen3Variant>;
template struct QwenModelInfo<Qwen3VLVariant>;
template struct QwenModelInfo<Qwen35Variant>;

namespace {

// Maps a string member to an enumeration by exact match: "8bit" is a ModelVariant, while its short
// name "8-bit" is rejected with an error naming the key and the text.
template <class E>
E requireEnum(const nlohmann::json& o, const std::string& key) {
  auto text = json::requireString(o, key);
  auto value = E::fromRawValue(text);
  if (!value) throw DecodingError::invalidValue(key, "Unknown value \"" + text + "\" for \"" + key + "\"");
  return *value;
}

}  // namespace

ModelInfo ModelInfo::fromJson(const nlohmann::json& value) {
  const auto& o = json::requireObject(value);
  // Fields are filled by position, so this order must match the declaration order of ModelInfo.
  // The elements are evaluated left to right, which makes the first bad key in this order the one
  // reported.
  return {json::requireString(o, "id"),
          json::requireString(o, "repoId"),
          json::requireString(o, "name"),
          json::requireString(o, "description"),
          requireEnum<ModelVariant>(o, "variant"),
          json::requireString(o, "parameters"),
          requireEnum<ModelType>(o, "modelType"),
          json::requireBool(o, "isGated")};
}

// ordered_json keeps the keys in the order they are assigned; a plain nlohmann::json would sort
// them by name.
nlohmann::ordered_json ModelInfo::toJson() const {
  nlohmann::ordered_json o;
  o["id"] = id;
  o["repoId"] = repoId;
  o["name"] = name;
  o["description"] = description;
  o["variant"] = variant.rawValue();
  o["parameters"] = parameters;
  o["modelType"] = modelType.rawValue();
  o["isGated"] = isGated;
  return o;
}

// Writes no modelType or isGated, which the Qwen rows do not have, so ModelInfo::fromJson cannot
// read this object.
nlohmann::ordered_json toJson(const Qwen3ModelInfo& info) {
  nlohmann::ordered_json o;
  o["id"] = info.id;
  o["repoId"] = info.repoId;
  o["name"] = info.name;
  o["description"] = info.description;
  o["variant"] = info.variant.rawValue();
  o["parameters"] = info.parameters;
  return o;
}

Qwen3ModelInfo qwen3ModelInfoFromJson(const nlohmann::json& value) {
  const auto& o = json::requireObject(value);
  return {json::requireString(o, "id"),
          json::requireString(o, "repoId"),
          json::requireString(o, "name"),
          json::requireString(o, "description"),
          requireEnum<Qwen3Variant>(o, "variant"),
          json::requireString(o, "parameters")};
}

// ---- Registry

const TextEncoderModelRegistry& TextEncoderModelRegistry::shared() {
  // Built on the first call, and the language guards that against concurrent first calls. The
  // object is never deleted, so references to it stay usable while other statics are destroyed at
  // exit.
  static const TextEncoderModelRegistry* registry = new TextEncoderModelRegistry();
  return *registry;
}

// The listings and the list accessors keep the row order set here. The Klein lookups dereference
// their result unchecked, so the 8-bit rows of both sizes of Qwen3 and Qwen3-VL have to remain.
TextEncoderModelRegistry::TextEncoderModelRegistry() {
  // Shared prefix of the quantized rows: appending "8bit" gives a repository name ending in
  // MLX-8bit. The bf16 row has another owner and is the one marked as gated.
  const std::string mistralRepo = "lmstudio-community/Mistral-Small-3.2-24B-Instruct-2506-MLX-";
  models_ = {
      {"mistral-small-3.2-bf16", "mistralai/Mistral-Small-3.2-24B-Instruct-2506", "Mistral Small 3.2 (BF16)",
       "Original full precision model from Mistral AI - reference quality", ModelVariant::bf16, "24B",
       ModelType::mistral, true},
      {"mistral-small-3.2-8bit", mistralRepo + "8bit", "Mistral Small 3.2 (8-bit)",
       "8-bit quantized with VLM layers, good balance of quality and memory", ModelVariant::mlx8bit, "24B",
       ModelType::mistral, false},
      {"mistral-small-3.2-6bit", mistralRepo + "6bit", "Mistral Small 3.2 (6-bit)",
       "6-bit quantized with VLM layers, balanced compression", ModelVariant::mlx6bit, "24B", ModelType::mistral,
       false},
      {"mistral-small-3.2-4bit", mistralRepo + "4bit", "Mistral Small 3.2 (4-bit)",
       "4-bit quantized with VLM layers, memory efficient", ModelVariant::mlx4bit, "24B", ModelType::mistral, false},
  };
  // Takes id, repository and name from the variant's table row, so a row's id equals its variant's
  // raw value and only the description and parameter count are written out below.
  auto qwen3 = [](Qwen3Variant v, const char* description, const char* parameters) {
    return Qwen3ModelInfo{v.rawValue(), v.repoId(), v.displayName(), description, v, parameters};
  };
  qwen3Models_ = {
      qwen3(Qwen3Variant::qwen3_4B_8bit, "8-bit quantized Qwen3 4B for Klein 4B embeddings", "4B"),
      qwen3(Qwen3Variant::qwen3_4B_4bit, "4-bit quantized Qwen3 4B for Klein 4B embeddings (memory efficient)", "4B"),
      qwen3(Qwen3Variant::qwen3_8B_8bit, "8-bit quantized Qwen3 8B for Klein 9B embeddings", "8B"),
      qwen3(Qwen3Variant::qwen3_8B_4bit, "4-bit quantized Qwen3 8B for Klein 9B embeddings (memory efficient)", "8B"),
  };
  auto vl = [](Qwen3VLVariant v, const char* description, const char* parameters) {
    return Qwen3VLModelInfo{v.rawValue(), v.repoId(), v.displayName(), description, v, parameters};
  };
  qwen3VLModels_ = {
      vl(Qwen3VLVariant::qwen3VL_4B_8bit, "8-bit quantized Qwen3-VL 4B for Klein 4B VL embeddings", "4B"),
      vl(Qwen3VLVariant::qwen3VL_4B_4bit, "4-bit quantized Qwen3-VL 4B for Klein 4B VL embeddings (memory efficient)",
         "4B"),
      vl(Qwen3VLVariant::qwen3VL_8B_8bit, "8-bit quantized Qwen3-VL 8B for Klein 9B VL embeddings", "8B"),
      vl(Qwen3VLVariant::qwen3VL_8B_4bit, "4-bit quantized Qwen3-VL 8B for Klein 9B VL embeddings (memory efficient)",
         "8B"),
  };
  auto q35 = [](Qwen35Variant v, const char* description, const char* parameters) {
    return Qwen35ModelInfo{v.rawValue(), v.repoId(), v.displayName(), description, v, parameters};
  };
  // These rows have no Klein pairing, which is why they can be looked up by variant but not by
  // KleinVariant.
  qwen35Models_ = {
      q35(Qwen35Variant::qwen35_4B_8bit, "8-bit quantized Qwen3.5 4B VLM for image analysis (recommended)", "4B"),
      q35(Qwen35Variant::qwen35_4B_4bit, "4-bit quantized Qwen3.5 4B VLM for image analysis (memory efficient)", "4B"),
  };
}

// Linear scan for an exact id such as "mistral-small-3.2-8bit"; the raw value "8bit" alone finds
// nothing.
std::optional<ModelInfo> TextEncoderModelRegistry::model(const std::string& id) const {
  for (const auto& m : models_)
    if (m.id == id) return m;
  return std::nullopt;
}

std::optional<ModelInfo> TextEncoderModelRegistry::model(ModelVariant variant) const {
  for (const auto& m : models_)
    if (m.variant == variant) return m;
  return std::nullopt;
}

// Picks the 8-bit row. The argument of value_or is evaluated even when that row is found, so
// models_ must not be empty.
ModelInfo TextEncoderModelRegistry::defaultModel() const {
  return model(ModelVariant::mlx8bit).value_or(models_.front());
}

std::optional<Qwen3ModelInfo> TextEncoderModelRegistry::qwen3Model(const std::string& id) const {
  for (const auto& m : qwen3Models_)
    if (m.id == id) return m;
  return std::nullopt;
}

std::optional<Qwen3ModelInfo> TextEncoderModelRegistry::qwen3Model(Qwen3Variant variant) const {
  for (const auto& m : qwen3Models_)
    if (m.variant == variant) return m;
  return std::nullopt;
}

// Picks an 8-bit checkpoint in either case: the 8B one for klein9B, the 4B one otherwise.
Qwen3ModelInfo TextEncoderModelRegistry::qwen3Model(KleinVariant klein) const {
  return *qwen3Model(klein == KleinVariant::klein9B ? Qwen3Variant::qwen3_8B_8bit : Qwen3Variant::qwen3_4B_8bit);
}

Qwen3ModelInfo TextEncoderModelRegistry::defaultQwen3Model() const {
  return qwen3Model(Qwen3Variant::qwen3_4B_8bit).value_or(qwen3Models_.front());
}

std::optional<Qwen3VLModelInfo> TextEncoderModelRegistry::qwen3VLModel(Qwen3VLVariant variant) const {
  for (const auto& m : qwen3VLModels_)
    if (m.variant == variant) return m;
  return std::nullopt;
}

// The same rule as the Qwen3 lookup: klein9B selects qwen3VL_8B_8bit.
Qwen3VLModelInfo TextEncoderModelRegistry::qwen3VLModel(KleinVariant klein) const {
  return *qwen3VLModel(klein == KleinVariant::klein9B ? Qwen3VLVariant::qwen3VL_8B_8bit
                                                      : Qwen3VLVariant::qwen3VL_4B_8bit);
}

std::optional<Qwen35ModelInfo> TextEncoderModelRegistry::qwen35Model(Qwen35Variant variant) const {
  for (const auto& m : qwen35Models_)
    if (m.variant == variant) return m;
  return std::nullopt;
}

void TextEncoderModelRegistry::printAvailableModels() const {
  const std::string rule(70, '=');
  printLine("\nAvailable Mistral Small 3.2 Models:");
  printLine(rule);
  for (const auto& m : models_) {
    printLine("\n  " + m.name);
    printLine("  ID: " + m.id);
    printLine("  Repo: " + m.repoId);
    printLine("  Size: " + m.variant.estimatedSize());
    // Asked once per row and used again for the path. The path line is left out when findModelPath
    // returns nothing, even if the status says downloaded.
    bool downloaded = TextEncoderModelDownloader::isModelDownloaded(m);
    printLine(std::string("  Status: ") + (downloaded ? "Downloaded" : "Not downloaded"));
    if (downloaded)
      if (auto path = TextEncoderModelDownloader::findModelPath(m)) printLine("  Path: " + path->string());
  }
  printLine("\n" + rule);
}

// Unlike the Mistral listing, this one does not ask the downloader for a status; it prints the
// Klein size each model goes with.
void TextEncoderModelRegistry::printAvailableQwen3Models() const {
  const std::string rule(70, '=');
  printLine("\nAvailable Qwen3 Models (for FLUX.2 Klein):");
  printLine(rule);
  for (const auto& m : qwen3Models_) {
    printLine("\n  " + m.name);
    printLine("  ID: " + m.id);
    printLine("  Repo: " + m.repoId);
    printLine("  Size: " + m.variant.estimatedSize());
    printLine(std::string("  For: ") + (m.variant.kleinVariant() == KleinVariant::klein4B ? "Klein 4B" : "Klein 9B"));
  }
  printLine("\n" + rule);
}

// The repository is spelled out again here and has to match the repoId of the bf16 row in the
// constructor.
std::string TextEncoderModelRegistry::tekkenJsonURL() {
  return platform::hub::defaultEndpoint() + "/mistralai/Mistral-Small-3.2-24B-Instruct-2506/resolve/main/tekken.json";
}

}  // namespace fluxtext
