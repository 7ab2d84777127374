/*
 * Embeds image and text tokens, runs them through the double-stream blocks as two streams, joins
 * them text first along axis 1 for the single-stream blocks, then slices off the leading tokens
 * and projects the rest. One conditioning embedding is computed per pass and its modulation sets
 * are reused by the blocks of a phase. The extraction pass puts reference tokens between text and
 * output and stores a cache entry per block; the cached pass needs those entries under the same
 * block indices. The ordinary pass can instead route blocks through checkpoint wrappers, which
 * flatten their inputs into one array list. Evaluation points between blocks and phases follow the
 * memory settings.
 */
#include "Flux2Core/Transformer/Flux2Transformer2DModel.h"

#include "Flux2Core/Transformer/ShapeText.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Flux2Core/Utils/GradientCheckpoint.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace flux2 {

using tensor::Array;
using tensor::nn::Linear;

namespace {

// Passed to both block types; in a double-stream block with an inner width of 6144 it gives a
// feed-forward width of 18432.
constexpr float kMlpRatio = 3.0f;

bool verboseOn() { return Flux2Debug::isLoggable(Flux2Debug::Level::verbose); }

// Flattens each set to three consecutive arrays in the order shift, scale, gate. modulationFrom
// reads the same order back, so the two must change together.
void appendModulation(std::vector<Array>& list, const std::vector<ModulationParams>& sets) {
  for (const auto& m : sets) {
    list.push_back(m.shift);
    list.push_back(m.scale);
    list.push_back(m.gate);
  }
}

// Inverse of appendModulation: set i starts at first + 3 * i. With first = 5 and two sets, it
// reads indices 5 to 7 and then 8 to 10. The list must hold at least first + 3 * sets arrays,
// since nothing is bounds-checked.
std::vector<ModulationParams> modulationFrom(const std::vector<Array>& list, size_t first, size_t sets) {
  std::vector<ModulationParams> out;
  for (size_t i = 0; i < sets; ++i)
    out.push_back({list[first + 3 * i], list[first + 3 * i + 1], list[first + 3 * i + 2]});
  return out;
}

// Runs `body` with the module's trainable parameters taken from list[first...] (in the key order of
// `keys`), so that gradients reach them through the checkpoint's argument list; the module gets its
// own arrays back afterwards.
template <typename Body>
std::vector<Array> withParameters(tensor::nn::Module& module, const std::vector<std::string>& keys,
                                  const std::vector<Array>& list, size_t first, Body&& body) {
  // Taken before the update, because these are the arrays that both exits below put back.
  const tensor::nn::Parameters own = module.trainableParameters();
  tensor::nn::Parameters given;
  // Position i in keys pairs with list[first + i], so the caller must append names and values in
  // the same iteration.
  for (size_t i = 0; i < keys.size(); ++i) given[keys[i]] = list[first + i];
  module.update(given);
  try {
    std::vector<Array> out = body();
    module.update(own);
    return out;
  } catch (...) {
    // The same restore as on the normal path: without it, an exception in body would leave the
    // block holding the arrays of this one call.
    module.update(own);
    throw;
  }
}
void verbose(const std::string& message) {
  if (verboseOn()) Flux2Debug::verbose(message);
}

}  // namespace

Flux2Transformer2DModel::Flux2Transformer2DModel(const Flux2TransformerConfig& config,
                                                 const MemoryOptimizationConfig& memoryOptimization)
    : config(config), memoryOptimization(memoryOptimization) {
  // The width of both token streams, so that they can be concatenated later: 48 heads of 128 give
  // 6144.
  const int64_t inner = config.attentionHeadDim * config.numAttentionHeads;
  registerChild("xEmbedder", xEmbedder = std::make_shared<Linear>(config.inChannels, inner, false));
  registerChild("contextEmbedder", contextEmbedder = std::make_shared<Linear>(config.jointAttentionDim, inner, false));
  registerChild("timeGuidanceEmbed", timeGuidanceEmbed = std::make_shared<Flux2TimestepGuidanceEmbeddings>(
                                         256, inner, config.guidanceEmbeds));
  registerChild("posEmbed", posEmbed = std::make_shared<Flux2RoPE>(config.axesDimsRope, config.ropeTheta, 8));
  // Two sets per stream, because a double-stream block reads entry 0 around attention and entry 1
  // around the feed-forward. The single-stream modulation makes one set, as those blocks read
  // entry 0 alone.
  registerChild("doubleStreamModulationImg", doubleStreamModulationImg = std::make_shared<Flux2Modulation>(inner, 2));
  registerChild("doubleStreamModulationTxt", doubleStreamModulationTxt = std::make_shared<Flux2Modulation>(inner, 2));
  registerChild("singleStreamModulation", singleStreamModulation = std::make_shared<Flux2Modulation>(inner, 1));
  for (int64_t i = 0; i < config.numLayers; ++i) {
    transformerBlocks.push_back(
        std::make_shared<Flux2TransformerBlock>(inner, config.numAttentionHeads, config.attentionHeadDim, kMlpRatio));
  }
  registerChildList("transformerBlocks", transformerBlocks);
  for (int64_t i = 0; i < config.numSingleLayers; ++i) {
    singleTransformerBlocks.push_back(std::make_shared<Flux2SingleTransformerBlock>(
        inner, config.numAttentionHeads, config.attentionHeadDim, kMlpRatio));
  }
  registerChildList("singleTransformerBlocks", singleTransformerBlocks);
  registerChild("normOut", normOut = std::make_shared<AdaLayerNormContinuous>(inner, 1e-6f));
  registerChild("projOut", projOut = std::make_shared<Linear>(inner, config.outChannels, false));
}

Flux2Transformer2DModel::Conditioning Flux2Transformer2DModel::condition(const Array& timestep, const Array& guidance,
                                                                         tensor::Dtype dtype) const {
  Array t = timestep * 1000.0f;
  // A null guidance stays a null Array instead of being multiplied, and the embedding module
  // receives it that way.
  Array g = guidance.isNull() ? Array() : guidance * 1000.0f;
  Conditioning c;
  c.temb = (*timeGuidanceEmbed)(t, g);
  // The cast comes before the three modulation calls, so they all work from an embedding that
  // already has the streams' dtype.
  if (c.temb.dtype() != dtype) c.temb = tensor::astype(c.temb, dtype);
  c.imgMod = (*doubleStreamModulationImg)(c.temb);
  c.txtMod = (*doubleStreamModulationTxt)(c.temb);
  c.singleMod = (*singleStreamModulation)(c.temb);
  return c;
}

void Flux2Transformer2DModel::evalAfterBlock(int64_t index, const std::vector<Array>& arrays, bool clear,
                                             const char* label) const {
  const int64_t n = memoryOptimization.evalFrequency;
  // The index is zero-based, hence the + 1: with n = 4 the evaluation happens after blocks 3 and
  // 7. Zero or a negative frequency turns it off, and testing that first also avoids a modulo by
  // zero.
  if (n <= 0 || (index + 1) % n != 0) return;
  tensor::eval(arrays);
  // Clearing follows the evaluation, so buffers released while computing the arrays can be dropped
  // too. It takes both the caller's consent and the memory setting.
  if (clear && memoryOptimization.clearCacheOnEval) tensor::memory::clearCache();
  if (label != nullptr) verbose(std::string(label) + std::to_string(index));
}

// Here clear also controls the log line, so the KV passes, which send false, evaluate silently and
// leave the cache alone.
void Flux2Transformer2DModel::evalBetweenPhases(const std::vector<Array>& arrays, bool clear) const {
  if (!memoryOptimization.evalBetweenPhases) return;
  tensor::eval(arrays);
  if (clear) {
    if (memoryOptimization.clearCacheOnEval) tensor::memory::clearCache();
    verbose("Eval between double/single stream phases");
  }
}

// Drops the first skip tokens on axis 1 before the final norm and projection, so no work is spent
// on them. With 512 text and 1024 reference tokens, skip is 1536 and the output tokens start at
// that index.
Array Flux2Transformer2DModel::output(const Array& joint, int64_t skip, const Array& temb) const {
  Array out = tensor::sliceAxis(joint, 1, skip, joint.shape(1));
  return (*projOut)((*normOut)(out, temb));
}

Array Flux2Transformer2DModel::operator()(const Array& hiddenStates, const Array& encoderHiddenStates,
                                          const Array& timestep, const Array& guidance, const Array& imgIds,
                                          const Array& txtIds) {
  // Read once per pass, so the shape strings below are not built when verbose logging is off.
  const bool log = verboseOn();
  if (log) {
    Flux2Debug::verbose("=== Transformer Forward ===");
    Flux2Debug::verbose("hiddenStates: " + shapeText(hiddenStates));
    Flux2Debug::verbose("encoderHiddenStates: " + shapeText(encoderHiddenStates));
    Flux2Debug::verbose("timestep: " + shapeText(timestep));
  }
  Array img = (*xEmbedder)(hiddenStates);
  Array txt = (*contextEmbedder)(encoderHiddenStates);
  if (log) Flux2Debug::verbose("After projection - imgHS: " + shapeText(img) + ", txtHS: " + shapeText(txt));

  Conditioning c = condition(timestep, guidance, img.dtype());
  if (log) Flux2Debug::verbose("temb shape: " + shapeText(c.temb));
  // Text ids come first to match the token order of the joint sequence; swapping them would give
  // tokens the rotary rows of other tokens.
  RotaryTables rope = (*posEmbed)(tensor::concatenate({txtIds, imgIds}, 0));
  if (log) {
    Flux2Debug::verbose("RoPE shapes - cos: " + shapeText(rope.cos) + ", sin: " + shapeText(rope.sin));
    Flux2Debug::verbose("imgMod count: " + std::to_string(c.imgMod.size()) +
                        ", first shift: " + (c.imgMod.empty() ? std::string("[]") : shapeText(c.imgMod[0].shift)));
  }

  for (size_t i = 0; i < transformerBlocks.size(); ++i) {
    if (log) Flux2Debug::verbose("Double-stream block " + std::to_string(i));
    // Both branches return the same named Output, so the streams are reassigned by field name and
    // not by position.
    auto streams = gradientCheckpointing ? checkpointedBlock(*transformerBlocks[i], img, txt, c, rope)
                                         : (*transformerBlocks[i])(img, txt, c.temb, rope, c.imgMod, c.txtMod);
    txt = streams.txt;
    img = streams.img;
    if (log) {
      Flux2Debug::verbose("After block " + std::to_string(i) + " - imgHS: " + shapeText(img) +
                          ", txtHS: " + shapeText(txt));
    }
    if (!gradientCheckpointing)
      evalAfterBlock(static_cast<int64_t>(i), {img, txt}, true, "Eval at double-stream block ");
  }
  // Depends on memoryOptimization.evalBetweenPhases alone, not on the per-block frequency.
  evalBetweenPhases({img, txt}, true);

  // Remembered before the streams are joined, because afterwards the boundary between text and
  // image can no longer be read from the shape.
  const int64_t textLen = txt.shape(1);
  Array x = tensor::concatenate({txt, img}, 1);
  if (log) Flux2Debug::verbose("Single-stream input (combined): " + shapeText(x));
  for (size_t i = 0; i < singleTransformerBlocks.size(); ++i) {
    // The null encoder argument tells the block that x is already the joint sequence, so text rows
    // are updated along with image rows.
    x = gradientCheckpointing ? checkpointedSingleBlock(*singleTransformerBlocks[i], x, c, rope)
                              : (*singleTransformerBlocks[i])(x, Array(), c.temb, rope, c.singleMod);
    if (!gradientCheckpointing) evalAfterBlock(static_cast<int64_t>(i), {x}, true, "Eval at single-stream block ");
  }
  if (log) {
    // The image-only shape is worked out by subtraction, so logging adds no slice to the
    // computation.
    Flux2Debug::verbose("After single blocks (image only): " +
                        shapeText(tensor::Shape{x.shape(0), x.shape(1) - textLen, x.shape(2)}));
  }
  return output(x, textLen, c.temb);
}

// The checkpointed function gets every array the block depends on as one list: the streams, the
// conditioning, the rotary tables, the modulation sets and then the block's trainable parameters.
Flux2TransformerBlock::Output Flux2Transformer2DModel::checkpointedBlock(const Flux2TransformerBlock& block,
                                                                         const Array& img, const Array& txt,
                                                                         const Conditioning& c,
                                                                         const RotaryTables& rope) const {
  // Constness is cast away because withParameters swaps the block's parameters during the call and
  // restores them afterwards. The same block must therefore not be run from two threads at once.
  auto& module = const_cast<Flux2TransformerBlock&>(block);
  std::vector<std::string> keys;
  // Five fixed arrays, which is why the modulation sets start at index 5 in the body below.
  std::vector<Array> in{img, txt, c.temb, rope.cos, rope.sin};
  appendModulation(in, c.imgMod);
  appendModulation(in, c.txtMod);
  // Marks where the parameters begin. With two image and two text sets this is 5 + 6 + 6 = 17.
  const size_t first = in.size();
  for (const auto& [key, value] : module.trainableParameters()) {
    keys.push_back(key);
    in.push_back(value);
  }
  const size_t imgSets = c.imgMod.size(), txtSets = c.txtMod.size();
  // The function runs again when gradients are taken, after this method has returned, so keys and
  // the counts are captured by value. The block is captured by reference and must still be alive
  // then.
  auto body =
      flux2::checkpoint(ArrayListFunction([&module, keys, first, imgSets, txtSets](const std::vector<Array>& a) {
        return withParameters(module, keys, a, first, [&] {
          // Unpacks by the layout built above: with two image sets, the image modulation starts at
          // 5 and the text modulation at 5 + 3 * 2 = 11.
          auto out = module(a[0], a[1], a[2], RotaryTables{a[3], a[4]}, modulationFrom(a, 5, imgSets),
                            modulationFrom(a, 5 + 3 * imgSets, txtSets));
          return std::vector<Array>{out.txt, out.img};
        });
      }));
  std::vector<Array> out = body(in);
  // The body returns text first, which matches the field order of Output; both fields are arrays,
  // so a swap would compile unnoticed.
  return {out[0], out[1]};
}

Array Flux2Transformer2DModel::checkpointedSingleBlock(const Flux2SingleTransformerBlock& block, const Array& x,
                                                       const Conditioning& c, const RotaryTables& rope) const {
  auto& module = const_cast<Flux2SingleTransformerBlock&>(block);
  std::vector<std::string> keys;
  // Four fixed arrays here, as there is one stream instead of two: modulation starts at index 4
  // and, with one set, parameters start at 7.
  std::vector<Array> in{x, c.temb, rope.cos, rope.sin};
  appendModulation(in, c.singleMod);
  const size_t first = in.size();
  for (const auto& [key, value] : module.trainableParameters()) {
    keys.push_back(key);
    in.push_back(value);
  }
  const size_t sets = c.singleMod.size();
  auto body = flux2::checkpoint(ArrayListFunction([&module, keys, first, sets](const std::vector<Array>& a) {
    return withParameters(module, keys, a, first, [&] {
      // The null encoder argument is created inside the body and not listed as an input, since no
      // gradient needs to reach it.
      return std::vector<Array>{module(a[0], Array(), a[1], RotaryTables{a[2], a[3]}, modulationFrom(a, 4, sets))};
    });
  }));
  return body(in)[0];
}

// Text ids follow the encoder's token count and image ids the grid, so latents should hold height
// × width tokens: a 64 × 64 grid goes with 4096.
Array Flux2Transformer2DModel::forward(const Array& latents, const Array& encoderHiddenStates, const Array& timestep,
                                       const Array& guidance, int64_t height, int64_t width) {
  Array txtIds = generateTextPositionIDs(encoderHiddenStates.shape(1));
  Array imgIds = generateImagePositionIDs(height, width);
  return (*this)(latents, encoderHiddenStates, timestep, guidance, imgIds, txtIds);
}

std::pair<Array, TransformerKVCache> Flux2Transformer2DModel::forwardKVExtract(
    const Array& hiddenStates, const Array& referenceHiddenStates, const Array& encoderHiddenStates,
    const Array& timestep, const Array& guidance, const Array& imgIds, const Array& txtIds, const Array& refIds) {
  // Zero reference tokens is a valid input: the concatenations are skipped and the pass runs on
  // text and output tokens alone, with a cache created for a count of 0.
  const int64_t refCount = referenceHiddenStates.shape(1);
  // Reference tokens go before the output tokens and share their embedder. Everything that takes
  // refCount below relies on this order.
  Array img = refCount > 0 ? tensor::concatenate({(*xEmbedder)(referenceHiddenStates), (*xEmbedder)(hiddenStates)}, 1)
                           : (*xEmbedder)(hiddenStates);
  Array txt = (*contextEmbedder)(encoderHiddenStates);
  Conditioning c = condition(timestep, guidance, img.dtype());
  // The ids repeat the order text, reference, output of the joint sequence.
  RotaryTables rope = (*posEmbed)(refCount > 0 ? tensor::concatenate({txtIds, refIds, imgIds}, 0)
                                               : tensor::concatenate({txtIds, imgIds}, 0));
  TransformerKVCache cache(refCount);

  for (size_t i = 0; i < transformerBlocks.size(); ++i) {
    auto r = transformerBlocks[i]->callWithKVExtraction(img, txt, c.temb, rope, c.imgMod, c.txtMod, refCount);
    txt = r.txt;
    img = r.img;
    // Stored under the block's index, which is the key forwardKVCached looks up.
    cache.setDoubleStream(static_cast<int64_t>(i), r.cache);
    evalAfterBlock(static_cast<int64_t>(i), {img, txt}, false, nullptr);
  }
  evalBetweenPhases({img, txt}, false);

  const int64_t textLen = txt.shape(1);
  Array x = tensor::concatenate({txt, img}, 1);
  for (size_t i = 0; i < singleTransformerBlocks.size(); ++i) {
    // Receives both lengths because x is now one sequence: the reference tokens occupy positions
    // textLen up to textLen + refCount.
    auto r = singleTransformerBlocks[i]->callWithKVExtraction(x, c.temb, rope, c.singleMod, textLen, refCount);
    x = r.output;
    cache.setSingleStream(static_cast<int64_t>(i), r.cache);
    evalAfterBlock(static_cast<int64_t>(i), {x}, false, nullptr);
  }
  // Skips text and reference tokens, so the result has as many tokens as hiddenStates.
  return {output(x, textLen + refCount, c.temb), std::move(cache)};
}

Array Flux2Transformer2DModel::forwardKVCached(const Array& hiddenStates, const Array& encoderHiddenStates,
                                               const Array& timestep, const Array& guidance, const Array& imgIds,
                                               const Array& txtIds, const TransformerKVCache& kvCache) {
  // Every entry is looked up before any work, so a partial cache fails at once.
  std::vector<LayerKVCacheEntry> doubleEntries, singleEntries;
  for (size_t i = 0; i < transformerBlocks.size(); ++i) {
    auto entry = kvCache.doubleStreamEntry(static_cast<int64_t>(i));
    // Thrown for the first index without an entry, for instance when the cache was filled by a
    // model with fewer blocks.
    if (!entry) throw Flux2Error::generationFailed("Missing KV cache for double-stream block " + std::to_string(i));
    doubleEntries.push_back(*entry);
  }
  for (size_t i = 0; i < singleTransformerBlocks.size(); ++i) {
    auto entry = kvCache.singleStreamEntry(static_cast<int64_t>(i));
    if (!entry) throw Flux2Error::generationFailed("Missing KV cache for single-stream block " + std::to_string(i));
    singleEntries.push_back(*entry);
  }

  Array img = (*xEmbedder)(hiddenStates);
  Array txt = (*contextEmbedder)(encoderHiddenStates);
  Conditioning c = condition(timestep, guidance, img.dtype());
  // No reference ids here: those tokens are not part of this pass's sequence and come in through
  // the cache entries alone.
  RotaryTables rope = (*posEmbed)(tensor::concatenate({txtIds, imgIds}, 0));
  for (size_t i = 0; i < transformerBlocks.size(); ++i) {
    auto r = transformerBlocks[i]->callWithKVCached(img, txt, c.temb, rope, c.imgMod, c.txtMod, doubleEntries[i]);
    txt = r.txt;
    img = r.img;
    evalAfterBlock(static_cast<int64_t>(i), {img, txt}, false, nullptr);
  }
  evalBetweenPhases({img, txt}, false);

  const int64_t textLen = txt.shape(1);
  Array x = tensor::concatenate({txt, img}, 1);
  for (size_t i = 0; i < singleTransformerBlocks.size(); ++i) {
    // textLen marks where image tokens start in x, which the shape alone does not tell.
    x = singleTransformerBlocks[i]->callWithKVCached(x, c.temb, rope, c.singleMod, singleEntries[i], textLen);
    evalAfterBlock(static_cast<int64_t>(i), {x}, false, nullptr);
  }
  // Only text is skipped, unlike in forwardKVExtract, because x holds no reference tokens.
  return output(x, textLen, c.temb);
}

}  // namespace flux2
