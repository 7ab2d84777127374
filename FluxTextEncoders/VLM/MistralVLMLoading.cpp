// Reading a Mistral vision-language checkpoint folder.
#include <algorithm>

#include "FluxTextEncoders/Model/CheckpointLoading.h"
#include "FluxTextEncoders/Model/MistralModelError.h"
#include "FluxTextEncoders/VLM/MistralVLM.h"
#include "FluxTextEncoders/VLM/VLMDebug.h"
#include "Tensor/IO.h"
#include "Tensor/Memory.h"
#include "Tensor/NN/ConvWeights.h"
#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace fluxtext {

using tensor::Array;

namespace {

// The text is built by the caller even when debugging is off, so arguments should stay cheap.
void diagnostic(const std::string& text) {
  if (VLMDebug::active()) VLMDebug::line(text);
}

void memoryLine(const std::string& label) {
  if (VLMDebug::active()) VLMDebug::memory("[VLM-MEM] ", label);
}

// The component may stand anywhere in the key, but ".scales" has to end it:
// "language_model.model.layers.0.mlp.up_proj.scales" marks the language model. The length test
// keeps the subtraction from wrapping around on short keys.
bool hasQuantizedKey(const tensor::nn::Parameters& weights, const std::string& component) {
  const std::string suffix = ".scales";
  return std::any_of(weights.begin(), weights.end(), [&](const auto& entry) {
    const std::string& key = entry.first;
    return key.find(component) != std::string::npos && key.size() >= suffix.size() &&
           key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
  });
}

// The patch kernel in the convolution layout [out, kh, kw, in], whatever order the checkpoint used.
Array patchKernel(const Array& w) {
  diagnostic("[VLM] patch_conv.weight original shape: " + VLMDebug::shape(w));
  Array out = w;
  // The input channel axis is recognised by its size of 3, looking at the last axis first. [1024,
  // 3, 14, 14] and [1024, 14, 3, 14] both end as [1024, 14, 14, 3]. A shape that fits none of the
  // cases is passed on unchanged with a warning. The caller guarantees four axes.
  if (w.shape(3) == 3) {
    diagnostic("[VLM] Already in MLX NHWC format, no transpose needed");
  } else if (w.shape(1) == 3) {
    diagnostic("[VLM] Detected NCHW format, transposing [0,2,3,1]");
    out = tensor::nn::channelsLastFromPyTorch(w);
  } else if (w.shape(2) == 3) {
    diagnostic("[VLM] Detected [out,H,in,W] format, transposing [0,1,3,2]");
    out = tensor::transpose(w, {0, 1, 3, 2});
  } else {
    diagnostic("[VLM] WARNING: Unexpected patch_conv.weight shape " + VLMDebug::shape(w));
  }
  diagnostic("[VLM] patch_conv.weight final shape: " + VLMDebug::shape(out));
  return out;
}

}  // namespace

// Renames keys, fixes the patch kernel's layout and fills the module tree. Quantized layers and
// useTiedWeights have to be settled before this call, as the first decide which parameters exist
// and the second whether a missing head is accepted.
void MistralVLM::loadWeights(const tensor::nn::Parameters& checkpoint) {
  const std::string outer = "vision_tower.", inner = "vision_tower.vision_model.";
  tensor::nn::Parameters weights;
  for (const auto& [source, array] : checkpoint) {
    std::string key = source;
    if (key.rfind(outer, 0) == 0 && key.rfind(inner, 0) != 0) {
      // "vision_tower.patch_conv.weight" becomes "vision_tower.vision_model.patch_conv.weight".
      // The search resumes behind the inserted text, which itself starts with "vision_tower." and
      // would otherwise be found again without end.
      for (size_t at = key.find(outer); at != std::string::npos; at = key.find(outer, at + inner.size()))
        key.replace(at, outer.size(), inner);
    }
    weights[key] = key.find("patch_conv.weight") != std::string::npos && array.ndim() == 4 ? patchKernel(array) : array;
  }
  diagnostic("[VLM] Converting " + std::to_string(weights.size()) + " weight tensors...");
  diagnostic("[VLM] Calling update(parameters:)...");
  // Created before update(), so that failure() can tell afterwards what the update left unfilled.
  const tensor::nn::FillCheck fill(*this);
  // With verification off here, the check that follows is what catches an incomplete checkpoint.
  update(weights, tensor::nn::Verify::None);
  if (const auto failure =
          fill.failure(*this, CheckpointLoading::tiedHead(language_model->useTiedWeights, "language_model.lm_head.")))
    throw MistralModelError::loadError(*failure);
  diagnostic("[VLM] Calling eval(self)...");
  // Evaluates the parameters together, so that load() can drop its dictionary and return a model
  // whose weights are ready.
  std::vector<Array> params;
  for (auto& [key, array] : parameters()) params.push_back(array);
  tensor::eval(params);
  diagnostic("[VLM] Weights applied successfully");
}

// The order is fixed: the configuration sizes the model, the tensor names show which components
// are quantized, those layers are converted, and only then are the weights applied. An exception
// on the way leaves the caller with no model.
std::shared_ptr<MistralVLM> MistralVLM::load(const std::string& path) {
  diagnostic("[VLM] Loading from " + path);
  memoryLine("START");
  diagnostic("[VLM] Loading config...");
  const MistralVLMConfig config = MistralVLMConfig::load(path);
  diagnostic("[VLM] Config loaded. Creating model...");
  memoryLine("After config load");
  auto model = std::make_shared<MistralVLM>(config);
  diagnostic("[VLM] Model created.");
  memoryLine("After model creation (random weights)");

  const auto files = CheckpointLoading::weightFiles(path);
  if (files.empty()) throw MistralModelError::noWeightsFound();
  diagnostic("[VLM] Loading weights from " + std::to_string(files.size()) + " safetensor files...");
  tensor::nn::Parameters all;
  for (const auto& file : files) {
    diagnostic("[VLM] Loading " + file + "...");
    const auto arrays = tensor::io::loadSafetensors(file).arrays;
    // If two files hold the same key, the later one wins.
    for (const auto& [key, array] : arrays) all[key] = array;
    diagnostic("[VLM] Loaded " + std::to_string(arrays.size()) + " tensors from " + file);
    memoryLine("After loading " + file);
  }
  memoryLine("After loading ALL safetensors (weights in dict)");

  struct Component {
    const char* key;
    const char* name;
    tensor::nn::Module* module;
  };
  // quantized[] and the labels in the detection loop go by position in this table, so its order
  // has to stay in step with them.
  const Component components[] = {{"vision_tower", "vision tower", model->vision_tower.get()},
                                  {"multi_modal_projector", "projector", model->multi_modal_projector.get()},
                                  {"language_model", "language model", model->language_model.get()}};
  bool quantized[3];
  diagnostic("[VLM] Quantization detection:");
  for (int i = 0; i < 3; ++i) {
    quantized[i] = hasQuantizedKey(all, components[i].key);
    diagnostic(std::string("[VLM]   ") +
               (i == 0   ? "Vision tower"
                : i == 1 ? "Projector"
                         : "Language model") +
               " quantized: " + (quantized[i] ? "true" : "false"));
  }
  // Here path has to be the folder, since the file name is appended without a test.
  if (const auto q = CheckpointLoading::readQuantization(path + "/config.json")) {
    diagnostic("[VLM] Quantizing components (groupSize=" + std::to_string(q->groupSize) +
               ", bits=" + std::to_string(q->bits) + ")");
    for (int i = 0; i < 3; ++i) {
      // Decided per component: a checkpoint may pack the language model and leave the vision tower
      // in full precision, and converting that tower would give it parameters no tensor fills.
      if (quantized[i]) {
        diagnostic(std::string("[VLM] Quantizing ") + components[i].name + "...");
        CheckpointLoading::quantizeLayers(*components[i].module, *q);
      } else {
        diagnostic(std::string("[VLM] Skipping ") + components[i].name + " quantization (weights are bfloat16)");
      }
    }
    diagnostic("[VLM] Quantization complete.");
    memoryLine("After quantization (model structure quantized)");
  } else if (quantized[0] || quantized[1] || quantized[2]) {
    // Packed tensors would otherwise land in full-precision layers and compute nonsense.
    throw MistralModelError::loadError("quantized weights but no \"quantization\" object in config.json");
  }
  // Without an output head of its own the language model reads its logits from the embedding table.
  const bool hasHead =
      std::any_of(all.begin(), all.end(), [](const auto& e) { return e.first.find("language_model.lm_head") == 0; });
  // Set before loadWeights(), which then excuses the missing head. If the configuration says the
  // embeddings are not tied, the flag is not set here and the absent head is left to the fill
  // check. A head in the checkpoint takes precedence over the tie setting.
  if (!hasHead && config.textConfig.tieWordEmbeddings) model->language_model->useTiedWeights = true;

  diagnostic("[VLM] Applying weights to model...");
  model->loadWeights(all);
  memoryLine("After loadWeights (weights applied)");
  // Taken now because the dictionary is emptied before the closing message.
  const size_t count = all.size();
  // Dropping these references comes before clearCache(), so that memory held only by the
  // dictionary can be released with it.
  all.clear();
  memoryLine("After clearing allWeights dictionary");
  tensor::memory::clearCache();
  memoryLine("After GPU cache clear");
  diagnostic("[VLM] VLM loaded successfully with " + std::to_string(count) + " tensors");
  return model;
}

}  // namespace fluxtext
