#pragma once
// The sizes of the Whisper networks as the "network" object of their model folders holds them.
#include <cstdint>

#include <nlohmann/json.hpp>

namespace whisper {

struct WhisperSizes {
  int64_t melBins = 128;
  int64_t dModel = 1280;
  int64_t encoderLayers = 32;
  int64_t decoderLayers = 4;
  int64_t encoderHeads = 20;
  int64_t decoderHeads = 20;
  int64_t encoderFfn = 5120;
  int64_t decoderFfn = 5120;
  int64_t vocabSize = 51866;
  int64_t sourcePositions = 1500;  // encoder frames of a 30-s window
  int64_t targetPositions = 448;   // decoder position embeddings
  int64_t cacheLength = 224;       // token positions of the decoder's key/value cache

  // Rows of the decoder's key/value cache: every decoder layer's width, layer by layer.
  int64_t cacheDim() const { return decoderLayers * dModel; }
  int64_t melFrames() const { return 2 * sourcePositions; }

  static WhisperSizes fromJson(const nlohmann::json& j);  // throws std::invalid_argument
  nlohmann::json toJson() const;
};

}  // namespace whisper
