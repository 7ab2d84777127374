/*
 * Checks that local model and tokenizer folders hold what loading needs, and turns a model's
 * config.json into a full configuration. decodeMembers parses the file and checks types,
 * modelSizeOf settles on one of two sizes, packedConfig starts from the built-in values for that
 * size, and the section readers lay the file's own values over them. The order matters, because
 * later steps rely on the checks of earlier ones and hold pointers into the parsed document. Bad
 * values are reported as invalidConfiguration with the file attached.
 */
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
  // The pattern needs "://" after the scheme, so a drive path such as C:\models still counts as
  // local.
  static const std::regex scheme("^[A-Za-z][A-Za-z0-9+.-]*://");
  const std::string text = location.string();
  return std::regex_search(text, scheme) && text.rfind("file://", 0) != 0;
}

fs::path localPath(const fs::path& location) {
  const std::string text = location.string();
  return text.rfind("file://", 0) == 0 ? fs::path(text.substr(7)) : location;
}

// Carries a message as far as decodeMembers, which turns it into the loading error that names the
// file.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Typed reads: a missing or null member is absent; a member of the wrong type fails the decode.
std::optional<int64_t> optInt(const json& o, const char* key) {
  // The contains test must come first: operator[] on a const object with a missing key is
  // undefined behaviour.
  if (!o.contains(key) || o[key].is_null()) return std::nullopt;
  // A number written with a fraction is refused even when it is whole, so 8.0 is not accepted for
  // 8.
  if (!o[key].is_number_integer())
    throw DecodeError(std::string("type mismatch for key '") + key + "': expected an integer");
  return o[key].get<int64_t>();
}

std::optional<float> optFloat(const json& o, const char* key) {
  if (!o.contains(key) || o[key].is_null()) return std::nullopt;
  // Integers pass as well, so a base written as 10000 reads like 10000.0.
  if (!o[key].is_number()) throw DecodeError(std::string("type mismatch for key '") + key + "': expected a number");
  return o[key].get<float>();
}

std::optional<std::string> optText(const json& o, const char* key) {
  if (!o.contains(key) || o[key].is_null()) return std::nullopt;
  if (!o[key].is_string()) throw DecodeError(std::string("type mismatch for key '") + key + "': expected a string");
  return o[key].get<std::string>();
}

// Returns a pointer into `o` instead of a copy; it holds only while that document lives unchanged.
const json* optObject(const json& o, const char* key) {
  if (!o.contains(key) || o[key].is_null()) return nullptr;
  if (!o[key].is_object()) throw DecodeError(std::string("type mismatch for key '") + key + "': expected an object");
  return &o[key];
}

// One element of the wrong type fails the whole list. An empty array gives an empty list, which
// differs from an absent one.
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

// The talker and code predictor are built from these before a weight is read: each size is
// positive and within the bound of its kind.
void validatePositiveDimensions(const std::map<std::string, std::optional<int64_t>>& table, const fs::path& file) {
  using platform::ConfigSize;
  for (const auto& [path, value] : table) {
    // An absent member has nothing to check; the built-in value will stand.
    if (!value) continue;
    if (*value < 1) throw Qwen3TTSLoadingError::invalidConfiguration(file, path + " must be positive");
    const auto has = [&](const char* part) { return path.find(part) != std::string::npos; };
    // The bound follows from a part of the name, searched in the whole path, so a section name
    // containing one of these parts would change the bound for all its keys. num_key_value_heads
    // gets kHeads, while head_dim lacks the final "s" and gets kWidth.
    const int64_t most = has("layers") || has("code_groups") ? ConfigSize::kLayers
                         : has("heads")                      ? ConfigSize::kHeads
                         : has("vocab")                      ? ConfigSize::kVocabulary
                                                             : ConfigSize::kWidth;
    try {
      ConfigSize::check(path, *value, most);
    } catch (const platform::JsonError& e) {
      // Only an exceeded bound is reported as a configuration error; other kinds pass on
      // unchanged.
      if (e.kind() != platform::JsonError::Kind::sizeOutOfBounds) throw;
      throw Qwen3TTSLoadingError::invalidConfiguration(file, e.what());
    }
  }
}

// Only these two widths select a built-in configuration, so any other is refused and not rounded
// to the nearer one.
TTSModelSize sizeFromHidden(int64_t hidden, const fs::path& file) {
  if (hidden == 1024) return TTSModelSize::small;
  if (hidden == 2048) return TTSModelSize::large;
  throw Qwen3TTSLoadingError::invalidConfiguration(file,
                                                   "unsupported talker_config.hidden_size: " + std::to_string(hidden));
}

// The members of config.json the configuration is made of, each read with its type; the sections
// point into the document they were read from.
struct ConfigMembers {
  std::optional<std::string> modelSize;
  std::string quantKey;  // the block read, empty when neither is there
  std::optional<int64_t> quantBits, quantGroup;
  std::optional<std::string> quantMode;
  // Both pointers refer to the caller's `root`, which must outlive this struct.
  const json* talker = nullptr;
  const json* predictor = nullptr;  // nested in the talker section only
  std::optional<int64_t> talkerHidden;
  std::optional<std::vector<int64_t>> mrope;
};

// Reads `file` into `root` and decodes every listed member with its type, before any is used: a
// document that does not read, or a member of the wrong type, fails as "could not decode".
ConfigMembers decodeMembers(const fs::path& file, json& root) {
  ConfigMembers m;
  try {
    const auto read = platform::files::InputFile::tryReadText(file);
    // An unreadable file joins the decode failures, so the caller sees one kind of error for both.
    if (!read) throw DecodeError("The file could not be opened for reading: " + file.string());
    const std::string& text = *read;
    root = json::parse(text);
    if (!root.is_object()) throw DecodeError("expected a JSON object at the top level");
    m.modelSize = optText(root, "model_size");
    // Copies packed by the array framework's converters name the block "quantization"; it comes
    // before "quantization_config", as in the text encoders' folders.
    for (const char* key : {"quantization", "quantization_config"}) {
      const json* q = optObject(root, key);
      // A null block counts as absent and lets the second name be tried; the first real block wins
      // and the two are never merged.
      if (!q) continue;
      m.quantKey = key;
      // A block without a bit width is an error. packedConfig depends on this when it reads
      // quantBits without a test.
      if (!q->contains("bits") || (*q)["bits"].is_null()) throw DecodeError("key 'bits' not found");
      m.quantBits = optInt(*q, "bits");
      m.quantGroup = optInt(*q, "group_size");
      m.quantMode = optText(*q, "mode");
      break;
    }
    m.talker = optObject(root, "talker_config");
    if (m.talker) {
      // The results are dropped on purpose: these reads only check types. readSection reads the
      // same keys later, outside this try block, where a DecodeError would no longer be
      // translated.
      for (const char* key : {"hidden_size", "num_hidden_layers", "num_attention_heads", "num_key_value_heads",
                              "head_dim", "intermediate_size", "text_vocab_size", "text_hidden_size", "vocab_size"})
        optInt(*m.talker, key);
      optFloat(*m.talker, "rope_theta");
      optFloat(*m.talker, "rms_norm_eps");
      m.talkerHidden = optInt(*m.talker, "hidden_size");
      if (const json* rs = optObject(*m.talker, "rope_scaling")) m.mrope = optIntList(*rs, "mrope_section");
      // The predictor section is looked for inside the talker section, so it is ignored when there
      // is no talker.
      m.predictor = optObject(*m.talker, "code_predictor_config");
      if (m.predictor) {
        for (const char* key : {"hidden_size", "num_hidden_layers", "num_attention_heads", "num_key_value_heads",
                                "head_dim", "intermediate_size", "vocab_size", "num_code_groups"})
          optInt(*m.predictor, key);
        optFloat(*m.predictor, "rope_theta");
        optFloat(*m.predictor, "rms_norm_eps");
      }
    }
  } catch (const DecodeError& e) {
    // Type errors found here and the JSON library's own exceptions get the same prefix.
    throw Qwen3TTSLoadingError::invalidConfiguration(file, std::string("could not decode config.json: ") + e.what());
  } catch (const json::exception& e) {
    throw Qwen3TTSLoadingError::invalidConfiguration(file, std::string("could not decode config.json: ") + e.what());
  }
  return m;
}

// "model_size", else talker_config.hidden_size (the two agreeing where both are given), else the
// fallback's.
TTSModelSize modelSizeOf(const ConfigMembers& m, const std::optional<Qwen3TTSConfig>& fallback, const fs::path& file) {
  std::optional<TTSModelSize> fromText, fromHidden;
  if (m.modelSize) {
    // Spaces and case are ignored, so " 1.7B " selects the large size. The error message below
    // quotes the text as written.
    const std::string trimmed = platform::text::lowercased(platform::text::trimmedWhiteSpace(*m.modelSize));
    if (trimmed == "0.6b")
      fromText = TTSModelSize::small;
    else if (trimmed == "1.7b")
      fromText = TTSModelSize::large;
    else
      throw Qwen3TTSLoadingError::invalidConfiguration(file, "unsupported model_size: " + *m.modelSize);
  }
  // Checked even when model_size is given, so an unsupported width fails in either case.
  if (m.talkerHidden) fromHidden = sizeFromHidden(*m.talkerHidden, file);
  // For example, "0.6b" beside a hidden_size of 2048 is refused, since neither value has
  // precedence.
  if (fromText && fromHidden && *fromText != *fromHidden)
    throw Qwen3TTSLoadingError::invalidConfiguration(file, "model_size conflicts with talker_config.hidden_size");
  if (fromText) return *fromText;
  if (fromHidden) return *fromHidden;
  // The fallback's width passes the same test, so a fallback of another width fails too, and the
  // error names this file.
  if (fallback) return sizeFromHidden(fallback->talker.hiddenSize, file);
  throw Qwen3TTSLoadingError::invalidConfiguration(file, "model_size or talker_config.hidden_size is required");
}

// The built-in configuration of the size at the block's bit width and group size.
Qwen3TTSConfig packedConfig(const ConfigMembers& m, TTSModelSize size, const std::optional<Qwen3TTSConfig>& fallback,
                            const fs::path& file) {
  // Only builds the error; each use has to throw it.
  auto fail = [&](const std::string& reason) { return Qwen3TTSLoadingError::invalidConfiguration(file, reason); };
  // Stays 0 when the file has no quantization block.
  int64_t bits = 0;
  if (!m.quantKey.empty()) {
    if (*m.quantBits != 4 && *m.quantBits != 8) throw fail(m.quantKey + ".bits must be 4 or 8");
    // The layers unpack affine groups only; another packing read as one would be noise.
    if (m.quantMode && *m.quantMode != "affine") throw fail(m.quantKey + ".mode must be \"affine\"");
    bits = *m.quantBits;
  }
  // The talker and predictor start from the built-in values, not from the fallback, which supplies
  // only the speech decoder's sizes and, above, the model size.
  Qwen3TTSConfig config = Qwen3TTSConfig::config(size, bits);
  if (fallback) config.speechTokenizerDecoder = fallback->speechTokenizerDecoder;
  if (m.quantGroup) {
    if (*m.quantGroup < 1) throw fail(m.quantKey + ".group_size must be positive");
    // Talker and code predictor share one group size; without the member both keep the built-in
    // one.
    config.talker.groupSize = config.codePredictor.groupSize = *m.quantGroup;
  }
  return config;
}

using SizeMembers = std::vector<std::pair<const char*, int64_t*>>;

// A section's sizes into their fields, all of them checked before any is set, and its rotary base
// and norm epsilon; `path` names the section in the messages.
void readSection(const json& section, const std::string& path, const SizeMembers& members, float& ropeTheta,
                 float& rmsNormEps, const fs::path& file) {
  std::map<std::string, std::optional<int64_t>> table;
  // First pass: collects the sizes under their full path, so that messages name the section too.
  // The map is sorted, so with several bad sizes the alphabetically first path is reported.
  for (const auto& [key, target] : members) table[path + "." + key] = optInt(section, key);
  validatePositiveDimensions(table, file);
  // Second pass, reached only when all sizes are valid, so a refused file leaves no half-written
  // section. A missing key leaves its target as it was.
  for (const auto& [key, target] : members)
    if (auto v = optInt(section, key)) *target = *v;
  if (auto v = optFloat(section, "rope_theta")) ropeTheta = *v;
  if (auto v = optFloat(section, "rms_norm_eps")) rmsNormEps = *v;
}

void readTalker(const json& section, const std::optional<std::vector<int64_t>>& mrope, TalkerConfig& t,
                const fs::path& file) {
  readSection(section, "talker_config",
              {{"hidden_size", &t.hiddenSize},
               {"num_hidden_layers", &t.numLayers},
               {"num_attention_heads", &t.numHeads},
               {"num_key_value_heads", &t.numKVHeads},
               {"head_dim", &t.headDim},
               {"intermediate_size", &t.intermediateSize},
               {"text_vocab_size", &t.textVocabSize},
               {"text_hidden_size", &t.textHiddenSize},
               {"vocab_size", &t.codecVocabSize}},
              t.ropeTheta, t.rmsNormEps, file);
  // Without the list the built-in sections stay.
  if (!mrope) return;
  // An empty list fails here, although an absent one is accepted above.
  bool ok = !mrope->empty();
  for (int64_t s : *mrope) ok = ok && s >= 1;
  if (!ok)
    throw Qwen3TTSLoadingError::invalidConfiguration(
        file, "talker_config.rope_scaling.mrope_section must contain positive values");
  // Repeats the translation in validatePositiveDimensions: an exceeded bound becomes a
  // configuration error and other kinds pass on.
  try {
    platform::ConfigSize::checkList("talker_config.rope_scaling.mrope_section", *mrope, platform::ConfigSize::kWidth);
  } catch (const platform::JsonError& e) {
    if (e.kind() != platform::JsonError::Kind::sizeOutOfBounds) throw;
    throw Qwen3TTSLoadingError::invalidConfiguration(file, e.what());
  }
  t.mropeSections = *mrope;
}

// num_code_groups is bounded like a layer count, through the name test in
// validatePositiveDimensions.
void readCodePredictor(const json& section, CodePredictorConfig& p, const fs::path& file) {
  readSection(section, "talker_config.code_predictor_config",
              {{"hidden_size", &p.hiddenSize},
               {"num_hidden_layers", &p.numLayers},
               {"num_attention_heads", &p.numHeads},
               {"num_key_value_heads", &p.numKVHeads},
               {"head_dim", &p.headDim},
               {"intermediate_size", &p.intermediateSize},
               {"vocab_size", &p.vocabSize},
               {"num_code_groups", &p.numCodeGroups}},
              p.ropeTheta, p.rmsNormEps, file);
}

}  // namespace

void LocalBundle::validateDirectory(const fs::path& location) {
  // Must come before localPath, which would hand on an address with another scheme as if it were a
  // folder name.
  if (isNonFileLocation(location)) throw Qwen3TTSLoadingError::nonFileURL(location.string());
  const fs::path path = localPath(location);
  // With an error code the filesystem call reports a failure instead of throwing, so the caller
  // sees only the loading errors.
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // A status that cannot be read is reported like a missing folder.
  if (ec || !fs::exists(status)) throw Qwen3TTSLoadingError::directoryNotFound(path);
  if (!fs::is_directory(status)) throw Qwen3TTSLoadingError::pathIsNotDirectory(path);
}

void LocalBundle::validateRegularFile(const fs::path& location) {
  std::error_code ec;
  // Symbolic links are followed, so a link to a regular file passes.
  if (!fs::is_regular_file(location, ec) || ec) throw Qwen3TTSLoadingError::requiredFileUnavailable(location);
}

void LocalBundle::validateWeights(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw Qwen3TTSLoadingError::weightsUnavailable(folder);
  for (const auto& entry : it) {
    if (entry.path().extension() != ".safetensors") continue;
    std::error_code fileError;
    // A folder or broken link with the right extension is skipped, and the search goes on.
    if (!entry.is_regular_file(fileError) || fileError) continue;
    // The first regular weight file settles the matter: weightsExist judges the folder as a whole,
    // so looking at further files would not change the answer.
    if (audio::HuggingFaceDownloader::weightsExist(folder)) return;
    throw Qwen3TTSLoadingError::weightsUnavailable(folder);
  }
  throw Qwen3TTSLoadingError::weightsUnavailable(folder);
}

void LocalBundle::validateLocalBundle(const fs::path& modelDirectory, const fs::path& tokenizerDirectory) {
  // Both folders are checked before any file, and the first failure is the one reported. The
  // tokenizer folder needs only weights here, while the model folder also needs its config,
  // vocabulary and merges.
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
  // Declared outside decodeMembers because the section pointers in `members` refer into it until
  // the last reader is done.
  json root;
  const ConfigMembers members = decodeMembers(file, root);
  // The built-in values come first and the sections are laid over them; the reverse order would
  // lose what the file states.
  Qwen3TTSConfig config = packedConfig(members, modelSizeOf(members, fallback, file), fallback, file);
  if (members.talker) readTalker(*members.talker, members.mrope, config.talker, file);
  if (members.predictor) readCodePredictor(*members.predictor, config.codePredictor, file);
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
