/*
 * Builds a small random Whisper checkpoint in memory, writes it out as files and converts it into
 * a model folder. tinyCheckpoint draws the weights and composes the JSON texts, writeCheckpoint
 * stores them under the public file names, and writeConvertedModel runs both before handing the
 * result to the converter. The config, the tensor shapes and the tokenizer must agree with each
 * other and with the token constants in the header. setDecoderCacheLength works afterwards on a
 * folder that is already converted.
 */
#include "tests/WhisperASR/TinyWhisper.h"

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Tensor/IO.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "WhisperASR/Networks/WhisperNetworks.h"
#include "tools/WhisperConvert/Conversion/HfWhisper.h"

namespace fs = std::filesystem;

namespace testwhisper {

TinyCheckpoint tinyCheckpoint(uint64_t seed, float positionScale, const TinySizes& sizes) {
  TinyCheckpoint c;
  const int64_t d = sizes.width, ffn = sizes.ffn, mels = 80;
  // The random draws below start from this seed, so the same seed and sizes give the same weights.
  // Adding or reordering add() calls can change the tensors drawn after them.
  tensor::random::KeyScope scope(seed);
  // Values are drawn as normal noise times scale plus offset and then rounded to float16. The
  // rounded tensor is what gets stored, so readers of the map and of the written file start from
  // the same numbers.
  const auto add = [&](const std::string& name, const tensor::Shape& shape, float scale, float offset = 0) {
    tensor::Array a = tensor::random::normal(shape) * scale + offset;
    a = tensor::contiguous(tensor::astype(a, tensor::float16));
    a.eval();
    c.weights[name] = a;
  };
  const auto linear = [&](const std::string& p, int64_t out, int64_t in, bool bias = true) {
    // Dividing by the root of the input width keeps a sum over `in` terms at about the size of one
    // input: 0.125 for 64 inputs, about 0.088 for 128.
    add(p + ".weight", {out, in}, 1.0f / std::sqrt(static_cast<float>(in)));
    if (bias) add(p + ".bias", {out}, 0.1f);
  };
  const auto norm = [&](const std::string& p) {
    // The gains lie around 1 rather than 0, so normalised values keep their scale through the
    // layers.
    add(p + ".weight", {d}, 0.1f, 1.0f);
    add(p + ".bias", {d}, 0.1f);
  };
  const auto attention = [&](const std::string& p) {
    linear(p + ".q_proj", d, d);
    // Key projections have no bias tensor in the Whisper layout; the other three projections do.
    linear(p + ".k_proj", d, d, false);
    linear(p + ".v_proj", d, d);
    linear(p + ".out_proj", d, d);
  };
  add("model.encoder.conv1.weight", {d, mels, 3}, 0.1f);
  add("model.encoder.conv1.bias", {d}, 0.1f);
  add("model.encoder.conv2.weight", {d, d, 3}, 0.1f);
  add("model.encoder.conv2.bias", {d}, 0.1f);
  // 1500 positions are 3000 mel frames halved by the second convolution's stride of 2.
  add("model.encoder.embed_positions.weight", {1500, d}, 0.2f);
  for (int64_t l = 0; l < sizes.encoderLayers; ++l) {
    const std::string p = "model.encoder.layers." + std::to_string(l);
    attention(p + ".self_attn");
    norm(p + ".self_attn_layer_norm");
    linear(p + ".fc1", ffn, d);
    linear(p + ".fc2", d, ffn);
    norm(p + ".final_layer_norm");
  }
  norm("model.encoder.layer_norm");
  // This matrix also serves as the output projection, so no separate tensor is written for the
  // logits.
  add("model.decoder.embed_tokens.weight", {kVocab, d}, 0.5f);
  add("model.decoder.embed_positions.weight", {448, d}, positionScale);
  for (int64_t l = 0; l < sizes.decoderLayers; ++l) {
    const std::string p = "model.decoder.layers." + std::to_string(l);
    attention(p + ".self_attn");
    norm(p + ".self_attn_layer_norm");
    attention(p + ".encoder_attn");
    norm(p + ".encoder_attn_layer_norm");
    linear(p + ".fc1", ffn, d);
    linear(p + ".fc2", d, ffn);
    norm(p + ".final_layer_norm");
  }
  norm("model.decoder.layer_norm");

  // The four heads split the width evenly, 64 / 4 = 16 columns each, so another width in TinySizes
  // must be a multiple of 4.
  c.config = nlohmann::json({{"d_model", d},
                             {"encoder_layers", sizes.encoderLayers},
                             {"decoder_layers", sizes.decoderLayers},
                             {"encoder_attention_heads", 4},
                             {"decoder_attention_heads", 4},
                             {"encoder_ffn_dim", ffn},
                             {"decoder_ffn_dim", ffn},
                             {"num_mel_bins", mels},
                             {"vocab_size", kVocab},
                             {"max_source_positions", 1500},
                             {"max_target_positions", 448}})
                 .dump();
  c.generationConfig = nlohmann::json({{"decoder_start_token_id", kStart},
                                       {"eos_token_id", kEnd},
                                       {"no_timestamps_token_id", kNoTimestamps},
                                       {"begin_suppress_tokens", {0, kEnd}},
                                       {"suppress_tokens", {1, 2}},
                                       {"lang_to_id", {{"<|en|>", kEnglish}, {"<|de|>", kGerman}}},
                                       {"task_to_id", {{"translate", kTranslate}, {"transcribe", kTranscribe}}}})
                           .dump();
  nlohmann::json vocab = nlohmann::json::object();
  const char* letters = "abcdefghijklmnopqrstuvwxyz";
  // Even ids carry the byte-level BPE mark for a leading space, and ids from 26 on get an "e" to
  // stay distinct from the first round of letters. So 1 is "b", 27 is "be", and 0 and 26 are "a"
  // and "ae" with the mark.
  for (int64_t i = 0; i < 50; ++i)
    vocab[(i % 2 == 0 ? "\xC4\xA0" : "") + std::string(1, letters[i % 26]) + (i >= 26 ? "e" : "")] = i;
  nlohmann::json added = nlohmann::json::array();
  // The order is fixed by the header's constants: entry i gets id 50 + i, so "<|en|>" at index 2
  // becomes 52, which is kEnglish. The last entry takes 57, and kVocab is 58.
  const char* specials[] = {"<|endoftext|>", "<|startoftranscript|>", "<|en|>",           "<|de|>",
                            "<|translate|>", "<|transcribe|>",        "<|notimestamps|>", "<|nospeech|>"};
  for (int64_t i = 0; i < 8; ++i) added.push_back({{"id", 50 + i}, {"content", specials[i]}, {"special", true}});
  c.tokenizer = nlohmann::json({{"model", {{"type", "BPE"}, {"vocab", vocab}}}, {"added_tokens", added}}).dump();
  return c;
}

void writeCheckpoint(const fs::path& folder, const TinyCheckpoint& c) {
  fs::create_directories(folder);
  tensor::io::saveSafetensors((folder / "model.safetensors").string(), c.weights);
  std::ofstream(folder / "config.json") << c.config;
  std::ofstream(folder / "generation_config.json") << c.generationConfig;
  std::ofstream(folder / "tokenizer.json") << c.tokenizer;
  // An empty JSON object is enough, but the file must have content, since staging counts an empty
  // file as missing.
  std::ofstream(folder / "tokenizer_config.json") << "{}";
}

void writeConvertedModel(const fs::path& folder, uint64_t seed, float positionScale) {
  // The checkpoint goes beside the target, not inside it, so the model folder holds only what the
  // converter writes.
  const fs::path checkpoint = fs::path(folder.string() + ".checkpoint");
  writeCheckpoint(checkpoint, tinyCheckpoint(seed, positionScale));
  whisper::convert::convertFolder(checkpoint, folder);
  fs::remove_all(checkpoint);
}

void setDecoderCacheLength(const fs::path& folder, int64_t positions) {
  const fs::path file = folder / "TextDecoder.mlmodelc" / "model.json";
  // The temporary stream is closed at the end of this statement, before the same file is opened
  // for writing below.
  nlohmann::json j = nlohmann::json::parse(std::ifstream(file));
  j["network"]["cache_length"] = positions;
  // The declared inputs and outputs depend on the cache length, so they are derived again from the
  // changed network entry; changing the number alone would leave the old shapes in the
  // description.
  const nlohmann::json described = whisper::decoderDescription(whisper::WhisperSizes::fromJson(j["network"])).toJson();
  j["inputs"] = described["inputs"];
  j["outputs"] = described["outputs"];
  std::ofstream(file) << j.dump(2);
}

}  // namespace testwhisper
