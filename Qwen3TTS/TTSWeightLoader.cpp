/*
 * Fills the networks of the speech synthesiser from the safetensors files in a model folder. Each
 * load method reads the folder, compares the tensors with what the network expects, starts a fill
 * check, lets its apply method assign the tensors, and finally refuses a network with a parameter
 * left unfilled. The apply methods map checkpoint names to module members and pass over tensors
 * they look up and do not find, so the checks around them are what turns a bad checkpoint into an
 * error. A misfit is thrown before anything is assigned, a missing tensor only afterwards, when
 * the network is already partly overwritten.
 */
#include "Qwen3TTS/TTSWeightLoader.h"

#include <algorithm>

#include "AudioCommon/AudioLog.h"
#include "MLXCommon/WeightLoadingError.h"
#include "Platform/Logging/ProgressLog.h"
#include "Qwen3TTS/CheckpointLayout.h"
#include "Tensor/NN/ConvWeights.h"
#include "Tensor/NN/FillCheck.h"
#include "Tensor/Ops.h"

namespace qwen3tts {

using mlxcommon::CommonWeightLoader;
using mlxcommon::weightOrNull;
using tensor::Array;
using WeightMap = mlxcommon::WeightMap;

namespace {

const audio::Logger& loadingLog() { return audio::AudioLog::modelLoading; }

// A scale vector of N values as [1, 1, N].
void setScale(Array& slot, const WeightMap& weights, const std::string& key) {
  // An absent tensor leaves the slot as it was, for the fill check to report. The two leading axes
  // of length 1 let the scale broadcast over batch and time.
  const Array a = weightOrNull(weights, key);
  if (!a.isNull()) slot = tensor::reshape(a, {1, 1, -1});
}

// Serves the talker and the code predictor alike: their layers have the same members and, once
// withPrefix has cut the leading part, the same names.
void applyDecoderLayer(TalkerDecoderLayer& layer, const std::string& p, const WeightMap& w) {
  CommonWeightLoader::applyQuantizedLinearWeights(*layer.selfAttn->qProj, p + ".self_attn.q_proj", w);
  CommonWeightLoader::applyQuantizedLinearWeights(*layer.selfAttn->kProj, p + ".self_attn.k_proj", w);
  CommonWeightLoader::applyQuantizedLinearWeights(*layer.selfAttn->vProj, p + ".self_attn.v_proj", w);
  CommonWeightLoader::applyQuantizedLinearWeights(*layer.selfAttn->oProj, p + ".self_attn.o_proj", w);
  CommonWeightLoader::applyRMSNormWeights(*layer.selfAttn->qNorm, p + ".self_attn.q_norm", w);
  CommonWeightLoader::applyRMSNormWeights(*layer.selfAttn->kNorm, p + ".self_attn.k_norm", w);
  CommonWeightLoader::applyRMSNormWeights(*layer.inputLayerNorm, p + ".input_layernorm", w);
  CommonWeightLoader::applyRMSNormWeights(*layer.postAttentionLayerNorm, p + ".post_attention_layernorm", w);
  CommonWeightLoader::applyQuantizedMLPWeights(*layer.mlp, p + ".mlp", w);
}

// Selects the tensors of one network and cuts the prefix from their names: with "talker.",
// "talker.model.norm.weight" becomes "model.norm.weight". Names that start with except are
// dropped, which is needed where one network's prefix begins with another's.
WeightMap withPrefix(const WeightMap& all, const std::string& prefix, const std::string& except = {}) {
  WeightMap kept;
  // The test for an empty except matters: comparing zero characters matches every name, so without
  // it the default would drop all tensors.
  for (const auto& [name, a] : all)
    if (name.compare(0, prefix.size(), prefix) == 0 && (except.empty() || name.compare(0, except.size(), except) != 0))
      kept[name.substr(prefix.size())] = a;
  return kept;
}

// The codec's ordinary convolutions, in decoder and encoder, all pass through here, so the last
// argument is the same for all of them.
void applyConv(tensor::nn::Conv1d& conv, const std::string& prefix, const WeightMap& w) {
  CommonWeightLoader::applyConv1dWeights(conv, prefix, w, true);
}

// A tensor of another shape than its layer's would fail at the layer's first product, in terms of
// the stored, channels-last layout: refused at load, in the checkpoint's own names and axis order.
// A tensor left out is requireFilled's.
void requireFit(const CheckpointLayout::Tensors& expected, const WeightMap& weights,
                const std::filesystem::path& folder, const CheckpointLayout::AlsoFits& alsoFits = {}) {
  CheckpointLayout::Contents held;
  // Only names, shapes and element types are handed to the comparison, so the tensors' values play
  // no part in it.
  for (const auto& [name, a] : weights) held[name] = {a.shape(), a.dtype()};
  const auto why = CheckpointLayout::misfit(CheckpointLayout::problems(expected, held, nullptr, alsoFits, false),
                                            "checkpoint " + folder.string());
  if (why) throw mlxcommon::WeightLoadingError::incompatibleWeights(*why);
}

// A network left partly on its placeholders speaks or listens in noise: refused, naming the
// first parameter no tensor filled.
void requireFilled(const tensor::nn::FillCheck& fill, const tensor::nn::Module& network, const std::string& name) {
  // The fill check has to be the one started on this same network before its weights were applied;
  // an empty result means that nothing was left out.
  if (const auto failure = fill.failure(network))
    throw mlxcommon::WeightLoadingError::missingRequiredWeight("the " + name + " has " + *failure);
}

}  // namespace

void TTSWeightLoader::loadTalkerAndCodePredictorWeights(TalkerModel& talker, CodePredictorModel& codePredictor,
                                                        const std::filesystem::path& folder, bool cast) {
  platform::logging::ProgressLog::loading("talker and code predictor", folder);
  WeightMap all = CommonWeightLoader::loadAllSafetensors(folder);
  loadingLog().debug("Loaded " + std::to_string(all.size()) + " weights from safetensors");
  // Only float16 tensors are converted; other types, such as the integers of quantized weights,
  // stay as stored. It happens before the fit check and before the map is split, so the check sees
  // the types that will be assigned and both networks get the same treatment.
  if (cast)
    for (auto& [name, a] : all)
      if (a.dtype() == tensor::float16) a = tensor::astype(a, tensor::bfloat16);
  requireFit(CheckpointLayout::talker(talker, codePredictor), all, folder);
  // Both checks must start while the networks still hold their placeholders; started after the
  // apply calls, they could not tell a loaded parameter from an untouched one.
  const tensor::nn::FillCheck talkerFill(talker), predictorFill(codePredictor);
  // One folder holds both networks, and "talker.code_predictor." also begins with "talker.", so
  // the predictor's tensors are kept out of the talker's map.
  applyTalkerWeights(talker, withPrefix(all, "talker.", "talker.code_predictor."));
  applyCodePredictorWeights(codePredictor, withPrefix(all, "talker.code_predictor."));
  requireFilled(talkerFill, talker, "talker");
  requireFilled(predictorFill, codePredictor, "code predictor");
}

// Expects names already stripped of "talker.". The count logged first is the size of the map, not
// the number of tensors that found a place.
void TTSWeightLoader::applyTalkerWeights(TalkerModel& t, const WeightMap& w) {
  loadingLog().debug("Found " + std::to_string(w.size()) + " talker weights");
  CommonWeightLoader::applyEmbeddingWeights(*t.codecEmbedding, "model.codec_embedding", w);
  CommonWeightLoader::applyEmbeddingWeights(*t.textEmbedding, "model.text_embedding", w);
  CommonWeightLoader::applyQuantizedLinearWeights(*t.textProjection->fc1, "text_projection.linear_fc1", w);
  CommonWeightLoader::applyQuantizedLinearWeights(*t.textProjection->fc2, "text_projection.linear_fc2", w);
  CommonWeightLoader::applyQuantizedLinearWeights(*t.codecHead, "codec_head", w);
  CommonWeightLoader::applyRMSNormWeights(*t.norm, "model.norm", w);
  // The model decides how many layers are looked up, not the checkpoint: a model of two layers
  // asks for "model.layers.0" and "model.layers.1" only.
  for (size_t i = 0; i < t.layers.size(); ++i) applyDecoderLayer(*t.layers[i], "model.layers." + std::to_string(i), w);
  loadingLog().debug("Applied weights to Talker (" + std::to_string(t.layers.size()) + " layers)");
}

void TTSWeightLoader::applyCodePredictorWeights(CodePredictorModel& p, const WeightMap& w) {
  loadingLog().debug("Found " + std::to_string(w.size()) + " code predictor weights");
  // Embeddings and output heads are lists, so their index is part of the name: the first embedding
  // is "model.codec_embedding.0", whereas the talker has a single "model.codec_embedding".
  for (size_t j = 0; j < p.codecEmbeddings.size(); ++j)
    CommonWeightLoader::applyEmbeddingWeights(*p.codecEmbeddings[j], "model.codec_embedding." + std::to_string(j), w);
  for (size_t i = 0; i < p.layers.size(); ++i) applyDecoderLayer(*p.layers[i], "model.layers." + std::to_string(i), w);
  CommonWeightLoader::applyRMSNormWeights(*p.norm, "model.norm", w);
  for (size_t j = 0; j < p.lmHeads.size(); ++j)
    CommonWeightLoader::applyQuantizedLinearWeights(*p.lmHeads[j], "lm_head." + std::to_string(j), w);
  // This projection is optional: a model built without it holds a null pointer here, and its
  // tensors are not looked up.
  if (p.smallToMtpProjection)
    CommonWeightLoader::applyQuantizedLinearWeights(*p.smallToMtpProjection, "small_to_mtp_projection", w);
  loadingLog().debug("Applied weights to Code Predictor (" + std::to_string(p.layers.size()) + " layers)");
}

// Accepts a weight in either axis order and judges by shape which one it has. For a layer weight
// of [512, 5, 128], a stored [512, 128, 5] fits only PyTorch's order and is rearranged, while a
// stored [512, 5, 128] is assigned as it is. Where kernel size and input channels are equal, the
// shape fits both orders and the tensor is taken as stored.
void TTSWeightLoader::applySpeakerConv1dWeights(tensor::nn::Conv1d& conv, const std::string& prefix,
                                                const WeightMap& w) {
  Array W = weightOrNull(w, prefix + ".weight");
  if (!W.isNull()) {
    // Reordered only when the stored shape can be nothing but PyTorch's.
    if (tensor::nn::convOrdersOf(W.shape(), conv.weight.shape()) == std::vector{tensor::nn::ConvOrder::pytorch})
      W = tensor::nn::channelsLastFromPyTorch(W);
    conv.weight = W;
  }
  // The bias has one axis and needs no reordering. It is looked up on its own, so a missing weight
  // does not keep it from being assigned.
  const Array b = weightOrNull(w, prefix + ".bias");
  if (!b.isNull()) conv.bias = b;
}

void TTSWeightLoader::loadSpeakerEncoderWeights(SpeakerEncoder& encoder, const std::filesystem::path& folder) {
  platform::logging::ProgressLog::loading("speaker encoder", folder);
  const WeightMap all = CommonWeightLoader::loadAllSafetensors(folder);
  // Its convolutions are taken channels-last as well as in the checkpoint's [out, in, kernel].
  requireFit(CheckpointLayout::speakerEncoder(encoder), all, folder,
             [](const std::string&, const tensor::Shape& held, const tensor::Shape& expected) {
               // `expected` is in the checkpoint's order: the PyTorch form of a channels-last `held`.
               return std::ranges::count(tensor::nn::convOrdersOf(expected, held), tensor::nn::ConvOrder::pytorch) > 0;
             });
  // Cut only after the fit check, which works on the checkpoint's full names; the apply method
  // expects the short ones.
  const WeightMap w = withPrefix(all, "speaker_encoder.");
  loadingLog().debug("Found " + std::to_string(w.size()) + " speaker encoder weights");
  const tensor::nn::FillCheck fill(encoder);
  applySpeakerEncoderWeights(encoder, w);
  requireFilled(fill, encoder, "speaker encoder");
  loadingLog().debug("Applied weights to Speaker Encoder");
}

void TTSWeightLoader::applySpeakerEncoderWeights(SpeakerEncoder& e, const WeightMap& w) {
  applySpeakerConv1dWeights(*e.initialConv, "blocks.0.conv", w);
  // In the checkpoint "blocks.0" is the initial convolution, so the three ECAPA blocks are
  // numbered from 1, while this array counts from 0: k = 1 pairs "blocks.1" with block1.
  const ECAPABlock* blocks[] = {e.block1.get(), e.block2.get(), e.block3.get()};
  for (int k = 1; k <= 3; ++k) {
    const ECAPABlock& b = *blocks[k - 1];
    const std::string p = "blocks." + std::to_string(k);
    applySpeakerConv1dWeights(*b.tdnn1, p + ".tdnn1.conv", w);
    applySpeakerConv1dWeights(*b.tdnn2, p + ".tdnn2.conv", w);
    for (size_t i = 0; i < b.res2netBlock->blocks.size(); ++i)
      applySpeakerConv1dWeights(*b.res2netBlock->blocks[i], p + ".res2net_block.blocks." + std::to_string(i) + ".conv",
                                w);
    applySpeakerConv1dWeights(*b.seBlock->conv1, p + ".se_block.conv1", w);
    applySpeakerConv1dWeights(*b.seBlock->conv2, p + ".se_block.conv2", w);
  }
  applySpeakerConv1dWeights(*e.mfa->conv, "mfa.conv", w);
  applySpeakerConv1dWeights(*e.asp->tdnn, "asp.tdnn.conv", w);
  applySpeakerConv1dWeights(*e.asp->conv, "asp.conv", w);
  applySpeakerConv1dWeights(*e.fc, "fc", w);
}

// Takes a finished table when there is one, otherwise builds it from the running sums and counts.
// With neither form complete the codebook stays untouched, which the fill check then reports.
void TTSWeightLoader::loadQuantizerCodebook(VectorQuantizerCodebook& codebook, const std::string& prefix,
                                            const WeightMap& w) {
  const Array embed = weightOrNull(w, prefix + ".embed");
  if (!embed.isNull()) {
    codebook.embedding->weight = embed;
    return;
  }
  const Array usage = weightOrNull(w, prefix + ".cluster_usage"), sum = weightOrNull(w, prefix + ".embedding_sum");
  if (usage.isNull() || sum.isNull()) return;
  // Each row is its sum divided by its count: a sum of [6, 3] with usage 3 gives [2, 1]. The floor
  // avoids dividing by zero for unused rows, and expandDims makes the counts a column so that they
  // divide row by row. The division is done once here, unlike in the encoder, which keeps both
  // tensors and divides when encoding.
  codebook.embedding->weight = sum / tensor::expandDims(tensor::maximum(usage, Array(1e-7f)), 1);
}

void TTSWeightLoader::loadSnakeBetaWeights(SnakeBeta& snake, const std::string& prefix, const WeightMap& w) {
  setScale(snake.alpha, w, prefix + ".alpha");
  setScale(snake.beta, w, prefix + ".beta");
}

void TTSWeightLoader::loadConvNeXtBlockWeights(ConvNeXtBlock& block, const std::string& p, const WeightMap& w) {
  applyConv(*block.dwConv->conv, p + ".dwconv.conv", w);
  CommonWeightLoader::applyLayerNormWeights(*block.norm, p + ".norm", w);
  CommonWeightLoader::applyLinearWeights(*block.pwConv1, p + ".pwconv1", w);
  CommonWeightLoader::applyLinearWeights(*block.pwConv2, p + ".pwconv2", w);
  // The checkpoint's name for the layer scale is "gamma"; like the other scales it is stored flat
  // and reshaped.
  setScale(block.layerScale->scale, w, p + ".gamma");
}

void TTSWeightLoader::loadSpeechTokenizerDecoderWeights(SpeechTokenizerDecoder& decoder,
                                                        const std::filesystem::path& folder) {
  platform::logging::ProgressLog::loading("speech tokenizer decoder", folder);
  // No prefix is cut here, so the apply method looks up full names starting with "decoder.", and
  // the logged count covers every tensor in the folder.
  const WeightMap w = CommonWeightLoader::loadAllSafetensors(folder);
  requireFit(CheckpointLayout::decoder(decoder), w, folder);
  loadingLog().debug("Found " + std::to_string(w.size()) + " speech tokenizer weights total");
  const tensor::nn::FillCheck fill(decoder);
  applySpeechTokenizerDecoderWeights(decoder, w);
  requireFilled(fill, decoder, "speech tokenizer decoder");
  loadingLog().debug("Applied weights to Speech Tokenizer Decoder");
}

void TTSWeightLoader::applySpeechTokenizerDecoderWeights(SpeechTokenizerDecoder& d, const WeightMap& w) {
  auto& rvq = *d.splitRVQ;
  // The first group is loaded as a single stage, its quantizer 0, while the rest group is walked
  // by its own numQuantizers. Both write into the embedding weights that decoding looks codes up
  // in.
  loadQuantizerCodebook(*rvq.rvqFirst->quantizers[0], "decoder.quantizer.rvq_first.vq.layers.0._codebook", w);
  applyConv(*rvq.rvqFirst->outputProj, "decoder.quantizer.rvq_first.output_proj", w);
  for (int64_t i = 0; i < rvq.rvqRest->numQuantizers; ++i)
    loadQuantizerCodebook(*rvq.rvqRest->quantizers[size_t(i)],
                          "decoder.quantizer.rvq_rest.vq.layers." + std::to_string(i) + "._codebook", w);
  applyConv(*rvq.rvqRest->outputProj, "decoder.quantizer.rvq_rest.output_proj", w);
  applyConv(*d.preConv->conv, "decoder.pre_conv.conv", w);
  auto& tr = *d.transformer;
  // The codec's transformer goes through the plain linear helper, where the talker's layers use
  // the quantized one.
  CommonWeightLoader::applyLinearWeights(*tr.inputProj, "decoder.pre_transformer.input_proj", w);
  CommonWeightLoader::applyLinearWeights(*tr.outputProj, "decoder.pre_transformer.output_proj", w);
  for (size_t i = 0; i < tr.layers.size(); ++i) {
    auto& l = *tr.layers[i];
    const std::string p = "decoder.pre_transformer.layers." + std::to_string(i);
    CommonWeightLoader::applyLinearWeights(*l.selfAttn->qProj, p + ".self_attn.q_proj", w);
    CommonWeightLoader::applyLinearWeights(*l.selfAttn->kProj, p + ".self_attn.k_proj", w);
    CommonWeightLoader::applyLinearWeights(*l.selfAttn->vProj, p + ".self_attn.v_proj", w);
    CommonWeightLoader::applyLinearWeights(*l.selfAttn->oProj, p + ".self_attn.o_proj", w);
    CommonWeightLoader::applyRMSNormWeights(*l.norm1, p + ".input_layernorm", w);
    CommonWeightLoader::applyRMSNormWeights(*l.norm2, p + ".post_attention_layernorm", w);
    CommonWeightLoader::applyLinearWeights(*l.gateProj, p + ".mlp.gate_proj", w);
    CommonWeightLoader::applyLinearWeights(*l.upProj, p + ".mlp.up_proj", w);
    CommonWeightLoader::applyLinearWeights(*l.downProj, p + ".mlp.down_proj", w);
    setScale(l.attnLayerScale->scale, w, p + ".self_attn_layer_scale.scale");
    setScale(l.mlpLayerScale->scale, w, p + ".mlp_layer_scale.scale");
  }
  CommonWeightLoader::applyRMSNormWeights(*tr.norm, "decoder.pre_transformer.norm", w);
  // Transposed convolutions need a helper of their own, since PyTorch stores their weights with
  // the input channels first, not the output channels. Each of the two upsampling stages is
  // numbered with the convolution as ".0" and its ConvNeXt block as ".1".
  CommonWeightLoader::applyConvTransposed1dWeights(*d.preUpsample1->conv, "decoder.upsample.0.0.conv", w, true);
  loadConvNeXtBlockWeights(*d.preConvNeXt1, "decoder.upsample.0.1", w);
  CommonWeightLoader::applyConvTransposed1dWeights(*d.preUpsample2->conv, "decoder.upsample.1.0.conv", w, true);
  loadConvNeXtBlockWeights(*d.preConvNeXt2, "decoder.upsample.1.1", w);
  applyConv(*d.inputConv->conv, "decoder.decoder.0.conv", w);
  // Index 0 of "decoder.decoder" is the input convolution, so block b is stored under b + 1.
  // Inside a block, 0 is the activation and 1 the upsampling, so residual unit r is stored under r
  // + 2: b = 2 and r = 1 give "decoder.decoder.3.block.3".
  for (size_t b = 0; b < d.decoderBlocks.size(); ++b) {
    auto& block = *d.decoderBlocks[b];
    const std::string k = "decoder.decoder." + std::to_string(b + 1);
    loadSnakeBetaWeights(*block.snake, k + ".block.0", w);
    CommonWeightLoader::applyConvTransposed1dWeights(*block.upsample->conv, k + ".block.1.conv", w, true);
    for (size_t r = 0; r < block.residualUnits.size(); ++r) {
      auto& unit = *block.residualUnits[r];
      const std::string u = k + ".block." + std::to_string(r + 2);
      loadSnakeBetaWeights(*unit.snake1, u + ".act1", w);
      applyConv(*unit.conv1->conv, u + ".conv1.conv", w);
      loadSnakeBetaWeights(*unit.snake2, u + ".act2", w);
      applyConv(*unit.conv2->conv, u + ".conv2.conv", w);
    }
  }
  // The fixed numbers 5 and 6 follow from four decoder blocks at 1 to 4; with another number of
  // blocks these names would have to move too.
  loadSnakeBetaWeights(*d.finalSnake, "decoder.decoder.5", w);
  applyConv(*d.finalConv->conv, "decoder.decoder.6.conv", w);
}

void TTSWeightLoader::loadSpeechTokenizerEncoderWeights(SpeechTokenizerEncoder& encoder,
                                                        const std::filesystem::path& folder) {
  platform::logging::ProgressLog::loading("speech tokenizer encoder", folder);
  const WeightMap w = CommonWeightLoader::loadAllSafetensors(folder);
  // The fit is judged against the encoder's own layers, and before any of them is touched, so a
  // misfit leaves the encoder as it was.
  requireFit(CheckpointLayout::encoder(encoder), w, folder);
  loadingLog().debug("Found " + std::to_string(w.size()) + " speech tokenizer weights total (encoder load)");
  const tensor::nn::FillCheck fill(encoder);
  applySpeechTokenizerEncoderWeights(encoder, w);
  requireFilled(fill, encoder, "speech tokenizer encoder");
  loadingLog().debug("Applied weights to Mimi codec encoder");
}

void TTSWeightLoader::applySpeechTokenizerEncoderWeights(SpeechTokenizerEncoder& e, const WeightMap& w) {
  auto& seanet = *e.seanet;
  applyConv(*seanet.initConv->conv, "encoder.encoder.layers.0.conv", w);
  // The checkpoint numbers the convolutional stack in one flat list, three entries per stage: the
  // residual block is at 1, 4, 7, 10 and the downsampling at 3, 6, 9, 12. The bound of 4 belongs
  // with the fixed 14 of the final convolution below. Only the first residual block of a stage is
  // loaded, matching the default of one.
  for (size_t s = 0; s < seanet.layers.size() && s < 4; ++s) {
    const int R = int(1 + 3 * s), D = int(3 + 3 * s);
    auto& stage = *seanet.layers[s];
    applyConv(*stage.residuals[0]->convA->conv, "encoder.encoder.layers." + std::to_string(R) + ".block.1.conv", w);
    applyConv(*stage.residuals[0]->convB->conv, "encoder.encoder.layers." + std::to_string(R) + ".block.3.conv", w);
    applyConv(*stage.downsample->conv, "encoder.encoder.layers." + std::to_string(D) + ".conv", w);
  }
  applyConv(*seanet.finalConv->conv, "encoder.encoder.layers.14.conv", w);
  for (size_t i = 0; i < e.transformer->layers.size(); ++i) {
    auto& l = *e.transformer->layers[i];
    const std::string p = "encoder.encoder_transformer.layers." + std::to_string(i) + ".";
    CommonWeightLoader::applyLayerNormWeights(*l.inputLayernorm, p + "input_layernorm", w);
    CommonWeightLoader::applyLayerNormWeights(*l.postAttnLayernorm, p + "post_attention_layernorm", w);
    CommonWeightLoader::applyLinearWeights(*l.qProj, p + "self_attn.q_proj", w);
    CommonWeightLoader::applyLinearWeights(*l.kProj, p + "self_attn.k_proj", w);
    CommonWeightLoader::applyLinearWeights(*l.vProj, p + "self_attn.v_proj", w);
    CommonWeightLoader::applyLinearWeights(*l.oProj, p + "self_attn.o_proj", w);
    CommonWeightLoader::applyLinearWeights(*l.fc1, p + "mlp.fc1", w);
    CommonWeightLoader::applyLinearWeights(*l.fc2, p + "mlp.fc2", w);
    const Array s1 = weightOrNull(w, p + "self_attn_layer_scale.scale"),
                s2 = weightOrNull(w, p + "mlp_layer_scale.scale");
    // Assigned without setScale's reshape: this encoder keeps its scales as flat vectors of
    // c.dimension values, which broadcast over the last axis.
    if (!s1.isNull()) l.selfAttnScale = s1;
    if (!s2.isNull()) l.mlpScale = s2;
  }
  applyConv(*e.downsample->conv, "encoder.downsample.conv", w);
  // Stores sums and counts as they are; MimiEuclideanCodebook::embedding() divides them at each
  // encode call, so both have to come from the same checkpoint.
  auto codebook = [&](MimiEuclideanCodebook& cb, const std::string& p) {
    const Array sum = weightOrNull(w, p + ".embed_sum"), usage = weightOrNull(w, p + ".cluster_usage");
    if (!sum.isNull()) cb.embedSum = sum;
    if (!usage.isNull()) cb.clusterUsage = usage;
  };
  const std::string sem = "encoder.quantizer.semantic_residual_vector_quantizer";
  const std::string aco = "encoder.quantizer.acoustic_residual_vector_quantizer";
  applyConv(*e.quantizer->semanticRVQ->inputProj->conv, sem + ".input_proj", w);
  // The semantic group is loaded as one codebook, at index 0. The acoustic group below has its own
  // numbering from 0, so with the default 15 codebooks its names run from "layers.0" to
  // "layers.14".
  codebook(*e.quantizer->semanticRVQ->codebooks[0], sem + ".layers.0.codebook");
  applyConv(*e.quantizer->acousticRVQ->inputProj->conv, aco + ".input_proj", w);
  for (size_t j = 0; j < e.quantizer->acousticRVQ->codebooks.size(); ++j)
    codebook(*e.quantizer->acousticRVQ->codebooks[j], aco + ".layers." + std::to_string(j) + ".codebook");
}

}  // namespace qwen3tts
