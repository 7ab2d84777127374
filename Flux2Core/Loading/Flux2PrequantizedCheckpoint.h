#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Flux2Core/Configuration/Quantization.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

// A quantized transformer saved once beside its source weights, as
// <source>/mlx-prequantized/<quantization>/<component>.safetensors with text metadata that ties it
// to the quantization, the component and the source files (names, sizes, modification times).
// Loading one that is missing, incomplete, foreign or stale is never an error: the load returns
// false (with one warning where it says so) and the caller reads the source weights instead.
struct Flux2PrequantizedCheckpoint {
  using Module = tensor::nn::Module;
  using StructureClone = std::function<std::shared_ptr<Module>()>;

  static constexpr const char* format = "flux2-mlx-prequantized-v1";

  static std::filesystem::path weightsURL(const std::filesystem::path& sourceModelPath,
                                          TransformerQuantization quantization, const std::string& component);
  // Something is there, a symbolic link counting only when its target exists.
  static bool exists(const std::filesystem::path& sourceModelPath, TransformerQuantization quantization,
                     const std::string& component);
  static bool isSymlinked(const std::filesystem::path& sourceModelPath, TransformerQuantization quantization,
                          const std::string& component);
  // Every check of load() but the structure check.
  static bool isValid(const std::filesystem::path& sourceModelPath, TransformerQuantization quantization,
                      const std::string& component);
  // Deletes the checkpoint file, never through a symbolic link.
  static void remove(const std::filesystem::path& sourceModelPath, TransformerQuantization quantization,
                     const std::string& component);

  // Writes every parameter of an already quantized module through a temporary sibling and one
  // rename. Throws Flux2Error::invalidConfiguration for bf16 (nothing written), else the file
  // system's or the array library's error, leaving an earlier checkpoint as it was.
  static std::filesystem::path save(const Module& model, const std::filesystem::path& sourceModelPath,
                                    TransformerQuantization quantization, const std::string& component, bool loRABaked);
  // Fills a freshly built module from the checkpoint after checking its metadata, freshness, key
  // set, shapes and element types against `makeStructureClone()` quantized the same way (the
  // clone is inspected, never evaluated). False leaves `into` exactly as it was.
  static bool load(Module& into, const StructureClone& makeStructureClone, const std::filesystem::path& sourceModelPath,
                   TransformerQuantization quantization, const std::string& component);

  // "name:size:mtime" per source safetensors file in name order, joined by ","; "unknown" when
  // the folder cannot be listed or holds none.
  static std::string sourceFingerprint(const std::filesystem::path& sourceModelPath);
  // The file is exactly as long as its header declares.
  static bool payloadIsComplete(const std::filesystem::path& url);

 private:
  static std::optional<int64_t> fileSize(const std::filesystem::path& path);
  static bool validateMetadata(const std::map<std::string, std::string>& metadata, const std::filesystem::path& url,
                               const std::filesystem::path& sourceModelPath, TransformerQuantization quantization,
                               const std::string& component);
};

}  // namespace flux2
