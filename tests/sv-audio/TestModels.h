#pragma once
// Stand-in recognisers and synthesisers for the engine's tests. Each reads "script.json" from its
// model folder and appends one JSON line per call to "calls.log" there.
//
// Hearing script: {"window": 30, "texts": ["a", "b"], "lang": "ja", "languages": ["ja"],
//                  "fail": false, "loadFail": false, "waitForCancel": false}
//   texts are answered in call order (the last one repeats); lang is the detected language,
//   languages the codes the recogniser takes (none: it takes no language).
// Speaking script: {"cps": [10, 10, 10], "silence": 0.1, "empty": false}
//   take t of a chunk speaks its non-space characters at cps[t] characters per second, between
//   `silence` seconds of zeros; voices come from the folder's "voices" sub-folder.

#include <filesystem>
#include <memory>

#include "sv-audio/Engine/ModelLoaders.h"

namespace testmodels {

// Families "whisper", "parakeet" (hearing) and "qwen3-tts" (speaking) built from the scripts.
svaudio::ModelFamilies families();

// Writes a script (and, for speaking, a voice "woman-1") into a new model folder.
void writeHearingScript(const std::filesystem::path& dir, const std::string& json);
void writeSpeakingScript(const std::filesystem::path& dir, const std::string& json);

}  // namespace testmodels
