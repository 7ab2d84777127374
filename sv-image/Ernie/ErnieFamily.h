#pragma once
// The ERNIE pipeline as the engine's family: configuration options in, engine calls forwarded.
#include <memory>

#include "ErnieImage/ErniePipeline.h"
#include "sv-image/Config.h"
#include "sv-image/FamilyPipeline.h"

namespace svimage {

class ErnieFamily : public FamilyPipeline {
 public:
  // The pipeline options the configuration gives: steps, vae_tile, keep_text_encoder, free_between,
  // compute/dev_compute ("bf16", "bf16-matmuls", else the reference path), dev_dump, dev_latents.
  static ernie::ErniePipeline::Options options(const Config& cfg);

  explicit ErnieFamily(const Config& cfg);

  std::vector<std::string> missing() const override;
  platform::serving::CancellationToken& cancellation() override { return pipeline_->cancelRequested; }
  void load() override;
  platform::RgbImage generate(const GenerationRequest& request, const StepCallback& onStep,
                              const PreviewCallback& onPreview) override;
  void clearAll() override;
  bool isCancellation(const std::exception& error) const override;
  std::optional<std::string> displayText(const std::exception& error) const override;

  ernie::ErniePipeline& pipeline() { return *pipeline_; }

 private:
  std::unique_ptr<ernie::ErniePipeline> pipeline_;
};

}  // namespace svimage
