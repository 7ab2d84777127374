#pragma once
// The decoder's context prefill as a table: for every (language token, task) pair the key and
// value cache rows of the three prompt positions, looked up in place of three decoder steps.
//
// Only the first decoder layer's rows of the prompt are a function of the language and the task:
// every later layer's rows go through cross-attention over the audio, so rows stored once equal
// the three steps only on the audio they were computed on. The converter therefore writes no
// table; a folder that brings one is run with it.
//
// Folder: network {"kind": "whisper-prefill-table", "languages": [ids], "tasks": [indices],
// "rows": D, "positions": P}; weights "keys" and "values" float16 [languages × tasks, D, P],
// entry (language i, task j) at i × tasks + j. Features: "language", "task" int32 [1] ->
// "key_cache_prefill", "value_cache_prefill" float16 [1, D, 1, P].
#include <cstdint>
#include <filesystem>
#include <vector>

#include "AudioCommon/CoreML/MLModelDescription.h"
#include "Tensor/Array.h"

namespace whisper {

inline constexpr const char* kPrefillKind = "whisper-prefill-table";

struct WhisperPrefillTable {
  std::vector<int64_t> languages;  // language token ids
  std::vector<int64_t> tasks;      // task indices as the runtime passes them
  tensor::Array keys, values;      // [languages × tasks, rows, positions]

  int64_t rows() const { return keys.shape(1); }
  int64_t positions() const { return keys.shape(2); }
  // The entry of a pair, or -1.
  int64_t entry(int64_t language, int64_t task) const;
};

audio::ml::MLModelDescription prefillDescription(int64_t rows, int64_t positions);
// Throws std::invalid_argument when the arrays do not match the lists.
void writePrefillTable(const std::filesystem::path& folder, const WhisperPrefillTable& table);

}  // namespace whisper
