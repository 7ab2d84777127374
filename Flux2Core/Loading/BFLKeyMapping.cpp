// The model maker's own checkpoint layout: double_blocks / single_blocks, fused query-key-value
// projections of the double blocks and short names for the embedders and the final layer.
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "Flux2Core/Loading/Flux2WeightLoaderError.h"
#include "Flux2Core/Loading/KeyText.h"
#include "Flux2Core/Loading/WeightMapping.h"
#include "Flux2Core/Transformer/ShapeText.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Tensor/Ops.h"

namespace flux2 {

namespace {

using keytext::contains;
using keytext::startsWith;

using tensor::Array;

// The first axis cut into query, key and value; the value takes any remainder.
std::vector<Array> thirds(const std::string& key, const Array& a) {
  // A zero-dimensional array has no axis 0 to measure.
  if (a.ndim() == 0)
    throw Flux2WeightLoaderError::weightMismatch(key + " has no rows to split into query, key and value");
  // With 10 rows t is 3: the query gets rows 0-2, the key rows 3-5 and the value rows 6-9.
  const int64_t d = a.shape(0), t = d / 3;
  return {tensor::sliceAxis(a, 0, 0, t), tensor::sliceAxis(a, 0, t, 2 * t), tensor::sliceAxis(a, 0, 2 * t, d)};
}

// The part is looked for anywhere in the key, and the target is appended to the renamed block
// prefix, so it starts with a dot.
struct BlockRule {
  const char* part;
  const char* target;
};

// Rules 3-12 (double blocks) and 13-16 (single blocks): one tensor, renamed.
constexpr BlockRule kDoubleRules[] = {
    {".img_attn.proj.weight", ".attn.toOut.weight"},
    {".txt_attn.proj.weight", ".attn.toAddOut.weight"},
    {".img_attn.norm.query_norm.scale", ".attn.normQ.weight"},
    {".img_attn.norm.key_norm.scale", ".attn.normK.weight"},
    {".txt_attn.norm.query_norm.scale", ".attn.normAddedQ.weight"},
    {".txt_attn.norm.key_norm.scale", ".attn.normAddedK.weight"},
    {".img_mlp.0.weight", ".ff.activation.proj.weight"},
    {".img_mlp.2.weight", ".ff.linearOut.weight"},
    {".txt_mlp.0.weight", ".ffContext.activation.proj.weight"},
    {".txt_mlp.2.weight", ".ffContext.linearOut.weight"},
};
// Consulted only for keys starting with "single_blocks." that no double-block rule has taken.
constexpr BlockRule kSingleRules[] = {
    {".linear1.weight", ".attn.toQkvMlp.weight"},
    {".linear2.weight", ".attn.toOut.weight"},
    {".norm.query_norm.scale", ".attn.normQ.weight"},
    {".norm.key_norm.scale", ".attn.normK.weight"},
};

// Both names are complete keys compared for equality, unlike the block rules, which match a
// fragment and add a block number.
struct WholeKeyRule {
  const char* key;
  const char* target;
  const char* logName;  // the mapping is logged with the shape when set
};
constexpr WholeKeyRule kWholeKeyRules[] = {
    {"img_in.weight", "xEmbedder.weight", "img_in -> xEmbedder"},
    {"txt_in.weight", "contextEmbedder.weight", "txt_in -> contextEmbedder"},
    {"time_in.in_layer.weight", "timeGuidanceEmbed.timestepEmbedder.linear1.weight",
     "time_in.in_layer -> timestepEmbedder.linear1"},
    {"time_in.out_layer.weight", "timeGuidanceEmbed.timestepEmbedder.linear2.weight",
     "time_in.out_layer -> timestepEmbedder.linear2"},
    {"double_stream_modulation_img.lin.weight", "doubleStreamModulationImg.linear.weight", nullptr},
    {"double_stream_modulation_txt.lin.weight", "doubleStreamModulationTxt.linear.weight", nullptr},
    {"single_stream_modulation.lin.weight", "singleStreamModulation.linear.weight", nullptr},
    {"final_layer.linear.weight", "projOut.weight", nullptr},
};

}  // namespace

// Reads the number between the prefix and the next dot: "double_blocks.12.img_mlp.0.weight" with
// prefix "double_blocks." gives 12. A different prefix, a missing dot, an empty or non-numeric
// part and a value too large for long long all give 0.
int64_t Flux2WeightLoader::extractBlockIndex(const std::string& key, const std::string& prefix) {
  if (!startsWith(key, prefix)) return 0;
  const size_t dot = key.find('.', prefix.size());
  if (dot == std::string::npos || dot == prefix.size()) return 0;
  const std::string text = key.substr(prefix.size(), dot - prefix.size());
  // The text has at least one character here, because a dot directly after the prefix has already
  // returned. A sign may lead but needs a digit after it.
  size_t digits = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (digits == text.size() || text.find_first_not_of("0123456789", digits) != std::string::npos) return 0;
  // strtoll sets errno on overflow but does not reset it on success, so an old ERANGE would be
  // mistaken for a new one.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  return errno == ERANGE ? 0 : value;
}

namespace weightmapping {

// Moves every tensor out of the input and stores the recognised ones under the transformer's
// names, each with the source array it came from. A key is tried in turn as a fused projection, a
// double-block part, a single-block part, a whole key and the final modulation; the first match
// wins. A throw leaves the input partly emptied, since a tensor is removed before it is examined.
MappedWeights mapBFLKeys(Weights& input) {
  std::vector<std::string> doubleKeys;
  for (const auto& [key, value] : input)
    if (startsWith(key, "double_blocks.")) doubleKeys.push_back(key);
  Flux2Debug::info("BFL format: found " + std::to_string(doubleKeys.size()) + " double_blocks keys");
  for (size_t i = 0; i < doubleKeys.size() && i < 5; ++i) Flux2Debug::verbose("  double_block key: " + doubleKeys[i]);

  MappedWeights out;
  // A later key mapping to the same target replaces the earlier value together with its source.
  // The computed mark is cleared as well, so it always describes the value now stored; a caller
  // that computes a value sets the mark after this call.
  auto put = [&](const std::string& target, const Array& value, const Array& source) {
    out.arrays[target] = value;
    out.sources[target] = {source};
    out.computed.erase(target);
  };
  // The keys are copied first because the loop erases from the map it would otherwise be iterating
  // over.
  std::vector<std::string> snapshot;
  for (const auto& [key, value] : input) snapshot.push_back(key);
  for (const auto& key : snapshot) {
    auto it = input.find(key);
    if (it == input.end()) continue;
    const Array tensor = std::move(it->second);
    input.erase(it);

    // Built for every key but used only when a fused-projection or double-block rule matches.
    const std::string doubleBlock =
        "transformerBlocks." + std::to_string(Flux2WeightLoader::extractBlockIndex(key, "double_blocks."));
    if (contains(key, ".img_attn.qkv.weight") || contains(key, ".txt_attn.qkv.weight")) {
      const bool image = contains(key, ".img_attn.qkv.weight");
      if (image) Flux2Debug::verbose("Splitting img_attn QKV: " + key + " shape=" + shapeText(tensor));
      auto parts = thirds(key, tensor);
      const char* names[3] = {".attn.toQ.weight", ".attn.toK.weight", ".attn.toV.weight"};
      const char* added[3] = {".attn.addQProj.weight", ".attn.addKProj.weight", ".attn.addVProj.weight"};
      // The image stream fills the plain projections and the text stream the added ones. For
      // double_blocks.3.txt_attn.qkv.weight with 9 rows, rows 0-2 go to
      // transformerBlocks.3.attn.addQProj.weight, 3-5 to addKProj and 6-8 to addVProj. Each part
      // records the whole fused tensor as its source.
      for (int p = 0; p < 3; ++p) put(doubleBlock + (image ? names[p] : added[p]), parts[p], tensor);
      continue;
    }
    bool done = false;
    for (const auto& rule : kDoubleRules) {
      if (contains(key, rule.part)) {
        put(doubleBlock + rule.target, tensor, tensor);
        done = true;
        break;
      }
    }
    if (!done && startsWith(key, "single_blocks.")) {
      const std::string singleBlock =
          "singleTransformerBlocks." + std::to_string(Flux2WeightLoader::extractBlockIndex(key, "single_blocks."));
      for (const auto& rule : kSingleRules) {
        if (contains(key, rule.part)) {
          put(singleBlock + rule.target, tensor, tensor);
          done = true;
          break;
        }
      }
    }
    if (!done) {
      for (const auto& rule : kWholeKeyRules) {
        if (key == rule.key) {
          if (rule.logName) Flux2Debug::info(std::string("BFL: mapping ") + rule.logName + ": " + shapeText(tensor));
          put(rule.target, tensor, tensor);
          done = true;
          break;
        }
      }
    }
    if (!done && key == "final_layer.adaLN_modulation.1.weight") {
      if (tensor.ndim() == 0) throw Flux2WeightLoaderError::weightMismatch(key + " has no rows to reorder");
      // The target layer takes the two halves in the opposite order, so they trade places: with 6
      // rows, rows 3-5 come first and rows 0-2 follow. Loading the tensor under the new name
      // without the swap would give the right shape with the wrong meaning.
      const int64_t d = tensor.shape(0), h = d / 2;
      Array swapped = tensor::concatenate({tensor::sliceAxis(tensor, 0, h, d), tensor::sliceAxis(tensor, 0, 0, h)}, 0);
      Flux2Debug::info("BFL: Swapped normOut.linear.weight halves (dim=" + std::to_string(h) +
                       "): " + shapeText(tensor) + " -> " + shapeText(swapped));
      put("normOut.linear.weight", swapped, tensor);
      // Marked as computed because the value is assembled anew, not just renamed or sliced from
      // its source. This has to follow put, which clears the mark.
      out.computed.insert("normOut.linear.weight");
      done = true;
    }
    // The tensor has already left the input, so an unmapped key is dropped with only this log
    // line.
    if (!done) Flux2Debug::verbose("BFL format: unmapped key " + key);
  }

  Flux2Debug::info("Input dict cleared — freed raw BFL weight entries");
  Flux2Debug::info("Mapped " + std::to_string(out.arrays.size()) + " BFL format weights");
  std::vector<std::string> doubleTargets;
  int64_t singles = 0;
  for (const auto& [key, value] : out.arrays) {
    // The two prefixes cannot both match, since the test is anchored at the start of the key.
    if (startsWith(key, "transformerBlocks.")) doubleTargets.push_back(key);
    if (startsWith(key, "singleTransformerBlocks.")) ++singles;
  }
  Flux2Debug::info("  - transformerBlocks keys: " + std::to_string(doubleTargets.size()));
  Flux2Debug::info("  - singleTransformerBlocks keys: " + std::to_string(singles));
  // The level is checked once so that the shape texts are not built for lines nobody will see.
  if (Flux2Debug::isLoggable(Flux2Debug::Level::verbose)) {
    Flux2Debug::verbose("transformerBlocks keys:");
    for (size_t i = 0; i < doubleTargets.size() && i < 10; ++i)
      Flux2Debug::verbose("  - " + doubleTargets[i] + ": " + shapeText(out.arrays[doubleTargets[i]]));
  }
  return out;
}

}  // namespace weightmapping

// Renames the checkpoint, then narrows bfloat16 arrays to float16 where their values allow it;
// other types pass through unchanged. The input map is consumed.
Flux2WeightLoader::Weights Flux2WeightLoader::mapBFLTransformerWeights(Weights& weights) {
  auto mapped = weightmapping::mapBFLKeys(weights);
  const bool stats = Flux2Debug::isLoggable(Flux2Debug::Level::info);
  // These lines must come before the conversion loop, which empties mapped.arrays as it goes.
  if (stats) {
    Flux2Debug::info("=== Raw BFL Weight Statistics (BEFORE conversion) ===");
    for (const auto& key : weightmapping::statisticsKeys()) {
      auto it = mapped.arrays.find(key);
      if (it != mapped.arrays.end()) Flux2Debug::info(weightmapping::bflStatisticsLine(key, it->second));
    }
  }
  Weights final;
  int64_t converted = 0;
  for (auto it = mapped.arrays.begin(); it != mapped.arrays.end(); it = mapped.arrays.erase(it)) {
    Array a = it->second;
    if (a.dtype() == tensor::bfloat16) {
      a = weightmapping::toFloat16UnlessOverflow(a);
      // The type is tested again because the helper may not return float16, and only real
      // conversions are counted.
      if (a.dtype() == tensor::float16) ++converted;
    }
    final[it->first] = a;
  }
  Flux2Debug::info("Converted " + std::to_string(converted) + " bfloat16 weights to float16 (direct)");
  if (stats) {
    Flux2Debug::info("=== BFL Weight Statistics (AFTER processing) ===");
    for (const auto& key : weightmapping::statisticsKeys()) {
      auto it = final.find(key);
      Flux2Debug::info(it == final.end() ? "  " + key + ": NOT FOUND"
                                         : weightmapping::bflStatisticsLine(key, it->second));
    }
  }
  return final;
}

}  // namespace flux2
