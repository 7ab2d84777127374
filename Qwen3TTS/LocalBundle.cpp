#include "Qwen3TTS/LocalBundle.h"

#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "AudioCommon/Qwen3Tokenizer.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Json/ConfigSize.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Qwen3TTS/Qwen3TTSLoadingError.h"

namespace qwen3tts {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A location written as an address with a scheme other than file: is no local folder.
bool isNonFileLocation(const fs::path& location) {
  static const std::regex scheme("^[A-Za-z][A-Za-z0-9+.-]*://");
  const std::string text = location.string();
  return std::regex_search(text, scheme) && text.rfind("file://", 0) != 0;
}

fs::path localPath(const fs::path& location) {
  const std::string text = location.string();
  return text.rfind("file://", 0) == 0 ? fs::path(text.substr(7)) : location;
}

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Typed reads: a missing or null member is absent; a member of the wrong type fails the decode.
std::optional<int64_t> optInt(const json& o, const char* key) {
  if (!o.contains(key) || o[key].is_null()) return std::nullopt;
  if (!o[key].is_number_integer())
    throw DecodeError(std::string("type mismatch for key '") + key + "': expected an integer");
  return o[key].get<int64_t>();
}

std::optional<float> optFloat(const json& o, const char* key) {
  if (!o.contains(key) || o[key].is_null()) return std::nullopt;
  if (!o[key].is_number()) throw DecodeError(std::string("type mismatch for key '") + key + "': expected a number");
  return o[key].get<float>();
}

std::optional<std::string> optText(const json& o, const char* key) {
  if (!o.contains(key) || o[key].is_null()) return std::nullopt;
  if (!o[key].is_string()) throw DecodeError(std::string("type mismatch for key '") + key + "': expected a string");
  return o[key].get<std::string>();
}

const json* optObject(const json& o, const char* key) {
  if (!o.contains(key) || o[key].is_null()) return nullptr;
  if (!o[key].is_object()) throw DecodeError(std::string("type mismatch for key '") + key + "': expected an object");
  return &o[key];
}

std::optional<std::vector<int64_t>> optIntList(const json& o, const char* key) {
  if (!o.contains(key) || o[key].is_null()) return std::nullopt;
  if (!o[key].is_array()) throw DecodeError(std::string("type mismatch for key '") + key + "': expected an array");
  std::vector<int64_t> values;
  for (const auto& v : o[key]) {
    if (!v.is_number_integer()) throw DecodeError(std::string("type mismatch in '") + key + "': expected integers");
    values.push_back(v.get<int64_t>());
  }
  return values;
}

struct Member {
  const char* key;
  std::optional<int64_t> value;
  int64_t* target;
};

struct TalkerMetadata {
  std::vector<Member> ints;
  std::optional<float> ropeTheta, rmsNormEps;
  std::optional<std::vector<int64_t>> mropeSections;
};

// The talker and code predictor are built from these before a weight is read: each size is
// positive and within the bound of its kind.
void validatePositiveDimensions(const std::map<std::string, std::optional<int64_t>>& table, const fs::path& file) {
  using platform::ConfigSize;
  for (const auto& [path, value] : table) {
    if (!value) continue;
    if (*value < 1) throw Qwen3TTSLoadingError::invalidConfiguration(file, path + " must be positive");
    const auto has = [&](const char* part) { return path.find(part) != std::string::npos; };
    const int64_t most = has("layers") || has("code_groups") ? ConfigSize::kLayers
                         : has("heads")                      ? ConfigSize::kHeads
                         : has("vocab")                      ? ConfigSize::kVocabulary
                                                             : ConfigSize::kWidth;
    try {
      ConfigSize::check(path, *value, most);
    } catch (const platform::JsonError& e) {
      if (e.kind() != platform::JsonError::Kind::sizeOutOfBounds) throw;
      throw Qwen3TTSLoadingError::invalidConfiguration(file, e.what());
    }
  }
}

TTSModelSize sizeFromHidden(int64_t hidden, const fs::path& file) {
  if (hidden == 1024) return TTSModelSize::small;
  if (hidden == 2048) return TTSModelSize::large;
  throw Qwen3TTSLoadingError::invalidConfiguration(file,
                                                   "unsupported talker_config.hidden_size: " + std::to_string(hidden));
}

}  // namespace

void LocalBundle::validateDirectory(const fs::path& location) {
  if (isNonFileLocation(location)) throw Qwen3TTSLoadingError::nonFileURL(location.string());
  const fs::path path = localPath(location);
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) throw Qwen3TTSLoadingError::directoryNotFound(path);
  if (!fs::is_directory(status)) throw Qwen3TTSLoadingError::pathIsNotDirectory(path);
}

void LocalBundle::validateRegularFile(const fs::path& location) {
  std::error_code ec;
  if (!fs::is_regular_file(location, ec) || ec) throw Qwen3TTSLoadingError::requiredFileUnavailable(location);
}

void LocalBundle::validateWeights(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw Qwen3TTSLoadingError::weightsUnavailable(folder);
  for (const auto& entry : it) {
    if (entry.path().extension() != ".safetensors") continue;
    std::error_code fileError;
    if (!entry.is_regular_file(fileError) || fileError) continue;
    if (audio::HuggingFaceDownloader::weightsExist(folder)) return;
    throw Qwen3TTSLoadingError::weightsUnavailable(folder);
  }
  throw Qwen3TTSLoadingError::weightsUnavailable(folder);
}

void LocalBundle::validateLocalBundle(const fs::path& modelDirectory, const fs::path& tokenizerDirectory) {
  validateDirectory(modelDirectory);
  validateDirectory(tokenizerDirectory);
  const fs::path model = localPath(modelDirectory), tokenizer = localPath(tokenizerDirectory);
  validateRegularFile(model / "config.json");
  validateRegularFile(model / "vocab.json");
  validateRegularFile(model / "merges.txt");
  validateWeights(model);
  validateWeights(tokenizer);
}

Qwen3TTSConfig LocalBundle::resolveLocalConfiguration(const fs::path& file,
                                                      const std::optional<Qwen3TTSConfig>& fallback) {
  auto fail = [&](const std::string& reason) { return Qwen3TTSLoadingError::invalidConfiguration(file, reason); };

  // 1. Read and decode every listed member with its type.
  std::optional<std::string> modelSize;
  std::optional<int64_t> quantBits, quantGroup;
  std::optional<std::string> quantMode;
  std::string quantKey;  // the block read, empty when neither is there
  const json* talker = nullptr;
  const json* predictor = nullptr;
  json root;
  std::optional<int64_t> talkerHidden;
  std::optional<std::vector<int64_t>> mrope;
  bool hasMropeSection = false;
  try {
    const auto read = platform::files::InputFile::tryReadText(file);
    if (!read) throw DecodeError("The file could not be opened for reading: " + file.string());
    const std::string& text = *read;
    root = json::parse(text);
    if (!root.is_object()) throw DecodeError("expected a JSON object at the top level");
    modelSize = optText(root, "model_size");
    // Copies packed by the array framework's converters name the block "quantization"; it comes
    // before "quantization_config", as in the text encoders' folders.
    for (const char* key : {"quantization", "quantization_config"}) {
      const json* q = optObject(root, key);
      if (!q) continue;
      quantKey = key;
      if (!q->contains("bits") || (*q)["bits"].is_null()) throw DecodeError("key 'bits' not found");
      quantBits = optInt(*q, "bits");
      quantGroup = optInt(*q, "group_size");
      quantMode = optText(*q, "mode");
      break;
    }
    talker = optObject(root, "talker_config");
    if (talker) {
      for (const char* key : {"hidden_size", "num_hidden_layers", "num_attention_heads", "num_key_value_heads",
                              "head_dim", "intermediate_size", "text_vocab_size", "text_hidden_size", "vocab_size"})
        optInt(*talker, key);
      optFloat(*talker, "rope_theta");
      optFloat(*talker, "rms_norm_eps");
      talkerHidden = optInt(*talker, "hidden_size");
      if (const json* rs = optObject(*talker, "rope_scaling")) {
        mrope = optIntList(*rs, "mrope_section");
        hasMropeSection = mrope.has_value();
      }
      predictor = optObject(*talker, "code_predictor_config");
      if (predictor) {
        for (const char* key : {"hidden_size", "num_hidden_layers", "num_attention_heads", "num_key_value_heads",
                                "head_dim", "intermediate_size", "vocab_size", "num_code_groups"})
          optInt(*predictor, key);
        optFloat(*predictor, "rope_theta");
        optFloat(*predictor, "rms_norm_eps");
      }
    }
  } catch (const DecodeError& e) {
    throw fail(std::string("could not decode config.json: ") + e.what());
  } catch (const json::exception& e) {
    throw fail(std::string("could not decode config.json: ") + e.what());
  }

  // 2-5. The model size.
  std::optional<TTSModelSize> fromText, fromHidden;
  if (modelSize) {
    const std::string trimmed = platform::text::lowercased(platform::text::trimmedWhiteSpace(*modelSize));
    if (trimmed == "0.6b")
      fromText = TTSModelSize::small;
    else if (trimmed == "1.7b")
      fromText = TTSModelSize::large;
    else
      throw fail("unsupported model_size: " + *modelSize);
  }
  if (talkerHidden) fromHidden = sizeFromHidden(*talkerHidden, file);
  if (fromText && fromHidden && *fromText != *fromHidden)
    throw fail("model_size conflicts with talker_config.hidden_size");
  TTSModelSize size;
  if (fromText)
    size = *fromText;
  else if (fromHidden)
    size = *fromHidden;
  else if (fallback)
    size = sizeFromHidden(fallback->talker.hiddenSize, file);
  else
    throw fail("model_size or talker_config.hidden_size is required");

  // 6-9. Bit width and group size.
  int64_t bits = 0;
  if (!quantKey.empty()) {
    if (*quantBits != 4 && *quantBits != 8) throw fail(quantKey + ".bits must be 4 or 8");
    // The layers unpack affine groups only; another packing read as one would be noise.
    if (quantMode && *quantMode != "affine") throw fail(quantKey + ".mode must be \"affine\"");
    bits = *quantBits;
  }
  Qwen3TTSConfig config = Qwen3TTSConfig::config(size, bits);
  if (fallback) config.speechTokenizerDecoder = fallback->speechTokenizerDecoder;
  if (quantGroup) {
    if (*quantGroup < 1) throw fail(quantKey + ".group_size must be positive");
    config.talker.groupSize = config.codePredictor.groupSize = *quantGroup;
  }

  // 10. The talker section.
  if (talker) {
    TalkerConfig& t = config.talker;
    const std::vector<std::pair<const char*, int64_t*>> members = {{"hidden_size", &t.hiddenSize},
                                                                   {"num_hidden_layers", &t.numLayers},
                                                                   {"num_attention_heads", &t.numHeads},
                                                                   {"num_key_value_heads", &t.numKVHeads},
                                                                   {"head_dim", &t.headDim},
                                                                   {"intermediate_size", &t.intermediateSize},
                                                                   {"text_vocab_size", &t.textVocabSize},
                                                                   {"text_hidden_size", &t.textHiddenSize},
                                                                   {"vocab_size", &t.codecVocabSize}};
    std::map<std::string, std::optional<int64_t>> table;
    for (const auto& [key, target] : members) table[std::string("talker_config.") + key] = optInt(*talker, key);
    validatePositiveDimensions(table, file);
    for (const auto& [key, target] : members)
      if (auto v = optInt(*talker, key)) *target = *v;
    if (auto v = optFloat(*talker, "rope_theta")) t.ropeTheta = *v;
    if (auto v = optFloat(*talker, "rms_norm_eps")) t.rmsNormEps = *v;
    if (hasMropeSection) {
      bool ok = !mrope->empty();
      for (int64_t s : *mrope) ok = ok && s >= 1;
      if (!ok) throw fail("talker_config.rope_scaling.mrope_section must contain positive values");
      try {
        platform::ConfigSize::checkList("talker_config.rope_scaling.mrope_section", *mrope, platform::ConfigSize::kWidth);
      } catch (const platform::JsonError& e) {
        if (e.kind() != platform::JsonError::Kind::sizeOutOfBounds) throw;
        throw fail(e.what());
      }
      t.mropeSections = *mrope;
    }
  }

  // 11. The code predictor, nested in the talker section only.
  if (predictor) {
    CodePredictorConfig& p = config.codePredictor;
    const std::vector<std::pair<const char*, int64_t*>> members = {{"hidden_size", &p.hiddenSize},
                                                                   {"num_hidden_layers", &p.numLayers},
                                                                   {"num_attention_heads", &p.numHeads},
                                                                   {"num_key_value_heads", &p.numKVHeads},
                                                                   {"head_dim", &p.headDim},
                                                                   {"intermediate_size", &p.intermediateSize},
                                                                   {"vocab_size", &p.vocabSize},
                                                                   {"num_code_groups", &p.numCodeGroups}};
    std::map<std::string, std::optional<int64_t>> table;
    for (const auto& [key, target] : members)
      table[std::string("talker_config.code_predictor_config.") + key] = optInt(*predictor, key);
    validatePositiveDimensions(table, file);
    for (const auto& [key, target] : members)
      if (auto v = optInt(*predictor, key)) *target = *v;
    if (auto v = optFloat(*predictor, "rope_theta")) p.ropeTheta = *v;
    if (auto v = optFloat(*predictor, "rms_norm_eps")) p.rmsNormEps = *v;
  }
  return config;
}

std::shared_ptr<audio::Qwen3Tokenizer> LocalBundle::loadTokenizer(const fs::path& modelDirectory) {
  auto tokenizer = std::make_shared<audio::Qwen3Tokenizer>();
  tokenizer->load(modelDirectory / "vocab.json");
  // Without merges every prompt would be read byte by byte, which the model was not trained on.
  if (tokenizer->mergeCount() == 0)
    throw Qwen3TTSLoadingError::invalidConfiguration(modelDirectory / "merges.txt", "it holds no merges");
  return tokenizer;
}

}  // namespace qwen3tts
