// The pre-quantized checkpoint of the pipeline's transformer, written once so that later loads of
// the same configuration skip reading and quantizing the source weights.
#include "Flux2Core/Loading/Flux2PrequantizedCheckpoint.h"
#include "Flux2Core/Pipeline/Flux2Pipeline.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Flux2Core/Utils/RuntimeBeacon.h"

namespace flux2 {

namespace fs = std::filesystem;

// Returns the existing checkpoint when it is valid, and otherwise quantizes from source weights
// and saves. The checks that can refuse the export come before the resident transformer is
// unloaded where possible, so an early refusal leaves it in place.
fs::path Flux2Pipeline::exportPrequantizedTransformer(bool allowLoRABaked, bool force) {
  const TransformerQuantization q = quantization.transformer;
  if (q == TransformerQuantization::bf16) {
    throw Flux2Error::invalidConfiguration(
        "exportPrequantizedTransformer requires a quantized transformer configuration (current: bf16)");
  }
  const auto beacon = RuntimeBeacon::begin("export-quantized", model.rawValue());
  const auto component = transformerComponent();
  const auto source = Flux2ModelDownloader::findModelPath(component, Flux2ModelDownloader::location(component));
  if (!source) {
    throw Flux2Error::modelNotLoaded(
        model.displayName() + " transformer weights not found \u2014 " +
        Flux2ModelDownloader::unavailableReason(component).value_or("download the model before exporting"));
  }
  const fs::path& S = *source;
  const fs::path checkpoint = Flux2PrequantizedCheckpoint::weightsURL(S, q, "transformer");
  // With force set, the validity check is skipped and the checkpoint is written again even if it
  // is good.
  if (Flux2PrequantizedCheckpoint::exists(S, q, "transformer") && !force &&
      Flux2PrequantizedCheckpoint::isValid(S, q, "transformer")) {
    Flux2Debug::info(
        "Pre-quantized checkpoint already exists and is valid \u2014 nothing to do (pass force to regenerate from the "
        "source weights): " +
        checkpoint.string());
    return checkpoint;
  }

  const auto symlinkError = [&] {
    return Flux2Error::invalidConfiguration("The existing pre-quantized checkpoint under " + S.string() +
                                            " is a symlink (relocated to another disk) \u2014 regenerate it at the "
                                            "relocation target, or remove the link, before exporting here.");
  };
  // The resident transformer can be exported as it stands only if it was built from source weights
  // in this same folder. One read from a pre-quantized checkpoint, or from another path, has to be
  // replaced.
  const bool keep = transformer_ && !transformerLoadedFromPrequantized_ && transformerSourcePath_ == S;
  if (keep) {
    if (Flux2PrequantizedCheckpoint::isSymlinked(S, q, "transformer")) throw symlinkError();
  } else {
    // Unloading would lose the merged weights, so this must be tested before unloadTransformer.
    // allowLoRABaked does not lift this refusal.
    if (transformerHasMergedLoRAs_) {
      throw Flux2Error::invalidConfiguration(
          "The resident transformer has merged LoRA weights (loaded from " +
          (transformerSourcePath_ ? transformerSourcePath_->string() : std::string("?")) +
          ") and this export has to reload it from " + S.string() +
          " \u2014 the merged matrices cannot be recovered. Unload the LoRAs, or reload them after the export.");
    }
    if (Flux2PrequantizedCheckpoint::isSymlinked(S, q, "transformer")) throw symlinkError();
    unloadTransformer();
  }

  // The load below reads the source weights, whatever checkpoint is there; the flag is set back on
  // every way out.
  struct SkipCheckpoint {
    // Holds a reference to the member, so the destructor also clears it when loadTransformer or a
    // later check throws. It resets to false, not to an earlier value.
    bool& flag;
    explicit SkipCheckpoint(bool& f) : flag(f) { flag = true; }
    ~SkipCheckpoint() { flag = false; }
  } skip(skipPrequantizedCheckpoint_);
  loadTransformer();
  if (!transformer_ || !transformerSourcePath_)
    throw Flux2Error::modelNotLoaded("Transformer not loaded \u2014 cannot export");
  // The path was looked up once above and again by the load. If the two differ, the checks made on
  // S say nothing about the weights now resident.
  if (*transformerSourcePath_ != S) {
    throw Flux2Error::invalidConfiguration("The transformer's location changed during the export (checked " +
                                           S.string() + ", loaded " + transformerSourcePath_->string() +
                                           ") \u2014 a path override was set or cleared mid-run. Retry the export.");
  }
  // Tested after the load because adapters that are still registered are merged into a newly
  // loaded transformer, so a clean reload can still end up with LoRA weights in it.
  if (transformerHasMergedLoRAs_ && !allowLoRABaked) {
    throw Flux2Error::invalidConfiguration(
        "The loaded transformer contains merged LoRA weights (merges survive unloadLoRA) \u2014 the export would bake "
        "them into the base checkpoint for every future load. Pass allowLoRABaked: true only if that is intended.");
  }
  // The merge flag goes along with the weights, so the save is told whether LoRA deltas are baked
  // in.
  return Flux2PrequantizedCheckpoint::save(*transformer_, *transformerSourcePath_, q, "transformer",
                                           transformerHasMergedLoRAs_);
}

}  // namespace flux2
