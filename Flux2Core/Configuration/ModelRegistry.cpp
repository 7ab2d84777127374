/*
 * Answers questions about model components from constant tables and works out where each one lives
 * on disk. Transformer and text encoder variants index their tables by enum value, while VAE
 * variants branch in code. A component's path is its override if one is set, otherwise a fixed
 * folder under the models directory, which the host may replace. Overrides and the custom
 * directory sit in one process-wide object guarded by a mutex and are kept in memory only.
 * Quantization presets are chosen from the memory size alone.
 */
#include "Flux2Core/Configuration/ModelRegistry.h"

#include <map>
#include <mutex>

#include "Flux2Core/Loading/Flux2DownloadError.h"
#include "Flux2Core/Loading/Flux2ModelDownloader.h"
#include "Platform/Hub/HubEndpoint.h"
#include "Platform/Hub/UserFolders.h"

namespace fs = std::filesystem;

namespace flux2 {

namespace {

using TV = ModelRegistry::TransformerVariant;

// One catalogue row per transformer variant. The only pointer that may be null is subfolder, and
// its accessor tests for that.
struct TransformerFacts {
  const char* raw;
  const char* repo;
  const char* subfolder;  // null: none
  int64_t sizeGB;
  bool gated;
  const char* license;
  Flux2Model::Value model;
  TransformerQuantization::Value quantization;
  // The two flags are independent: the dev bf16 row serves both uses, the klein base rows only
  // training.
  bool inference;
  bool training;
  const char* folder;  // store folder under black-forest-labs
};

// Indexed directly by TransformerVariant::Value, so the rows must stay in enum order: klein4B_8bit
// is 3 and has to be the fourth row. A misplaced row would still compile and hand a variant
// another one's repository, size and folder.
const TransformerFacts kTransformers[] = {
    {"bf16", "black-forest-labs/FLUX.2-dev", "transformer", 64, true, "FLUX.2 Non-Commercial", Flux2Model::dev,
     TransformerQuantization::bf16, true, true, "FLUX.2-dev-transformer-bf16"},
    {"qint8", "dorvath/flux_qint_8bit", "flux-2-dev/transformer/qint8", 32, false, "FLUX.2 Non-Commercial",
     Flux2Model::dev, TransformerQuantization::qint8, true, false, "FLUX.2-dev-transformer-qint8"},
    {"klein4b-bf16", "black-forest-labs/FLUX.2-klein-4B", nullptr, 8, false, "Apache 2.0", Flux2Model::klein4B,
     TransformerQuantization::bf16, true, false, "FLUX.2-klein-4B-klein4b-bf16"},
    {"klein4b-8bit", "kestrin/FLUX.2-klein-4B-int8", nullptr, 4, false, "Apache 2.0", Flux2Model::klein4B,
     TransformerQuantization::qint8, true, false, "FLUX.2-klein-4B-klein4b-8bit"},
    {"klein4b-base-bf16", "black-forest-labs/FLUX.2-klein-base-4B", "transformer", 8, false, "Apache 2.0",
     Flux2Model::klein4BBase, TransformerQuantization::bf16, false, true, "FLUX.2-klein-base-4B-klein4b-base-bf16"},
    {"klein9b-bf16", "black-forest-labs/FLUX.2-klein-9B", nullptr, 18, true, "Non-Commercial", Flux2Model::klein9B,
     TransformerQuantization::bf16, true, false, "FLUX.2-klein-9B-klein9b-bf16"},
    {"klein9b-base-bf16", "black-forest-labs/FLUX.2-klein-base-9B", "transformer", 18, true, "Non-Commercial",
     Flux2Model::klein9BBase, TransformerQuantization::bf16, false, true, "FLUX.2-klein-base-9B-klein9b-base-bf16"},
    {"klein9b-kv-bf16", "black-forest-labs/FLUX.2-klein-9b-kv", nullptr, 18, true, "Non-Commercial",
     Flux2Model::klein9BKV, TransformerQuantization::bf16, true, false, "FLUX.2-klein-9b-kv-klein9b-kv-bf16"},
};

// There is no license column because the class returns the same one for every encoder, and the
// folder name is built in localPath.
struct TextEncoderFacts {
  const char* raw;
  const char* repo;
  int64_t sizeGB;
  MistralQuantization::Value quantization;
};

// Indexed by TextEncoderVariant::Value, so the order must match that enum. The raw names drop the
// mlx prefix: mlx8bit is written "8bit".
const TextEncoderFacts kTextEncoders[] = {
    {"bf16", "mistralai/Mistral-Small-3.2-24B-Instruct-2506", 48, MistralQuantization::bf16},
    {"8bit", "lmstudio-community/Mistral-Small-3.2-24B-Instruct-2506-MLX-8bit", 25, MistralQuantization::mlx8bit},
    {"6bit", "lmstudio-community/Mistral-Small-3.2-24B-Instruct-2506-MLX-6bit", 19, MistralQuantization::mlx6bit},
    {"4bit", "lmstudio-community/Mistral-Small-3.2-24B-Instruct-2506-MLX-4bit", 14, MistralQuantization::mlx4bit},
};

// The registry's mutable state. The map and the directory are read and written only while lock is
// held, and the accessors return copies, so no reference escapes the lock.
struct Overrides {
  std::mutex lock;
  std::map<ModelRegistry::OverridableComponent, fs::path> map;
  std::optional<fs::path> customModelsDirectory;
};

// A function-local static is initialised once even if several threads make the first call
// together.
Overrides& overrides() {
  static Overrides* o = new Overrides();  // never destroyed: readers may run during exit
  return *o;
}

// Removes "." and resolves ".."; no trailing slash except for "/".
fs::path standardized(const fs::path& p) {
  // Purely textual: the disk is not read and symbolic links are not followed. "/a/./b/../c/"
  // becomes "/a/c/", which the loop below trims to "/a/c".
  fs::path n = p.lexically_normal();
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Decodes in a single pass, so "%2520" yields "%20" and not a space. A percent sign without two
// hex digits after it is kept, so "100%" stays unchanged.
std::string percentDecoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The length test comes first so that both digits exist before they are read. In "a%41" the
    // sign is at index 1 and 1 + 2 < 4 holds.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The path of a file location, or nothing when the text names another kind of address.
std::optional<fs::path> fileLocation(const std::string& location) {
  auto colon = location.find(':');
  // A scheme starts with a letter and has only letters, digits, '+', '-' or '.' before the first
  // colon. In "models/a:b" the slash is found before the colon, so the text is taken as a path.
  bool hasScheme =
      colon != std::string::npos && colon > 0 &&
      location.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") == colon &&
      std::isalpha(static_cast<unsigned char>(location[0]));
  if (!hasScheme) {
    if (location.empty()) return std::nullopt;
    std::error_code ec;
    // A plain path is not percent-decoded. A relative one is resolved against the current
    // directory now, so a later change of directory does not move the override.
    return fs::absolute(location, ec);
  }
  std::string scheme = location.substr(0, colon);
  // Makes the scheme test ignore case, so "FILE:" is accepted. The unsigned cast is needed because
  // tolower is undefined for negative char values.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "file") return std::nullopt;
  std::string rest = location.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string host = rest.substr(0, slash);
    // Only an empty host or exactly "localhost" stands for this machine; a location on another
    // host is refused.
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = slash == std::string::npos ? "/" : rest.substr(slash);
  }
  // Refuses relative forms such as "file:models". Decoding happens after this test and after the
  // host is split off, so an encoded slash is not taken for a separator in either step.
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  return fs::path(percentDecoded(rest));
}

}  // namespace

// ---- TransformerVariant

const std::array<TV, 8>& TV::allCases() {
  // Listed in enum order. A new case also needs the array size raised here and in the header.
  static const std::array<TV, 8> all = {
      bf16, qint8, klein4B_bf16, klein4B_8bit, klein4B_base_bf16, klein9B_bf16, klein9B_base_bf16, klein9B_kv_bf16};
  return all;
}
std::optional<TV> TV::fromRawValue(const std::string& raw) {
  for (auto v : allCases())
    if (raw == kTransformers[v].raw) return v;
  return std::nullopt;
}
std::string TV::rawValue() const { return kTransformers[value_].raw; }
std::string TV::huggingFaceRepo() const { return kTransformers[value_].repo; }
std::optional<std::string> TV::huggingFaceSubfolder() const {
  // Null must be caught before the conversion, since a std::string may not be built from a null
  // pointer.
  if (!kTransformers[value_].subfolder) return std::nullopt;
  return std::string(kTransformers[value_].subfolder);
}
// Links to the repository's root; any subfolder is left out.
std::string TV::huggingFaceURL() const { return ModelRegistry::hubBaseURL() + "/" + huggingFaceRepo(); }
int64_t TV::estimatedSizeGB() const { return kTransformers[value_].sizeGB; }
bool TV::isGated() const { return kTransformers[value_].gated; }
std::string TV::license() const { return kTransformers[value_].license; }
Flux2Model TV::modelType() const { return kTransformers[value_].model; }
TransformerQuantization TV::quantization() const { return kTransformers[value_].quantization; }
// Derived from the license text, so a row must spell "Apache 2.0" exactly; any other wording
// counts as not allowed.
bool TV::isCommercialUseAllowed() const { return std::string(kTransformers[value_].license) == "Apache 2.0"; }
bool TV::isForInference() const { return kTransformers[value_].inference; }
bool TV::isForTraining() const { return kTransformers[value_].training; }

// Only dev and klein4B have an 8-bit row. For the other models a qint8 request quietly yields
// bf16, so a caller that depends on the precision should read quantization() on the result.
TV TV::variant(Flux2Model model, TransformerQuantization quantization) {
  bool q8 = quantization == TransformerQuantization::qint8;
  switch (model) {
    case Flux2Model::dev:
      return q8 ? qint8 : bf16;
    case Flux2Model::klein4B:
      return q8 ? klein4B_8bit : klein4B_bf16;
    case Flux2Model::klein4BBase:
      return klein4B_base_bf16;
    case Flux2Model::klein9B:
      return klein9B_bf16;
    case Flux2Model::klein9BBase:
      return klein9B_base_bf16;
    case Flux2Model::klein9BKV:
      return klein9B_kv_bf16;
  }
  return bf16;
}

// The klein models map to the base variant of their size, so klein9BKV gives klein9B_base_bf16.
// Each variant returned here has its training flag set in kTransformers; keep the two in step.
std::optional<TV> TV::trainingVariant(Flux2Model model) {
  switch (model) {
    case Flux2Model::dev:
      return bf16;
    case Flux2Model::klein4B:
    case Flux2Model::klein4BBase:
      return klein4B_base_bf16;
    case Flux2Model::klein9B:
    case Flux2Model::klein9BBase:
    case Flux2Model::klein9BKV:
      return klein9B_base_bf16;
  }
  return std::nullopt;
}

// ---- TextEncoderVariant

using TE = ModelRegistry::TextEncoderVariant;
const std::array<TE, 4>& TE::allCases() {
  static const std::array<TE, 4> all = {bf16, mlx8bit, mlx6bit, mlx4bit};
  return all;
}
// "bf16" is a valid name for a transformer as well, so the caller must already know which kind it
// is parsing.
std::optional<TE> TE::fromRawValue(const std::string& raw) {
  for (auto v : allCases())
    if (raw == kTextEncoders[v].raw) return v;
  return std::nullopt;
}
std::string TE::rawValue() const { return kTextEncoders[value_].raw; }
std::string TE::huggingFaceRepo() const { return kTextEncoders[value_].repo; }
std::string TE::huggingFaceURL() const { return ModelRegistry::hubBaseURL() + "/" + huggingFaceRepo(); }
int64_t TE::estimatedSizeGB() const { return kTextEncoders[value_].sizeGB; }
MistralQuantization TE::quantization() const { return kTextEncoders[value_].quantization; }

// ---- VAEVariant

using VV = ModelRegistry::VAEVariant;
const std::array<VV, 2>& VV::allCases() {
  static const std::array<VV, 2> all = {standard, smallDecoder};
  return all;
}
std::optional<VV> VV::fromRawValue(const std::string& raw) {
  for (auto v : allCases())
    if (raw == v.rawValue()) return v;
  return std::nullopt;
}
// This and the accessors below mostly just tell standard from the rest, so a new case would take
// the small decoder's names, size and license until each one is extended.
std::string VV::rawValue() const { return value_ == standard ? "standard" : "small-decoder"; }
std::string VV::displayName() const { return value_ == standard ? "Standard VAE" : "Small Decoder VAE"; }
std::string VV::huggingFaceRepo() const {
  return value_ == standard ? "black-forest-labs/FLUX.2-klein-4B" : "black-forest-labs/FLUX.2-small-decoder";
}
// The standard VAE is a subfolder of the repository that also holds the klein 4B transformer; the
// small decoder has none.
std::optional<std::string> VV::huggingFaceSubfolder() const {
  if (value_ == standard) return std::string("vae");
  return std::nullopt;
}
std::string VV::huggingFaceURL() const {
  // Points into the subfolder, because the root of that shared repository is already the
  // klein4B_bf16 link.
  return ModelRegistry::hubBaseURL() + (value_ == standard ? "/black-forest-labs/FLUX.2-klein-4B/tree/main/vae"
                                                           : "/black-forest-labs/FLUX.2-small-decoder");
}
int64_t VV::estimatedSizeGB() const { return value_ == standard ? 3 : 1; }
std::string VV::license() const { return value_ == standard ? "FLUX.2 Non-Commercial" : "Apache 2.0"; }
bool VV::isCommercialUseAllowed() const { return value_ == smallDecoder; }
VAEConfig VV::vaeConfig() const { return value_ == standard ? VAEConfig::flux2Dev() : VAEConfig::flux2SmallDecoder(); }

// ---- ModelComponent

std::string ModelRegistry::ModelComponent::variantRawValue() const {
  // The kind has to be checked first, as the stored number is ambiguous: 0 is the bf16
  // transformer, the bf16 text encoder or the standard VAE.
  switch (kind_) {
    case Kind::transformer:
      return transformerVariant().rawValue();
    case Kind::textEncoder:
      return textEncoderVariant().rawValue();
    case Kind::vae:
      return vaeVariant().rawValue();
  }
  // Each Kind returns above; this only gives a defined result after the switch.
  return "";
}

std::string ModelRegistry::ModelComponent::displayName() const {
  switch (kind_) {
    case Kind::transformer:
      return "Flux.2 Transformer (" + variantRawValue() + ")";
    case Kind::textEncoder:
      return "Mistral Small 3.2 (" + variantRawValue() + ")";
    case Kind::vae:
      return "Flux.2 " + vaeVariant().displayName();
  }
  return "";
}

int64_t ModelRegistry::ModelComponent::estimatedSizeGB() const {
  switch (kind_) {
    case Kind::transformer:
      return transformerVariant().estimatedSizeGB();
    case Kind::textEncoder:
      return textEncoderVariant().estimatedSizeGB();
    case Kind::vae:
      return vaeVariant().estimatedSizeGB();
  }
  return 0;
}

// The kind is part of the name because two kinds have a "bf16" variant. localPath builds its
// folders separately and does not use this name.
std::string ModelRegistry::ModelComponent::localDirectoryName() const {
  switch (kind_) {
    case Kind::transformer:
      return "flux2-transformer-" + variantRawValue();
    case Kind::textEncoder:
      return "mistral-small-3.2-" + variantRawValue();
    case Kind::vae:
      return "flux2-vae-" + variantRawValue();
  }
  return "";
}

size_t ModelRegistry::ModelComponent::hash() const {
  // Agrees with operator==, since equal components share kind and raw name. Adding the kind
  // separates the two "bf16" components, whose name hashes are identical.
  return std::hash<std::string>()(variantRawValue()) * 31 + static_cast<size_t>(kind_);
}

std::optional<ModelRegistry::OverridableComponent> ModelRegistry::OverridableComponent::from(
    const ModelComponent& component) {
  // Text encoders have no overridable form, so resolvedPath always places them under the models
  // directory.
  if (component.kind() == ModelComponent::Kind::textEncoder) return std::nullopt;
  return OverridableComponent(component);
}

// ---- Locations

std::optional<fs::path> ModelRegistry::customModelsDirectory() {
  auto& o = overrides();
  std::lock_guard<std::mutex> lock(o.lock);
  return o.customModelsDirectory;
}

void ModelRegistry::setCustomModelsDirectory(std::optional<fs::path> directory) {
  auto& o = overrides();
  std::lock_guard<std::mutex> lock(o.lock);
  // Stored as given, without the normalising that overrides get. localPath reads it afresh on each
  // call, so the next lookup uses the new folder; no files are moved.
  o.customModelsDirectory = std::move(directory);
}

fs::path ModelRegistry::modelsDirectory() {
  if (auto custom = customModelsDirectory()) return *custom;
  return platform::userCachesDirectory() / "models";
}

void ModelRegistry::setPathOverride(const std::optional<std::string>& location, const OverridableComponent& component) {
  std::optional<fs::path> value;
  if (location) {
    auto path = fileLocation(*location);
    if (!path) throw Flux2DownloadError::invalidPathOverride(*location);
    value = standardized(*path);
  }
  // Taken only after parsing has succeeded, so the throw above happens with the map untouched.
  auto& o = overrides();
  std::lock_guard<std::mutex> lock(o.lock);
  if (value)
    o.map.insert_or_assign(component, *value);
  else
    o.map.erase(component);
}

std::optional<fs::path> ModelRegistry::pathOverride(const OverridableComponent& component) {
  auto& o = overrides();
  std::lock_guard<std::mutex> lock(o.lock);
  auto it = o.map.find(component);
  if (it == o.map.end()) return std::nullopt;
  return it->second;
}

std::optional<fs::path> ModelRegistry::pathOverride(const ModelComponent& component) {
  auto overridable = OverridableComponent::from(component);
  if (!overridable) return std::nullopt;
  return pathOverride(*overridable);
}

// Leaves the custom models directory in place.
void ModelRegistry::clearPathOverrides() {
  auto& o = overrides();
  std::lock_guard<std::mutex> lock(o.lock);
  o.map.clear();
}

// An override wins without a check that anything exists there. pathOverride has released the mutex
// before localPath takes it again through customModelsDirectory; holding it across both would lock
// a std::mutex twice on one thread.
fs::path ModelRegistry::resolvedPath(const ModelComponent& component) {
  if (auto o = pathOverride(component)) return *o;
  return localPath(component);
}

// Only computes a path and creates nothing. The qint8 transformer gives
// black-forest-labs/FLUX.2-dev-transformer-qint8 under the models directory, although its
// repository has a different owner.
fs::path ModelRegistry::localPath(const ModelComponent& component) {
  fs::path models = modelsDirectory();
  switch (component.kind()) {
    case ModelComponent::Kind::transformer:
      return models / "black-forest-labs" / kTransformers[component.transformerVariant()].folder;
    case ModelComponent::Kind::textEncoder:
      // The prefix is the same for every encoder, so the bf16 one also goes under
      // lmstudio-community, in a folder ending in "MLX-bf16".
      return models / "lmstudio-community" /
             ("Mistral-Small-3.2-24B-Instruct-2506-MLX-" + component.textEncoderVariant().rawValue());
    case ModelComponent::Kind::vae:
      return models / "black-forest-labs" /
             (component.vaeVariant() == VAEVariant::standard ? "FLUX.2-klein-4B-vae" : "FLUX.2-small-decoder");
  }
  return models;
}

bool ModelRegistry::isDownloaded(const ModelComponent& component) {
  return Flux2ModelDownloader::isDownloaded(component);
}

// Transformers and encoders list the index of their weights, whereas the VAE lists the weights
// file itself.
std::vector<std::string> ModelRegistry::expectedFiles(const ModelComponent& component) {
  switch (component.kind()) {
    case ModelComponent::Kind::transformer:
      return {"config.json", "model.safetensors.index.json"};
    case ModelComponent::Kind::textEncoder:
      return {"config.json", "model.safetensors.index.json", "tokenizer.json"};
    case ModelComponent::Kind::vae:
      return {"config.json", "diffusion_pytorch_model.safetensors"};
  }
  return {};
}

// Shifting by 30 divides by 1 GiB and rounds down: 34359738367 bytes, one short of 32 GiB, gives
// 31.
int64_t ModelRegistry::systemRAMGB(uint64_t physicalMemory) { return static_cast<int64_t>(physicalMemory >> 30); }

Flux2QuantizationConfig ModelRegistry::recommendedConfig(int64_t ramGB) {
  // Negative sizes must be tested first, or they would match the smallest tier below. The bounds
  // are exclusive: 31 gives ultraMinimal, 32 memoryEfficient, 64 balanced and 96 highQuality.
  if (ramGB < 0) return Flux2QuantizationConfig::highQuality;
  if (ramGB < 32) return Flux2QuantizationConfig::ultraMinimal;
  if (ramGB < 64) return Flux2QuantizationConfig::memoryEfficient;
  if (ramGB < 96) return Flux2QuantizationConfig::balanced;
  return Flux2QuantizationConfig::highQuality;
}

Flux2QuantizationConfig ModelRegistry::defaultConfig(uint64_t physicalMemory) {
  return recommendedConfig(systemRAMGB(physicalMemory));
}

std::string ModelRegistry::hubBaseURL() { return platform::hub::defaultEndpoint(); }

}  // namespace flux2
