/*
 * Looks up, describes and stores the table of prefilled decoder cache rows. The numbering in
 * entry() is the contract between the writer of a folder and the network that reads it: both
 * expect the first axis of keys and values to follow it.
 */
#include "WhisperASR/Networks/WhisperPrefillTable.h"

#include <algorithm>
#include <stdexcept>

#include "AudioCommon/CoreML/MLModel.h"
#include "Tensor/Ops.h"

namespace whisper {

using audio::ml::MLMultiArrayDataType;

// Tasks vary fastest: with three languages and two tasks, the second language and second task give
// 1 × 2 + 1 = 3. Should an id be listed twice, its first place is used.
int64_t WhisperPrefillTable::entry(int64_t language, int64_t task) const {
  const auto l = std::find(languages.begin(), languages.end(), language);
  const auto t = std::find(tasks.begin(), tasks.end(), task);
  if (l == languages.end() || t == tasks.end()) return -1;
  return (l - languages.begin()) * static_cast<int64_t>(tasks.size()) + (t - tasks.begin());
}

audio::ml::MLModelDescription prefillDescription(int64_t rows, int64_t positions) {
  audio::ml::MLModelDescription d;
  d.inputs = {audio::ml::fixedFeature("language", MLMultiArrayDataType::int32, {1}),
              audio::ml::fixedFeature("task", MLMultiArrayDataType::int32, {1})};
  d.outputs = {audio::ml::fixedFeature("key_cache_prefill", MLMultiArrayDataType::float16, {1, rows, 1, positions}),
               audio::ml::fixedFeature("value_cache_prefill", MLMultiArrayDataType::float16, {1, rows, 1, positions})};
  return d;
}

void writePrefillTable(const std::filesystem::path& folder, const WhisperPrefillTable& t) {
  const int64_t entries = static_cast<int64_t>(t.languages.size() * t.tasks.size());
  // Must precede the calls to rows() and positions(), which read axes 1 and 2 of keys.
  if (t.keys.ndim() != 3 || t.values.shape() != t.keys.shape() || t.keys.shape(0) != entries)
    throw std::invalid_argument("prefill rows are not [languages x tasks, rows, positions] for both keys and values");
  const nlohmann::json network = {{"kind", kPrefillKind},
                                  {"languages", t.languages},
                                  {"tasks", t.tasks},
                                  {"rows", t.rows()},
                                  {"positions", t.positions()}};
  // Arrays of another number type are converted here, so the stored weights match the float16
  // features declared.
  audio::ml::writeModelFolder(
      folder, network, prefillDescription(t.rows(), t.positions()),
      {{"keys", tensor::astype(t.keys, tensor::float16)}, {"values", tensor::astype(t.values, tensor::float16)}});
}

}  // namespace whisper
