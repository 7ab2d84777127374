/*
 * Writes small safetensors checkpoints and turns the caller's float weights into the values those
 * files stand for. writeCheckpoint gathers a map of stored tensors, going through storePacked for
 * the packed ones, and hands it to saveWeights, which the shard writer and removeTensor also end
 * in. randomParameters supplies weights for a module tree, and the two max functions reduce arrays
 * to one float for a tolerance check.
 */
#include "tests/Support/TinyCheckpoint.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "Tensor/IO.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/Transforms.h"

namespace testsupport {

using tensor::Array;

Array storePacked(Weights& stored, const std::string& key, const Array& weight, int groupSize, int bits,
                  std::optional<tensor::Dtype> scalesDtype) {
  const tensor::QuantizedWeight q = tensor::quantize(weight, groupSize, bits);
  // Cuts six characters off the end without looking at them, so the key must end in "weight":
  // "mlp.up_proj.weight" gives the base "mlp.up_proj.", dot included.
  const std::string base = key.substr(0, key.size() - std::string("weight").size());
  const Array scales = scalesDtype ? tensor::astype(q.scales, *scalesDtype) : q.scales;
  const Array biases = scalesDtype ? tensor::astype(q.biases, *scalesDtype) : q.biases;
  stored[base + "weight"] = q.weight;
  stored[base + "scales"] = scales;
  stored[base + "biases"] = biases;
  // Takes the cast scales and biases rather than those in q, so that the rounding to scalesDtype
  // is part of the expected weight too.
  return tensor::dequantize(q.weight, scales, biases, groupSize, bits);
}

void writeCheckpoint(const std::filesystem::path& folder, const nlohmann::json& config, Weights& floats,
                     const CheckpointStorage& storage, const std::function<bool(const std::string& key)>& packs,
                     const Weights& extra) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "config.json") << config.dump();
  Weights stored;
  for (auto& [key, a] : floats) {
    // Only the stored name carries the prefix; packs and the keys of floats see the plain key.
    const std::string name = storage.keyPrefix + key;
    if (storage.bits && packs(key)) {
      a = storePacked(stored, name, a, storage.groupSize, *storage.bits);
      a.eval();
    } else if (storage.bf16) {
      stored[name] = tensor::astype(a, tensor::bfloat16);
      // Going to bfloat16 and back leaves the rounded values in floats at float32, so a comparison
      // does not count the storage rounding as an error.
      a = tensor::astype(stored[name], tensor::float32);
      a.eval();
    } else {
      stored[name] = a;
    }
  }
  // Comes last and without the prefix, so an extra tensor replaces a stored one of the same full
  // key, while floats keeps its own value.
  for (const auto& [key, a] : extra) stored[key] = a;
  saveWeights(folder / "model.safetensors", stored);
}

void saveWeights(const std::filesystem::path& file, const Weights& weights) {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::vector<Array> all;
  for (const auto& [key, a] : weights) all.push_back(a);
  tensor::eval(all);
  tensor::io::saveSafetensors(file.string(), weights);
}

std::vector<std::string> saveShardSeries(const std::filesystem::path& folder, const Weights& weights,
                                         const std::string& stem, int shards, const std::string& indexName) {
  std::vector<std::string> names;
  nlohmann::json map = nlohmann::json::object();
  size_t totalBytes = 0;
  auto next = weights.begin();
  for (int i = 1; i <= shards; ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "-%05d-of-%05d", i, shards);
    names.push_back(stem + number + ".safetensors");
    // The difference of two rounded-down running totals, so the counts add up to the number of
    // tensors: 7 tensors in 3 shards give 2, 4 - 2 = 2 and 7 - 4 = 3.
    const size_t count = weights.size() * i / shards - weights.size() * (i - 1) / shards;
    Weights part;
    for (size_t k = 0; k < count; ++k, ++next) {
      part.insert(*next);
      map[next->first] = names.back();
      totalBytes += next->second.nbytes();
    }
    saveWeights(folder / names.back(), part);
  }
  const nlohmann::json index = {{"metadata", {{"total_size", totalBytes}}}, {"weight_map", map}};
  std::ofstream(folder / indexName) << index.dump(2);
  return names;
}

void removeTensor(const std::filesystem::path& folder, const std::string& key) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".safetensors") continue;
    auto file = tensor::io::loadSafetensors(entry.path().string());
    // erase returns 0 when this file lacks the key, and the search goes on; the first file that
    // had it is rewritten in place and ends the search.
    if (!file.arrays.erase(key)) continue;
    saveWeights(entry.path(), file.arrays);
    return;
  }
  throw std::invalid_argument("no file of " + folder.string() + " holds " + key);
}

Weights randomParameters(const tensor::nn::Module& module, uint64_t seed, double spread, double normSpread,
                         tensor::Dtype dtype) {
  Weights w;
  std::vector<Array> all;
  for (const auto& [key, value] : module.parameters()) {
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Matching on the lower-cased path also finds "queryNorm", but the exception compares the
    // original spelling at the very start: "normOut.linear.weight" is drawn around 0,
    // "blocks.0.normOut.weight" around 1.
    const bool norm = lower.find("norm") != std::string::npos && key.rfind("normOut.", 0) != 0;
    const Array r = tensor::random::normal(value.shape(), tensor::float32, 0.0, norm ? normSpread : spread,
                                           tensor::random::key(seed++));
    all.push_back(w[key] = tensor::astype(norm ? r + 1.0f : r, dtype));
  }
  tensor::eval(all);
  return w;
}

float maxAbsDiff(const Array& a, const Array& b) {
  return tensor::max(tensor::abs(tensor::astype(a, tensor::float32) - tensor::astype(b, tensor::float32)))
      .item<float>();
}

float maxAbs(const Array& a) { return tensor::max(tensor::abs(tensor::astype(a, tensor::float32))).item<float>(); }

}  // namespace testsupport
