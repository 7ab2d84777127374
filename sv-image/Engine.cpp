#include "sv-image/Engine.h"

#include "Platform/Json/JsonFields.h"
#include "Platform/Logging/DiagnosticWriter.h"
#include "Platform/Serving/MemoryFailure.h"
#include "Platform/System/ProcessInfo.h"
#include "Tensor/IO.h"
#include "Tensor/Memory.h"
#include "sv-image/Channel.h"
#include "sv-image/EngineError.h"
#include "sv-image/FailureText.h"
#include "sv-image/ImageFiles.h"
#include "sv-image/StepClock.h"

#include <chrono>
#include <filesystem>
#include <optional>

namespace svimage {
namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += ", ";
    text += item;
  }
  return text;
}

void emitRequestError(const std::string& id, const char* code, const std::string& message) {
  emit({{"event", "error"}, {"id", id}, {"code", code}, {"message", message}});
}

}  // namespace

Engine::Engine(Config config, const FamilyMakers& makers) : cfg(std::move(config)) {
  const auto build = [&](const FamilyMaker& maker) {
    if (!maker) throw EngineError::config("family " + cfg.family + " is not available in this build yet");
    return maker(cfg);
  };
  if (cfg.family == "flux2-klein-4b") {
    pipeline = build(makers.klein);
  } else if (cfg.family == "ernie-image-turbo") {
    auto made = build(makers.ernie);
    std::vector<std::string> missing;
    try {
      missing = made->missing();
    } catch (const std::exception& error) {
      // A part that is there but refused: its reader's reason, which start-up also sends.
      platform::logging::printDiagnostic("[sv-image] ERNIE-Image-Turbo parts in %s: %s\n", cfg.modelsDir.c_str(),
                                         error.what());
      throw;
    }
    if (!missing.empty()) {
      // The event names the parts only; where they were looked for goes to standard error.
      for (const auto& part : missing)
        platform::logging::printDiagnostic("[sv-image] ERNIE-Image-Turbo part not found: %s\n",
                                           (std::filesystem::path(cfg.modelsDir) / part).c_str());
      throw EngineError::missing(joined(missing));
    }
    ernie = std::move(made);
  } else {
    // As for the other values start-up refuses: the event names the family, standard error also
    // what the key takes.
    platform::logging::printDiagnostic("[sv-image] family %s is not one of: flux2-klein-4b, ernie-image-turbo\n",
                                       FailureText::quoted(cfg.family).c_str());
    throw EngineError::config("unknown family " + cfg.family);
  }
}

FamilyPipeline* Engine::active() const { return pipeline ? pipeline.get() : ernie.get(); }

void Engine::setCancelRequested(bool requested) {
  for (FamilyPipeline* family : {pipeline.get(), ernie.get()}) {
    if (family == nullptr) continue;
    if (requested)
      family->cancellation().cancel();
    else
      family->cancellation().reset();
  }
}

std::string Engine::failed(const std::exception& error) const {
  if (platform::serving::isMemoryFailure(error)) tensor::memory::releaseCaches();
  return FailureText::message(error, active());
}

void Engine::load() {
  dropChangedModels();
  try {
    if (pipeline) pipeline->load();
    if (ernie) ernie->load();
    tensor::io::checkMappedFiles();  // a weight file cut short or written while it was read
  } catch (const tensor::TensorError& e) {
    if (e.kind() == tensor::TensorError::Kind::mappedFileChanged) clearAll();
    throw;
  }
}

void Engine::clearAll() {
  if (pipeline) pipeline->clearAll();
  if (ernie) ernie->clearAll();
}

void Engine::dropChangedModels() {
  // A weight file that changed since the models over it were loaded: they are loaded again.
  if (tensor::io::mappedFilesChanged()) clearAll();
}

void Engine::generate(const nlohmann::json& request, bool cancelledBeforeStart) {
  const std::string id = platform::JsonFields::text(request, "id").value_or("");
  const auto prompt = platform::JsonFields::text(request, "prompt");
  const auto out = platform::JsonFields::text(request, "out");
  if (!prompt || prompt->empty() || !out || out->empty() || out->front() != '/') {
    emitRequestError(id, "bad_request", "needs prompt and an absolute out path");
    return;
  }

  GenerationRequest job;
  job.prompt = *prompt;
  job.width = platform::JsonFields::wholeNumber(request, "width").value_or(1024);
  job.height = platform::JsonFields::wholeNumber(request, "height").value_or(1024);
  job.steps = platform::JsonFields::wholeNumber(request, "steps").value_or(cfg.steps);
  job.guidance = platform::JsonFields::float32(request, "guidance").value_or(cfg.guidance);
  job.seed = platform::JsonFields::wrappedUnsigned(request, "seed");
  const auto preview = platform::JsonFields::text(request, "preview");
  // Sizes from 1 to 15 are the families' to round up; nothing can be drawn at zero or below,
  // and the limits keep a request from asking for more memory than any machine has.
  if (job.width < 1 || job.height < 1 || job.width > maxSide || job.height > maxSide) {
    emitRequestError(id, "bad_request", "width and height must be from 1 to " + std::to_string(maxSide));
    return;
  }
  // No step at all would answer done with the starting noise decoded.
  if (job.steps < 1 || job.steps > maxSteps) {
    emitRequestError(id, "bad_request", "steps must be from 1 to " + std::to_string(maxSteps));
    return;
  }
  if (cancelledBeforeStart) {
    emitRequestError(id, "cancelled", "cancelled");
    return;
  }
  // A write that cannot succeed fails the request now, with its own error, not after all the work.
  try {
    checkPNGTarget(*out);
  } catch (const std::exception& error) {
    emitRequestError(id, "failed", FailureText::cut(FailureText::of(error, active())));
    return;
  }

  const auto start = Clock::now();
  StepClock clock(start);

  dropChangedModels();
  const StepCallback onStep = [&](int64_t step, int64_t total) {
    tensor::io::checkMappedFiles();  // a weight file cut short or written meanwhile
    clock.mark(step, total);
    emit({{"event", "step"}, {"id", id}, {"step", step}, {"steps", total}, {"t", millisecondsSince(start)}});
  };
  PreviewCallback onPreview;
  if (preview) {
    onPreview = [&](int64_t step, const platform::RgbImage& image) {
      // The event tells the caller there is a new picture to show: none for a failed write.
      if (writeJPEG(image, *preview)) emit({{"event", "preview"}, {"id", id}, {"step", step}, {"path", *preview}});
    };
  }

  FamilyPipeline* family = active();
  platform::RgbImage image;
  Clock::time_point writeStart;
  std::map<std::string, uint64_t> peaks;
  try {
    if (family == nullptr) throw EngineError::config("no pipeline");
    image = family->generate(job, onStep, onPreview);
    // A weight file cut short or written since the last step leaves the picture in doubt.
    tensor::io::checkMappedFiles();
    writeStart = Clock::now();
    peaks = clock.stop();
    writePNG(image, *out);
  } catch (const std::exception& error) {
    clock.stop();
    // Whatever else a model that read zeros for its weights came to, the file is the failure; the
    // models over it go, for the next request to load them again.
    std::optional<tensor::TensorError> change;
    if (auto* changed = dynamic_cast<const tensor::TensorError*>(&error);
        changed && changed->kind() == tensor::TensorError::Kind::mappedFileChanged)
      change = *changed;
    else if (auto text = tensor::io::changedMappedFile())
      change = tensor::TensorError::mappedFileChanged(*text);
    if (change) {
      clearAll();
      emitRequestError(id, "failed", failed(*change));
    } else if (family != nullptr && family->isCancellation(error)) {
      emitRequestError(id, "cancelled", "cancelled");
    } else {
      emitRequestError(id, "failed", failed(error));
    }
    return;
  } catch (...) {
    clock.stop();
    emitRequestError(id, "failed", "unknown error");
    return;
  }

  if (cfg.freeBetween) clearAll();

  const auto memory = platform::processMemory();
  nlohmann::json ms = nlohmann::json::object();
  for (const auto& [key, value] : clock.summary()) ms[key] = value;
  ms["total"] = millisecondsSince(start);
  ms["write"] = millisecondsSince(writeStart);
  nlohmann::json phasePeaks = nlohmann::json::object();
  for (const auto& [phase, bytes] : peaks) phasePeaks[phase] = bytes;
  emit({{"event", "done"},
        {"id", id},
        {"path", *out},
        {"width", image.width},
        {"height", image.height},
        {"ms", ms},
        {"footprint", memory.footprint},
        {"peak", memory.peak},
        {"phase_peaks", phasePeaks}});
}

}  // namespace svimage
