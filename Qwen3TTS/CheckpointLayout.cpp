/*
 * Turns the built networks into a map from checkpoint tensor name to array, and compares such a
 * map with what a checkpoint holds. The four builders walk the modules' public members and hand
 * each parameter to small helpers that add the name suffix and undo the in-memory axis order, so
 * names and shapes come out as the file has them. problems() then walks the expected map against
 * the held shapes and types and collects one line per mismatch, which misfit() folds into a single
 * message. Nothing is kept between calls; the key strings are the contract, so changing one
 * changes what is written and what is accepted.
 */
#include "Qwen3TTS/CheckpointLayout.h"

#include "Tensor/Ops.h"

namespace qwen3tts {

using tensor::Array;
using Tensors = CheckpointLayout::Tensors;

namespace {

// A null array leaves no key at all, so a layer without a bias adds just its weight and problems()
// does not later ask for a bias. Putting the same key twice keeps the later array.
void put(Tensors& t, const std::string& key, const Array& a) {
  if (!a.isNull()) t[key] = a;
}

void linear(Tensors& t, const std::string& p, const tensor::nn::Linear& l) {
  put(t, p + ".weight", l.weight);
  put(t, p + ".bias", l.bias);
}

// Convolution weights go back to the checkpoint's [out, in, kernel].
void conv(Tensors& t, const std::string& p, const tensor::nn::Conv1d& c) {
  // The axis list names the source axis for each result axis: a weight held as [512, 7, 1024]
  // (out, kernel, in) becomes [512, 1024, 7].
  put(t, p + ".weight", tensor::transpose(c.weight, {0, 2, 1}));
  put(t, p + ".bias", c.bias);
}

// Transposed convolutions store [in, out, kernel].
void convTransposed(Tensors& t, const std::string& p, const tensor::nn::ConvTranspose1d& c) {
  // In memory the order is [out, kernel, in] here too, but axis 2 moves to the front: [256, 16,
  // 512] becomes [512, 256, 16].
  put(t, p + ".weight", tensor::transpose(c.weight, {2, 0, 1}));
  put(t, p + ".bias", c.bias);
}

// Flattens broadcast axes away, so a scale held as [1, 1, 512] is named with shape [512]. A
// one-dimensional array keeps its shape.
void vector(Tensors& t, const std::string& key, const Array& a) { put(t, key, tensor::reshape(a, {-1})); }

// Limits how many problems misfit() spells out, since a wrong configuration can make nearly all
// tensors mismatch at once.
constexpr size_t kProblemsShown = 8;

// Gives "[512, 1024, 7]"; the separator goes before each number but the first, and a shape without
// axes gives "[]".
std::string shapeText(const tensor::Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// A decoder codebook may come as its table (".embed") in place of summed entries and usage
// counts; the loader takes either.
std::optional<std::string> tableOf(const std::string& name) {
  // Both suffixes lead to the same table: "x._codebook.embedding_sum" and
  // "x._codebook.cluster_usage" give "x._codebook.embed". The length test demands a non-empty
  // prefix.
  for (const std::string suffix : {"._codebook.embedding_sum", "._codebook.cluster_usage"})
    if (name.size() > suffix.size() && name.ends_with(suffix))
      return name.substr(0, name.size() - suffix.size()) + "._codebook.embed";
  // The encoder's codebooks end here, because their names use ".codebook." without the underscore;
  // for them both tensors must be present.
  return std::nullopt;
}

// Shared by the talker and the code predictor, whose layers have the same type and differ in the
// prefix `p`. The q and k norms and the two layer norms contribute a weight and no bias.
void decoderLayer(Tensors& t, const std::string& p, const TalkerDecoderLayer& l) {
  linear(t, p + ".self_attn.q_proj", *l.selfAttn->qProj);
  linear(t, p + ".self_attn.k_proj", *l.selfAttn->kProj);
  linear(t, p + ".self_attn.v_proj", *l.selfAttn->vProj);
  linear(t, p + ".self_attn.o_proj", *l.selfAttn->oProj);
  put(t, p + ".self_attn.q_norm.weight", l.selfAttn->qNorm->weight);
  put(t, p + ".self_attn.k_norm.weight", l.selfAttn->kNorm->weight);
  put(t, p + ".input_layernorm.weight", l.inputLayerNorm->weight);
  put(t, p + ".post_attention_layernorm.weight", l.postAttentionLayerNorm->weight);
  linear(t, p + ".mlp.gate_proj", *l.mlp->gateProj);
  linear(t, p + ".mlp.up_proj", *l.mlp->upProj);
  linear(t, p + ".mlp.down_proj", *l.mlp->downProj);
}

}  // namespace

// Both models go into one map because the predictor's tensors sit under the talker's own prefix in
// the checkpoint.
Tensors CheckpointLayout::talker(const TalkerModel& t, const CodePredictorModel& p) {
  Tensors out;
  put(out, "talker.model.codec_embedding.weight", t.codecEmbedding->weight);
  put(out, "talker.model.text_embedding.weight", t.textEmbedding->weight);
  linear(out, "talker.text_projection.linear_fc1", *t.textProjection->fc1);
  linear(out, "talker.text_projection.linear_fc2", *t.textProjection->fc2);
  linear(out, "talker.codec_head", *t.codecHead);
  put(out, "talker.model.norm.weight", t.norm->weight);
  for (size_t i = 0; i < t.layers.size(); ++i)
    decoderLayer(out, "talker.model.layers." + std::to_string(i), *t.layers[i]);
  const std::string cp = "talker.code_predictor.";
  // Table j and head j are numbered from 0 although they belong to the codebooks after codebook 0,
  // so index 0 is codebook 1.
  for (size_t j = 0; j < p.codecEmbeddings.size(); ++j)
    put(out, cp + "model.codec_embedding." + std::to_string(j) + ".weight", p.codecEmbeddings[j]->weight);
  for (size_t i = 0; i < p.layers.size(); ++i)
    decoderLayer(out, cp + "model.layers." + std::to_string(i), *p.layers[i]);
  put(out, cp + "model.norm.weight", p.norm->weight);
  for (size_t j = 0; j < p.lmHeads.size(); ++j) linear(out, cp + "lm_head." + std::to_string(j), *p.lmHeads[j]);
  // The projection is null when the two widths agree; then neither of its keys is expected.
  if (p.smallToMtpProjection) linear(out, cp + "small_to_mtp_projection", *p.smallToMtpProjection);
  return out;
}

// Names follow the checkpoint's block list, where entry 0 is the plain convolution and entries 1
// to 3 are the ECAPA blocks.
Tensors CheckpointLayout::speakerEncoder(const SpeakerEncoder& e) {
  Tensors out;
  const std::string s = "speaker_encoder.";
  conv(out, s + "blocks.0.conv", *e.initialConv);
  const ECAPABlock* blocks[] = {e.block1.get(), e.block2.get(), e.block3.get()};
  // k is the number in the name and k - 1 the position in the array, so block1 is written as
  // "blocks.1".
  for (int k = 1; k <= 3; ++k) {
    const std::string p = s + "blocks." + std::to_string(k);
    conv(out, p + ".tdnn1.conv", *blocks[k - 1]->tdnn1);
    conv(out, p + ".tdnn2.conv", *blocks[k - 1]->tdnn2);
    for (size_t i = 0; i < blocks[k - 1]->res2netBlock->blocks.size(); ++i)
      conv(out, p + ".res2net_block.blocks." + std::to_string(i) + ".conv", *blocks[k - 1]->res2netBlock->blocks[i]);
    conv(out, p + ".se_block.conv1", *blocks[k - 1]->seBlock->conv1);
    conv(out, p + ".se_block.conv2", *blocks[k - 1]->seBlock->conv2);
  }
  conv(out, s + "mfa.conv", *e.mfa->conv);
  conv(out, s + "asp.tdnn.conv", *e.asp->tdnn);
  conv(out, s + "asp.conv", *e.asp->conv);
  conv(out, s + "fc", *e.fc);
  return out;
}

// The networks' members have names of their own, while the checkpoint numbers its stages; the
// fixed indices below tie the two together and have to move together with the network's structure.
Tensors CheckpointLayout::decoder(const SpeechTokenizerDecoder& d) {
  Tensors out;
  auto codebook = [&](const std::string& p, const VectorQuantizerCodebook& cb) {
    // The usage-count form: sums with a usage of one give back the table.
    const Array w = cb.embedding->weight;
    put(out, p + ".embedding_sum", w);
    // One count per table row: a table of [2048, 256] comes with 2048 ones, so dividing sums by
    // counts changes nothing.
    put(out, p + ".cluster_usage", tensor::ones({w.shape(0)}));
  };
  // The first stack contributes its single layer 0; the other stack below starts again at layer 0
  // under its own prefix.
  codebook("decoder.quantizer.rvq_first.vq.layers.0._codebook", *d.splitRVQ->rvqFirst->quantizers[0]);
  conv(out, "decoder.quantizer.rvq_first.output_proj", *d.splitRVQ->rvqFirst->outputProj);
  for (size_t i = 0; i < d.splitRVQ->rvqRest->quantizers.size(); ++i)
    codebook("decoder.quantizer.rvq_rest.vq.layers." + std::to_string(i) + "._codebook",
             *d.splitRVQ->rvqRest->quantizers[i]);
  conv(out, "decoder.quantizer.rvq_rest.output_proj", *d.splitRVQ->rvqRest->outputProj);
  conv(out, "decoder.pre_conv.conv", *d.preConv->conv);
  linear(out, "decoder.pre_transformer.input_proj", *d.transformer->inputProj);
  linear(out, "decoder.pre_transformer.output_proj", *d.transformer->outputProj);
  for (size_t i = 0; i < d.transformer->layers.size(); ++i) {
    const auto& l = *d.transformer->layers[i];
    const std::string p = "decoder.pre_transformer.layers." + std::to_string(i);
    linear(out, p + ".self_attn.q_proj", *l.selfAttn->qProj);
    linear(out, p + ".self_attn.k_proj", *l.selfAttn->kProj);
    linear(out, p + ".self_attn.v_proj", *l.selfAttn->vProj);
    linear(out, p + ".self_attn.o_proj", *l.selfAttn->oProj);
    put(out, p + ".input_layernorm.weight", l.norm1->weight);
    put(out, p + ".post_attention_layernorm.weight", l.norm2->weight);
    linear(out, p + ".mlp.gate_proj", *l.gateProj);
    linear(out, p + ".mlp.up_proj", *l.upProj);
    linear(out, p + ".mlp.down_proj", *l.downProj);
    // The scales are flattened, as the checkpoint has them as plain vectors.
    vector(out, p + ".self_attn_layer_scale.scale", l.attnLayerScale->scale);
    vector(out, p + ".mlp_layer_scale.scale", l.mlpLayerScale->scale);
  }
  put(out, "decoder.pre_transformer.norm.weight", d.transformer->norm->weight);
  auto convNeXt = [&](const std::string& p, const ConvNeXtBlock& b) {
    conv(out, p + ".dwconv.conv", *b.dwConv->conv);
    put(out, p + ".norm.weight", b.norm->weight);
    put(out, p + ".norm.bias", b.norm->bias);
    linear(out, p + ".pwconv1", *b.pwConv1);
    linear(out, p + ".pwconv2", *b.pwConv2);
    vector(out, p + ".gamma", b.layerScale->scale);
  };
  auto snake = [&](const std::string& p, const SnakeBeta& s) {
    vector(out, p + ".alpha", s.alpha);
    vector(out, p + ".beta", s.beta);
  };
  // Each upsampling stage is a pair: index 0 is the transposed convolution and index 1 the
  // ConvNeXt block that follows it.
  convTransposed(out, "decoder.upsample.0.0.conv", *d.preUpsample1->conv);
  convNeXt("decoder.upsample.0.1", *d.preConvNeXt1);
  convTransposed(out, "decoder.upsample.1.0.conv", *d.preUpsample2->conv);
  convNeXt("decoder.upsample.1.1", *d.preConvNeXt2);
  conv(out, "decoder.decoder.0.conv", *d.inputConv->conv);
  // Number 0 is the input convolution, so block b is named b + 1. Four blocks take 1 to 4, which
  // is why the final snake and convolution can be fixed at 5 and 6; a fifth block would run into
  // those names.
  for (size_t b = 0; b < d.decoderBlocks.size(); ++b) {
    const auto& block = *d.decoderBlocks[b];
    const std::string k = "decoder.decoder." + std::to_string(b + 1);
    snake(k + ".block.0", *block.snake);
    convTransposed(out, k + ".block.1.conv", *block.upsample->conv);
    for (size_t r = 0; r < block.residualUnits.size(); ++r) {
      // Inside a block, 0 is the snake and 1 the upsampling, so residual unit r is named r + 2.
      const std::string u = k + ".block." + std::to_string(r + 2);
      snake(u + ".act1", *block.residualUnits[r]->snake1);
      conv(out, u + ".conv1.conv", *block.residualUnits[r]->conv1->conv);
      snake(u + ".act2", *block.residualUnits[r]->snake2);
      conv(out, u + ".conv2.conv", *block.residualUnits[r]->conv2->conv);
    }
  }
  snake("decoder.decoder.5", *d.finalSnake);
  conv(out, "decoder.decoder.6.conv", *d.finalConv->conv);
  return out;
}

// Unlike the decoder's codebooks, these keep their own sums and usage counts, which are written as
// they are.
Tensors CheckpointLayout::encoder(const SpeechTokenizerEncoder& e) {
  Tensors out;
  conv(out, "encoder.encoder.layers.0.conv", *e.seanet->initConv->conv);
  // A stage spans three numbers, of which the middle one holds no tensors: stage 0 has its
  // residual block at 1 and its downsampling at 3, stage 3 has them at 10 and 12. With four stages
  // the final convolution then falls at 14. Just the first residual block of a stage is named, in
  // step with the configuration check that allows one.
  for (size_t s = 0; s < e.seanet->layers.size(); ++s) {
    const auto& stage = *e.seanet->layers[s];
    conv(out, "encoder.encoder.layers." + std::to_string(1 + 3 * s) + ".block.1.conv",
         *stage.residuals[0]->convA->conv);
    conv(out, "encoder.encoder.layers." + std::to_string(1 + 3 * s) + ".block.3.conv",
         *stage.residuals[0]->convB->conv);
    conv(out, "encoder.encoder.layers." + std::to_string(3 + 3 * s) + ".conv", *stage.downsample->conv);
  }
  conv(out, "encoder.encoder.layers.14.conv", *e.seanet->finalConv->conv);
  for (size_t i = 0; i < e.transformer->layers.size(); ++i) {
    const auto& l = *e.transformer->layers[i];
    const std::string p = "encoder.encoder_transformer.layers." + std::to_string(i) + ".";
    put(out, p + "input_layernorm.weight", l.inputLayernorm->weight);
    put(out, p + "input_layernorm.bias", l.inputLayernorm->bias);
    put(out, p + "post_attention_layernorm.weight", l.postAttnLayernorm->weight);
    put(out, p + "post_attention_layernorm.bias", l.postAttnLayernorm->bias);
    linear(out, p + "self_attn.q_proj", *l.qProj);
    linear(out, p + "self_attn.k_proj", *l.kProj);
    linear(out, p + "self_attn.v_proj", *l.vProj);
    linear(out, p + "self_attn.o_proj", *l.oProj);
    linear(out, p + "mlp.fc1", *l.fc1);
    linear(out, p + "mlp.fc2", *l.fc2);
    // These scales go in without flattening, unlike the decoder's, so the member's own shape is
    // the one expected.
    put(out, p + "self_attn_layer_scale.scale", l.selfAttnScale);
    put(out, p + "mlp_layer_scale.scale", l.mlpScale);
  }
  conv(out, "encoder.downsample.conv", *e.downsample->conv);
  const std::string sem = "encoder.quantizer.semantic_residual_vector_quantizer";
  const std::string aco = "encoder.quantizer.acoustic_residual_vector_quantizer";
  conv(out, sem + ".input_proj", *e.quantizer->semanticRVQ->inputProj->conv);
  put(out, sem + ".layers.0.codebook.embed_sum", e.quantizer->semanticRVQ->codebooks[0]->embedSum);
  put(out, sem + ".layers.0.codebook.cluster_usage", e.quantizer->semanticRVQ->codebooks[0]->clusterUsage);
  conv(out, aco + ".input_proj", *e.quantizer->acousticRVQ->inputProj->conv);
  // The acoustic layers count from 0 again; the prefix tells them apart from the semantic layer 0.
  for (size_t j = 0; j < e.quantizer->acousticRVQ->codebooks.size(); ++j) {
    put(out, aco + ".layers." + std::to_string(j) + ".codebook.embed_sum",
        e.quantizer->acousticRVQ->codebooks[j]->embedSum);
    put(out, aco + ".layers." + std::to_string(j) + ".codebook.cluster_usage",
        e.quantizer->acousticRVQ->codebooks[j]->clusterUsage);
  }
  return out;
}

// Walks the expected names in map order, so the same mismatch gives the same list each time.
// Tensors that are held but not expected raise no problem; a caller finds them by comparing `held`
// with `used`.
std::vector<std::string> CheckpointLayout::problems(const Tensors& expected, const Contents& held,
                                                    std::set<std::string>* used, const AlsoFits& alsoFits,
                                                    bool withMissing) {
  std::vector<std::string> out;
  for (const auto& [name, array] : expected) {
    // These three describe the tensor to compare with; they are replaced below when a codebook
    // table stands in for the expected name.
    std::string present = name;
    tensor::Shape shape = array.shape();
    bool floating = tensor::isFloating(array.dtype());
    if (!held.count(name)) {
      const auto table = tableOf(name);
      if (!table || !held.count(*table)) {
        if (withMissing) out.push_back("missing " + name);
        continue;
      }
      present = *table;
      // Cutting the six characters of ".embed" leaves the codebook's prefix. The shape is taken
      // from the sums even when `name` is the usage counts, because [2048] would not match a table
      // of [2048, 256]. `at` throws if the expected map has counts without sums, so the two must
      // be put together.
      const Array& sums = expected.at(table->substr(0, table->size() - 6) + ".embedding_sum");
      shape = sums.shape();
      floating = true;
    }
    // Recorded before the comparison, so a tensor that does not fit still counts as used; a
    // missing one does not.
    if (used) used->insert(present);
    const Held& h = held.at(present);
    // An empty alsoFits counts as a refusal. The shape is judged first, so a tensor wrong in both
    // shape and type gives one line, about its shape.
    if (h.shape != shape && !(alsoFits && alsoFits(present, h.shape, shape)))
      out.push_back(present + " is " + shapeText(h.shape) + ", expected " + shapeText(shape));
    else if (floating && !tensor::isFloating(h.dtype))
      out.push_back(present + " is not a floating-point tensor");
  }
  return out;
}

// No problems means no text, so the result doubles as the test for a fit.
std::optional<std::string> CheckpointLayout::misfit(const std::vector<std::string>& problems, const std::string& what) {
  if (problems.empty()) return std::nullopt;
  std::string text = "the " + what + " does not match its configuration: ";
  // Ten problems give the first eight joined by "; ", followed by "; and 2 more"; exactly eight
  // get no such ending.
  for (size_t i = 0; i < problems.size() && i < kProblemsShown; ++i) text += (i ? "; " : "") + problems[i];
  if (problems.size() > kProblemsShown) text += "; and " + std::to_string(problems.size() - kProblemsShown) + " more";
  return text;
}

}  // namespace qwen3tts
