/*
 * Reads a LoRA safetensors file and turns it into weight pairs keyed by the transformer's own
 * layer paths. load() groups tensors into down and up halves by base name, decides once for the
 * whole file which naming scheme it uses, then checks each complete pair and renames it; fused
 * attention projections become three layers on the way. Results are gathered in locals and stored
 * in the members at the end. getWeights, layerPaths and clearWeightsAfterFusion then work on those
 * members, so they have nothing to offer before a successful load.
 */
#include "Flux2Core/LoRA/LoRALoader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>

#include "Flux2Core/LoRA/LoRALoaderError.h"
#include "Flux2Core/Loading/KeyText.h"
#include "Flux2Core/Transformer/ShapeText.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "FluxTextEncoders/Utils/JsonDecoding.h"
#include "Tensor/IO.h"
#include "Tensor/Ops.h"

namespace flux2 {

namespace {

using keytext::contains;
using keytext::endsWith;
using keytext::replaceAll;
using keytext::startsWith;
using tensor::Array;

void logInfo(const std::string& message) { Flux2Debug::info("[LoRA] " + message); }
void logVerbose(const std::string& message) { Flux2Debug::verbose("[LoRA] " + message); }

// The whole text as one number in decimal or exponent notation, nothing before or after it.
std::optional<float> parseFloat(const std::string& text) {
  // from_chars does not accept a leading '+', so it is stepped over by hand. The test of the first
  // character then rejects "+-1" as well as "inf" and "nan", while "-.5" passes.
  if (text.empty()) return std::nullopt;
  const bool plus = text[0] == '+';
  const char* begin = text.data() + (plus ? 1 : 0);
  const char* end = text.data() + text.size();
  const bool sign = !plus && begin != end && *begin == '-';
  const char first = begin + (sign ? 1 : 0) < end ? begin[sign ? 1 : 0] : '\0';
  if (!(std::isdigit(static_cast<unsigned char>(first)) || first == '.')) return std::nullopt;
  float value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
  // Requiring ptr == end refuses trailing text: "16 " and "0x10" both stop early and give nullopt.
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Both arrays start null, and load() uses that to recognise a half that never arrived.
struct HalfPair {
  Array down, up;
};

// The fused projection's three layers share the down matrix; the up rows split in three.
std::vector<std::pair<std::string, Array>> splitQKVLoRA(const std::string& base, const Array& up) {
  // For "double_blocks.3.img_attn.qkv" with an up matrix of [9, r], the cuts are 0, 3, 6, 9 and
  // the layers are transformerBlocks.3.attn.toQ, toK and toV, each with a [3, r] slice. The text
  // branch uses the addQProj family instead. Slicing rows of up is enough, because each output row
  // of up · down depends on one row of up and the whole of down.
  const int64_t n = LoRALoader::extractBlockIndex(base, "double_blocks.");
  const int64_t out = up.shape(0), third = out / 3;
  const std::string block = "transformerBlocks." + std::to_string(n);
  const bool image = contains(base, ".img_attn.qkv");
  const char* names[3] = {".attn.toQ", ".attn.toK", ".attn.toV"};
  const char* added[3] = {".attn.addQProj", ".attn.addKProj", ".attn.addVProj"};
  const int64_t cuts[4] = {0, third, 2 * third, out};
  std::vector<std::pair<std::string, Array>> parts;
  for (int p = 0; p < 3; ++p)
    parts.emplace_back(block + (image ? names[p] : added[p]), tensor::sliceAxis(up, 0, cuts[p], cuts[p + 1]));
  return parts;
}

// Both halves must be floating matrices meeting in one rank above 0.
void checkPair(const std::string& base, const Array& down, const Array& up) {
  std::string problem;
  // The dimension test must come first, since the next branch reads shape(1). Down is [rank, in]
  // and up is [out, rank], so down's first size has to equal up's second.
  if (down.ndim() != 2 || up.ndim() != 2) {
    problem = "down " + shapeText(down) + " and up " + shapeText(up) + " must both be matrices";
  } else if (down.shape(0) != up.shape(1) || down.shape(0) == 0) {
    problem = "down " + shapeText(down) + " and up " + shapeText(up) + " do not share a rank";
  } else if (!tensor::isFloating(down.dtype()) || !tensor::isFloating(up.dtype())) {
    problem = std::string("holds ") + tensor::dtypeName(down.dtype()) + " / " + tensor::dtypeName(up.dtype()) +
              " values where floating-point matrices are expected";
  }
  if (!problem.empty()) throw LoRALoaderError::invalidFormat(base + ": " + problem);
}

}  // namespace

// Keeps the configuration without touching the file; load() does the reading.
LoRALoader::LoRALoader(LoRAConfig config) : config_(std::move(config)) {}

// Looks up the mapped path, such as "transformerBlocks.0.attn.toQ", not the name used in the file.
// A layer the adapter does not cover gives nullopt.
std::optional<LoRAWeightPair> LoRALoader::getWeights(const std::string& layerPath) const {
  auto it = weights_.find(layerPath);
  if (it == weights_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> LoRALoader::layerPaths() const {
  std::vector<std::string> paths;
  for (const auto& [path, pair] : weights_) paths.push_back(path);
  return paths;
}

void LoRALoader::clearWeightsAfterFusion() {
  // The figure is the estimate from info_, at four bytes per parameter whatever the dtype, and
  // must not depend on weights_, which is about to be emptied. info_ itself stays set, so the
  // adapter's summary remains after the weights are gone.
  const float freed = info_ ? info_->memorySizeMB() : 0.0f;
  weights_.clear();
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", freed);
  logInfo(std::string("Cleared weights after fusion, freed ~") + text + " MB");
}

float LoRALoader::parseMetadata(const std::map<std::string, std::string>& metadata) {
  float scale = 1.0f;
  auto alphaText = metadata.find("lora_alpha"), rankText = metadata.find("lora_rank");
  std::optional<float> alpha, rank;
  // Both keys are needed, since the scale is their quotient: alpha 16 with rank 32 gives 0.5. If
  // either is missing or unparsable, or the rank is not above 0, the scale stays 1.0.
  if (alphaText != metadata.end() && rankText != metadata.end()) {
    alpha = parseFloat(alphaText->second);
    rank = parseFloat(rankText->second);
  }
  if (alpha && rank && *rank > 0) {
    scale = *alpha / *rank;
    namespace json = fluxtext::json;
    logInfo("Found metadata: alpha=" + json::formatFloat(*alpha) + ", rank=" + json::formatFloat(*rank) +
         ", computed scale=" + json::formatFloat(scale));
  } else {
    logVerbose("No alpha/rank metadata found, using default scale=1.0");
  }
  if (auto it = metadata.find("format"); it != metadata.end()) logVerbose("Format: " + it->second);
  if (auto it = metadata.find("software"); it != metadata.end()) logVerbose("Created with: " + it->second);
  return scale;
}

void LoRALoader::load() {
  const std::string& path = config_.filePath;
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined is reported as
  // fileNotFound too.
  if (!std::filesystem::exists(path, ec)) throw LoRALoaderError::fileNotFound(path);
  logInfo("Loading from: " + path);
  tensor::io::SafetensorsFile file = tensor::io::loadSafetensors(path);
  const float scale = parseMetadata(file.metadata);
  logInfo("Loaded " + std::to_string(file.arrays.size()) + " tensors");

  // Pairing by base name, trainer prefixes removed.
  std::map<std::string, HalfPair> pairs;
  for (const auto& [name, array] : file.arrays) {
    if (startsWith(name, "__")) continue;
    const bool down = endsWith(name, ".lora_A.weight"), up = endsWith(name, ".lora_B.weight");
    if (!down && !up) {
      logVerbose("Skipping non-LoRA key: " + name);
      continue;
    }
    // Both suffixes are 14 characters long, so one cut serves either half and the two land on the
    // same base.
    std::string base = name.substr(0, name.size() - 14);
    // Prefixes are tried once each, in this order, so "base_model.model.transformer.x" loses both
    // and becomes "x". The dot in "transformer." keeps "transformer_blocks." intact.
    for (const char* prefix : {"base_model.model.", "transformer.", "diffusion_model."})
      if (startsWith(base, prefix)) base = base.substr(std::string(prefix).size());
    (down ? pairs[base].down : pairs[base].up) = array;
  }
  std::vector<std::string> bases;
  // Includes bases with just one half, so those still count towards the format and target model
  // even though their weights are skipped below.
  for (const auto& [base, pair] : pairs) bases.push_back(base);
  const bool diffusers = isDiffusersFormat(bases);
  logInfo(std::string("Detected format: ") + (diffusers ? "Diffusers" : "BFL"));

  std::map<std::string, LoRAWeightPair> weights;
  int64_t rank = 0, numParameters = 0;
  for (const auto& [base, pair] : pairs) {
    // A lone half is logged and skipped, whereas a complete but malformed pair makes checkPair
    // throw and ends the load.
    if (pair.down.isNull() || pair.up.isNull()) {
      logInfo("Warning: Missing pair for " + base);
      continue;
    }
    checkPair(base, pair.down, pair.up);
    // The reported rank is that of the first complete pair in name order. Later pairs may have
    // another rank; checkPair compares the two halves of one pair, not pairs with each other.
    if (rank == 0) {
      rank = pair.down.shape(0);
      logInfo("Detected rank: " + std::to_string(rank));
      logInfo(std::string("loraA dtype: ") + tensor::dtypeName(pair.down.dtype()) +
           ", loraB dtype: " + tensor::dtypeName(pair.up.dtype()));
    }
    // mapBFLPathToLayerPath has no rule for these names, so they must be caught before it. The
    // three resulting layers share the down matrix, and its size is counted for each of them.
    if (!diffusers && (contains(base, ".img_attn.qkv") || contains(base, ".txt_attn.qkv"))) {
      for (auto& [layer, slice] : splitQKVLoRA(base, pair.up)) {
        numParameters += pair.down.size() + slice.size();
        weights[layer] = {MLXArrayWrapper(pair.down), MLXArrayWrapper(slice)};
      }
      continue;
    }
    const std::string layer = diffusers ? mapDiffusersPathToLayerPath(base) : mapBFLPathToLayerPath(base);
    weights[layer] = {MLXArrayWrapper(pair.down), MLXArrayWrapper(pair.up)};
    numParameters += pair.down.size() + pair.up.size();
  }
  LoRAInfo loaded;
  loaded.numLayers = static_cast<int64_t>(weights.size());
  loaded.rank = rank;
  loaded.numParameters = numParameters;
  loaded.targetModel = detectTargetModel(bases);
  logInfo("Info: " + std::to_string(loaded.numLayers) + " layers, rank=" + std::to_string(rank) +
       ", params=" + std::to_string(numParameters) + ", target=" + loaded.targetModel.rawValue());

  // The members change here, after the steps that can reject the file, so a load that throws
  // earlier leaves the previous weights, scale and info in place.
  metadataScale_ = scale;
  weights_ = std::move(weights);
  info_ = loaded;
  logInfo("Mapped " + std::to_string(weights_.size()) + " layer pairs");
}

// One matching name decides for the whole file. "single_transformer_blocks" contains the same
// text, so it matches as well.
bool LoRALoader::isDiffusersFormat(const std::vector<std::string>& bases) {
  for (const auto& base : bases)
    if (contains(base, "transformer_blocks")) return true;
  return false;
}

std::string LoRALoader::mapDiffusersPathToLayerPath(const std::string& base) {
  // Rules run top to bottom on the same string, so longer names must precede the shorter ones they
  // contain. With "transformer_blocks." first, "single_transformer_blocks.3" would become
  // "single_transformerBlocks.3"; with ".attn.to_q" before ".attn.to_qkv_mlp", the fused layer
  // would turn into ".attn.toQkv_mlp". In the right order,
  // "transformer_blocks.0.ff_context.linear_out" ends as
  // "transformerBlocks.0.ffContext.linearOut".
  static const std::pair<const char*, const char*> kRules[] = {
      {"single_transformer_blocks.", "singleTransformerBlocks."},
      {"transformer_blocks.", "transformerBlocks."},
      {".attn.to_qkv_mlp_proj", ".attn.toQkvMlp"},
      {".attn.to_qkv_mlp", ".attn.toQkvMlp"},
      {".attn.to_out.0", ".attn.toOut"},
      {".attn.to_out", ".attn.toOut"},
      {".attn.to_q", ".attn.toQ"},
      {".attn.to_k", ".attn.toK"},
      {".attn.to_v", ".attn.toV"},
      {".attn.add_q_proj", ".attn.addQProj"},
      {".attn.add_k_proj", ".attn.addKProj"},
      {".attn.add_v_proj", ".attn.addVProj"},
      {".attn.to_add_out", ".attn.toAddOut"},
      {".linear_in", ".activation.proj"},
      {".linear_out", ".linearOut"},
      {".ff_context.", ".ffContext."},
      {"time_guidance_embed.", "timeGuidanceEmbed."},
      {"time_text_embed.", "timeGuidanceEmbed."},
      {"timestep_embedder.", "timestepEmbedder."},
      {"guidance_embedder.", "guidanceEmbedder."},
      {".linear_1", ".linear1"},
      {".linear_2", ".linear2"},
      {"double_stream_modulation_img.", "doubleStreamModulationImg."},
      {"double_stream_modulation_txt.", "doubleStreamModulationTxt."},
      {"single_stream_modulation.", "singleStreamModulation."},
      {"x_embedder", "xEmbedder"},
      {"context_embedder", "contextEmbedder"},
  };
  std::string path = base;
  for (const auto& [from, to] : kRules) replaceAll(path, from, to);
  // These whole-name cases accept BFL-style names that turn up in a file detected as Diffusers.
  if (path == "img_in") return "xEmbedder";
  if (path == "txt_in") return "contextEmbedder";
  if (path == "final_layer.linear") return "projOut";
  if (path == "time_in.in_layer") return "timeGuidanceEmbed.timestepEmbedder.linear1";
  if (path == "time_in.out_layer") return "timeGuidanceEmbed.timestepEmbedder.linear2";
  // Tested at the end of the path, because replacing ".lin" anywhere would also damage ".linear".
  if (endsWith(path, ".lin")) path = path.substr(0, path.size() - 4) + ".linear";
  replaceAll(path, "norm_out.", "normOut.");
  replaceAll(path, "proj_out", "projOut");
  return path;
}

std::string LoRALoader::mapBFLPathToLayerPath(const std::string& base) {
  struct Rule {
    const char* block;  // "double_blocks." or "single_blocks."
    const char* part;
    const char* target;
  };
  static const Rule kBlockRules[] = {
      {"double_blocks.", ".img_attn.proj", ".attn.toOut"},
      {"double_blocks.", ".txt_attn.proj", ".attn.toAddOut"},
      {"double_blocks.", ".img_mlp.0", ".ff.activation.proj"},
      {"double_blocks.", ".img_mlp.2", ".ff.linearOut"},
      {"double_blocks.", ".txt_mlp.0", ".ffContext.activation.proj"},
      {"double_blocks.", ".txt_mlp.2", ".ffContext.linearOut"},
      {"single_blocks.", ".linear1", ".attn.toQkvMlp"},
      {"single_blocks.", ".linear2", ".attn.toOut"},
  };
  // A rule needs both its block and its part to occur, and the first match wins:
  // "double_blocks.5.img_mlp.2" becomes "transformerBlocks.5.ff.linearOut", and
  // "single_blocks.7.linear2" becomes "singleTransformerBlocks.7.attn.toOut".
  for (const auto& r : kBlockRules) {
    if (contains(base, r.block) && contains(base, r.part)) {
      // Compared as std::string, since == on two const char* would compare addresses.
      const bool dbl = std::string(r.block) == "double_blocks.";
      return (dbl ? "transformerBlocks." : "singleTransformerBlocks.") +
             std::to_string(extractBlockIndex(base, r.block)) + r.target;
    }
  }
  if (contains(base, "double_stream_modulation_img")) return "doubleStreamModulationImg.linear";
  if (contains(base, "double_stream_modulation_txt")) return "doubleStreamModulationTxt.linear";
  if (contains(base, "single_stream_modulation")) return "singleStreamModulation.linear";
  if (base == "img_in") return "xEmbedder";
  if (base == "txt_in") return "contextEmbedder";
  if (base == "final_layer.linear") return "projOut";
  if (contains(base, "time_in.in_layer")) return "timeGuidanceEmbed.timestepEmbedder.linear1";
  if (contains(base, "time_in.out_layer")) return "timeGuidanceEmbed.timestepEmbedder.linear2";
  // An unknown name is kept unchanged, so its weights are stored under the file's own name instead
  // of being dropped.
  logVerbose("No mapping for: " + base);
  return base;
}

// Reads the digits right after the first occurrence of the prefix: "double_blocks.12.img_attn"
// gives 12. A missing prefix, no digits or a number too large for int64_t gives 0, which callers
// cannot tell from a real block 0.
int64_t LoRALoader::extractBlockIndex(const std::string& text, const std::string& prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return 0;
  size_t end = at + prefix.size();
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  const std::string digits = text.substr(at + prefix.size(), end - at - prefix.size());
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && !digits.empty() ? value : 0;
}

LoRAInfo::TargetModel LoRALoader::detectTargetModel(const std::vector<std::string>& bases) {
  std::set<int64_t> doubles, singles;
  for (const auto& base : bases) {
    // Anchored at the start, because "transformer_blocks." also occurs inside
    // "single_transformer_blocks." and a plain search would count single blocks as double.
    if (startsWith(base, "double_blocks.")) {
      doubles.insert(extractBlockIndex(base, "double_blocks."));
    } else if (startsWith(base, "single_blocks.")) {
      singles.insert(extractBlockIndex(base, "single_blocks."));
    } else if (startsWith(base, "transformer_blocks.")) {
      doubles.insert(extractBlockIndex(base, "transformer_blocks."));
    } else if (startsWith(base, "single_transformer_blocks.")) {
      singles.insert(extractBlockIndex(base, "single_transformer_blocks."));
    }
  }
  // The sets are sorted, so rbegin is the highest index, and adding 1 gives the block count even
  // if the adapter skips blocks in between. Highest indices 7 and 47 give 8 and 48, hence dev. An
  // empty set counts as 1, so an adapter that leaves out one kind of block, or the last blocks of
  // a model, matches none of the pairs below and is reported as unknown unless its counts happen
  // to fit another model.
  const int64_t d = (doubles.empty() ? 0 : *doubles.rbegin()) + 1, s = (singles.empty() ? 0 : *singles.rbegin()) + 1;
  logInfo("Detected structure: " + std::to_string(d) + " double blocks, " + std::to_string(s) + " single blocks");
  if (d == 8 && s == 24) return LoRAInfo::TargetModel::klein9B;
  if (d == 8 && s == 48) return LoRAInfo::TargetModel::dev;
  if (d == 5 && s == 20) return LoRAInfo::TargetModel::klein4B;
  return LoRAInfo::TargetModel::unknown;
}

}  // namespace flux2
