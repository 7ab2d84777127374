#pragma once
// Text to image for ERNIE-Image-Turbo: tokenize, encode, a shifted flow-matching Euler loop over the
// transformer with step reports and half-size previews, strip decoding, 8-bit RGB.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ErnieImage/ErnieDims.h"
#include "ErnieImage/ErnieTextEncoder.h"
#include "ErnieImage/ErnieTokenizer.h"
#include "ErnieImage/ErnieTransformer.h"
#include "ErnieImage/ErnieVAE.h"
#include "Platform/Image/RgbImage.h"
#include "Platform/Serving/CancellationToken.h"
#include "Tensor/Array.h"

namespace ernie {

class ErniePipeline {
 public:
  struct Options {
    int64_t steps = 4;
    int64_t vaeTile = 0;
    bool keepTextEncoder = false;
    bool freeTransformerBeforeDecode = false;
    ErnieTransformer::Stream stream = ErnieTransformer::Stream::reference;
    std::optional<std::string> dumpDir;
    std::optional<std::string> latentsFile;
  };
  using StepCallback = std::function<void(int64_t step, int64_t steps)>;
  using PreviewCallback = std::function<void(int64_t step, const platform::RgbImage& image)>;

  static constexpr size_t phaseCacheLimit = size_t(1) << 30;
  static constexpr float shift = 1.3863f;
  static constexpr float timestepScale = 1000.0f;
  // Name of the developer dump inside the dump folder.
  static constexpr const char* dumpFileName = "ernie-dump.safetensors";

  // Reads no file; records the buffer-cache limit in force now.
  ErniePipeline(const std::string& modelsDir, const Options& options);

  // Absent model items: each weight folder (or its missing shards), then the tokenizer files.
  // Throws ErnieError::badWeights for a folder whose index names a file outside it.
  std::vector<std::string> missing() const;

  std::shared_ptr<ErnieTokenizer> loadTokenizer();
  std::shared_ptr<ErnieTextEncoder> loadTextEncoder();
  std::shared_ptr<ErnieTransformer> loadTransformer();
  std::shared_ptr<ErnieVAE> loadVAE();

  // onPreview may be empty (no preview work at all). Throws ErnieError and the libraries' errors;
  // a failed generation leaves the text encoder as a finished one does, and one that could not
  // get its memory also gives back the networks it loaded and the buffer cache.
  platform::RgbImage generate(const std::string& prompt, int64_t width, int64_t height, int64_t steps,
                              std::optional<uint64_t> seed, const StepCallback& onStep,
                              const PreviewCallback& onPreview);

  // N + 1 values from 1 down to 0 (N = max(steps, 1)), shifted towards the noisy end.
  static std::vector<float> sigmas(int64_t steps);
  // 2x2 mean pooling of [B, C, H, W]; unchanged when H or W is odd or below 8.
  static tensor::Array halfSize(const tensor::Array& x);
  // [1, 3, H, W] in [-1, 1] to 8-bit RGB; none when the tensor cannot be converted.
  static std::optional<platform::RgbImage> image(const tensor::Array& x);

  std::string dir;
  Options options;
  platform::serving::CancellationToken cancelRequested;
  std::shared_ptr<ErnieTokenizer> tokenizer;
  std::shared_ptr<ErnieTextEncoder> textEncoder;
  std::shared_ptr<ErnieTransformer> transformer;
  std::shared_ptr<ErnieVAE> vae;
  size_t cacheDefault = 0;

 private:
  using Dump = std::map<std::string, tensor::Array>;
  // Which networks were in memory when a generation began.
  struct Loaded {
    bool textEncoder, transformer, vae;
  };
  const ErnieDims& dims();
  platform::RgbImage generateImage(const std::string& prompt, int64_t width, int64_t height, int64_t steps,
                                   std::optional<uint64_t> seed, const StepCallback& onStep,
                                   const PreviewCallback& onPreview);
  void giveBackAfterFailure(const Loaded& before, bool memoryFailure);
  tensor::Array decodePhase(const std::function<tensor::Array()>& body);
  std::optional<platform::RgbImage> decodeImage(const ErnieVAE& vae, const tensor::Array& latent);
  tensor::Array denoise(const tensor::Array& noise, const tensor::Array& text, int64_t textTokens, int64_t steps,
                        const ErnieVAE& vae, Dump* dump, const StepCallback& onStep, const PreviewCallback& onPreview);
  platform::RgbImage replay(int64_t steps, const StepCallback& onStep);
  void writeDump(const Dump& dump) const;

  std::optional<ErnieDims> dims_;
};

}  // namespace ernie
