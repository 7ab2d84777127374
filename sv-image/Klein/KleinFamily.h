#pragma once
// The FLUX.2 klein pipeline as the engine's family: engine calls forwarded to Flux2Pipeline.
#include <memory>

#include "Flux2Core/Pipeline/Flux2Pipeline.h"
#include "sv-image/FamilyPipeline.h"

namespace svimage {

class KleinFamily : public FamilyPipeline {
 public:
  explicit KleinFamily(std::unique_ptr<flux2::Flux2Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}

  platform::serving::CancellationToken& cancellation() override { return pipeline_->cancelRequested; }
  // A presence check of the transformer and the VAE, fetching what went missing; the weights are
  // read by the first generation.
  void load() override { pipeline_->loadModels(); }
  platform::RgbImage generate(const GenerationRequest& request, const StepCallback& onStep,
                              const PreviewCallback& onPreview) override;
  void clearAll() override { pipeline_->clearAll(); }
  bool isCancellation(const std::exception& error) const override;
  // FLUX.2 errors read as their case name with its values.
  std::optional<std::string> displayText(const std::exception& error) const override;

  flux2::Flux2Pipeline& pipeline() { return *pipeline_; }

 private:
  std::unique_ptr<flux2::Flux2Pipeline> pipeline_;
};

}  // namespace svimage
