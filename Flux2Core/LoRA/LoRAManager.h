#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Flux2Core/LoRA/LoRALoader.h"

namespace flux2 {

// The LoRA adapters of one pipeline, in load order, and an index from transformer layer path to
// the adapters of that layer. Used merged (the weight loader folds them into the transformer,
// then the matrices are dropped) or at run time through applyLoRA.
class LoRAManager {
 public:
  struct Triple {
    float scale;  // the file's alpha/rank × the configuration's strength
    tensor::Array loraA;
    tensor::Array loraB;
  };

  LoRAManager() = default;
  virtual ~LoRAManager() = default;

  // Loads and registers an adapter; the loader's errors pass through and register nothing.
  virtual LoRAInfo loadLoRA(const LoRAConfig& config);
  // Removes every adapter of that name.
  virtual void unloadLoRA(const std::string& name);
  virtual void unloadAll();
  // Gives every adapter of that name a new strength, used by getLoRAPairs and later merges.
  virtual void setScale(const std::string& name, float scale);
  virtual bool hasLoRA(const std::string& layerPath) const;
  virtual std::vector<Triple> getLoRAPairs(const std::string& layerPath) const;
  // baseOutput + Σ scale · ((input · Aᵀ) · Bᵀ) over the layer's adapters, in load order.
  virtual tensor::Array applyLoRA(const tensor::Array& baseOutput, const tensor::Array& input,
                                  const std::string& layerPath) const;
  virtual size_t count() const { return loaders_.size(); }
  virtual std::vector<std::string> loadedNames() const;
  virtual std::vector<std::string> loadedLayerPaths() const;
  virtual std::vector<std::string> activationKeywords() const;
  // The activation keywords, then the prompt, joined with ", ".
  virtual std::string enhancePrompt(const std::string& prompt) const;
  virtual void clearWeightsAfterFusion();
  virtual bool hasWeightsInMemory() const;

 private:
  struct Entry {
    std::shared_ptr<LoRALoader> loader;
    LoRAWeightPair pair;
  };
  void rebuildMappings();

  std::vector<std::shared_ptr<LoRALoader>> loaders_;
  std::map<std::string, std::vector<Entry>> layerMappings_;
  std::map<const LoRALoader*, float> scaleOverrides_;  // setScale's strengths
};

}  // namespace flux2
