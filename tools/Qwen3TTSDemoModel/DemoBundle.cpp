/*
 * Builds small Qwen3-TTS checkpoints from randomly drawn networks and writes them in two layouts,
 * the engine's bundle and the public download. Both writers share the same steps: one
 * configuration made from the options drives the networks and config.json alike, the parameters
 * are gathered under their checkpoint names, then cast, optionally packed and saved. Weights must
 * be shaped before they are gathered, and packed after the cast. Random draws come from scopes
 * keyed by the options' seed, so the order in which networks are constructed decides their
 * weights.
 */
#include "tools/Qwen3TTSDemoModel/DemoBundle.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "AudioCommon/Qwen3Tokenizer.h"
#include "AudioCommon/WAVWriter.h"
#include "MLXCommon/ModuleMemory.h"
#include "Qwen3TTS/CheckpointLayout.h"
#include "Qwen3TTS/CodecConfiguration.h"
#include "Tensor/IO.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "tests/Support/TinyCheckpoint.h"

namespace qwen3tts::demo {

namespace fs = std::filesystem;
using tensor::Array;
using Tensors = std::map<std::string, Array>;

namespace {

// Names the layers to quantize, without the ".weight" suffix that packLinearLayers appends. The
// names must match those CheckpointLayout gives, because a prefix with no tensor behind it is
// passed over silently and that layer would stay unpacked.
std::vector<std::string> linearPrefixes(const TalkerModel& talker, const CodePredictorModel& predictor) {
  std::vector<std::string> p{"talker.text_projection.linear_fc1", "talker.text_projection.linear_fc2",
                             "talker.codec_head"};
  auto layer = [&](const std::string& base) {
    for (const char* s : {".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj", ".self_attn.o_proj",
                          ".mlp.gate_proj", ".mlp.up_proj", ".mlp.down_proj"})
      p.push_back(base + s);
  };
  for (size_t i = 0; i < talker.layers.size(); ++i) layer("talker.model.layers." + std::to_string(i));
  for (size_t i = 0; i < predictor.layers.size(); ++i) layer("talker.code_predictor.model.layers." + std::to_string(i));
  for (size_t j = 0; j < predictor.lmHeads.size(); ++j)
    p.push_back("talker.code_predictor.lm_head." + std::to_string(j));
  // The projection is an optional part of the predictor, so its name is listed only when the
  // network has one.
  if (predictor.smallToMtpProjection) p.push_back("talker.code_predictor.small_to_mtp_projection");
  return p;
}

// Column 0 of the residual stream carries a large constant and only the end-of-speech logit reads
// it, so the end comes after a few frames whatever the random layers do.
void shapeForEarlyEnd(TalkerModel& talker) {
  const int64_t H = talker.config.hiddenSize;
  // A mask of H values, true at index 0 only. It broadcasts over the rows of the embedding table,
  // so one mask serves both the vectors and the matrix below.
  const Array firstColumn = tensor::equal(tensor::arange(H), Array(0));
  // The norm's scale becomes 1 for column 0 and 0 elsewhere, which wipes out what the random
  // layers left in the other columns before the head reads the stream.
  talker.norm->weight = tensor::astype(firstColumn, tensor::float32);
  talker.codecEmbedding->weight = tensor::where(firstColumn, Array(10.0f), talker.codecEmbedding->weight);
  talker.textProjection->fc2->bias = tensor::where(firstColumn, Array(10.0f), talker.textProjection->fc2->bias);
  const Array rows = tensor::reshape(tensor::arange(talker.config.codecVocabSize), {-1, 1});
  const Array cols = tensor::reshape(tensor::arange(H), {1, -1});
  // Rows of shape {V, 1} against columns of shape {1, H} broadcast to a V by H mask with one true
  // cell, at row 2150 and column 0. The codec vocabulary must be larger than 2150, or no cell
  // matches and the head would be all zeros.
  const Array eosCell = tensor::logicalAnd(tensor::equal(rows, Array(2150)), tensor::equal(cols, Array(0)));
  talker.codecHead->weight = tensor::astype(tensor::where(eosCell, Array(0.18f), Array(0.0f)), tensor::float32);
}

}  // namespace

// Works in place on the map. Each weight is cast to float32 into an array of its own before the
// call, so storePacked may replace the entry it came from.
void packLinearLayers(Tensors& tensors, const std::vector<std::string>& prefixes, int groupSize, int bits) {
  for (const auto& p : prefixes) {
    const auto it = tensors.find(p + ".weight");
    if (it == tensors.end()) continue;
    testsupport::storePacked(tensors, p + ".weight", tensor::astype(it->second, tensor::float32), groupSize, bits,
                             tensor::bfloat16);
  }
}

// Fields not set here, the number of quantizers among them, keep the configuration's defaults. Two
// heads of 8 make 16, not the hidden size of 24, so the head width cannot be derived from the
// hidden size.
SpeechTokenizerDecoderConfig smallDecoder() {
  SpeechTokenizerDecoderConfig c;
  c.latentDim = 16;
  c.decoderDim = 32;
  // The release happens to have the quantizer's width equal to the transformer's and the MLP at
  // twice it; widths that differ here keep each one read from its own key.
  c.hiddenSize = 24;
  c.intermediateSize = 40;
  c.numHeads = 2;
  c.numKVHeads = 2;
  c.headDim = 8;
  c.numLayers = 1;
  c.codebookDim = 8;
  c.quantizerDim = 16;
  c.rmsNormEps = 1e-5f;  // the release's
  return c;
}

MimiEncoderConfig smallEncoder() {
  MimiEncoderConfig c;
  c.nFilters = 4;
  c.dimension = 16;
  c.numLayers = 1;
  c.numHeads = 2;
  c.headDim = 8;
  c.intermediateSize = 32;
  c.codebookDim = 8;
  // Has to stay within the code predictor's vocabulary, 64 by default in the options: a larger
  // codebook could yield reference codes that the predictor has no entry for.
  c.codebookSize = 64;
  return c;
}

// Starts from the small preset and overrides all but a few sizes. The talker's hidden size is
// deliberately left at the preset's value, and the group size is touched only when the weights are
// quantized.
Qwen3TTSConfig demoConfig(const DemoBundleOptions& o) {
  Qwen3TTSConfig c = Qwen3TTSConfig::config(TTSModelSize::small, o.bits);
  c.talker.numLayers = o.talkerLayers;
  c.talker.numHeads = o.talkerHeads;
  c.talker.numKVHeads = o.talkerKVHeads;
  c.talker.headDim = o.talkerHeadDim;
  c.talker.intermediateSize = o.talkerIntermediate;
  c.talker.textHiddenSize = o.textHiddenSize;
  c.codePredictor.hiddenSize = o.predictorHidden;
  c.codePredictor.numLayers = o.predictorLayers;
  c.codePredictor.numHeads = o.predictorHeads;
  c.codePredictor.numKVHeads = o.predictorKVHeads;
  c.codePredictor.headDim = o.predictorHeadDim;
  c.codePredictor.intermediateSize = o.predictorIntermediate;
  c.codePredictor.vocabSize = o.predictorVocab;
  if (o.bits > 0) c.talker.groupSize = c.codePredictor.groupSize = o.groupSize;
  c.speechTokenizerDecoder = o.decoder;
  return c;
}

// Ids 0 to 255 are the single bytes; merged tokens follow in merge order, from "Ġt" at 256 to "He"
// at 263. Order matters: " the" first becomes "Ġt" and "he", and only then can the third merge
// join them into id 258.
void writeTokenizerFiles(const fs::path& folder) {
  nlohmann::json vocab = nlohmann::json::object();
  const auto& bytes = audio::byteToUnicode();
  for (int b = 0; b < 256; ++b) vocab[bytes[size_t(b)]] = b;
  const std::vector<std::pair<std::string, std::string>> merges = {{"Ġ", "t"}, {"h", "e"}, {"Ġt", "he"}, {"i", "n"},
                                                                   {"e", "r"}, {"Ġ", "a"}, {"o", "n"},   {"H", "e"}};
  int next = 256;
  std::ofstream m(folder / "merges.txt");
  m << "#version: 0.2\n";
  for (const auto& [l, r] : merges) {
    m << l << " " << r << "\n";
    // An id is used up only by a new string, so the ids stay consecutive even if two merges were
    // to produce the same token.
    if (!vocab.contains(l + r)) vocab[l + r] = next++;
  }
  std::ofstream(folder / "vocab.json") << vocab.dump();
}

namespace {

void writeJson(const fs::path& file, const nlohmann::json& j) { std::ofstream(file) << j.dump(2) << "\n"; }

// The model folder of the public download: config.json, the text tokenizer's files and one
// safetensors file with the talker, the code predictor and the speaker encoder.
void writeModelFolder(const fs::path& folder, const DemoBundleOptions& o) {
  fs::create_directories(folder);
  const Qwen3TTSConfig c = demoConfig(o);
  Qwen3TTSConfig plain = c;
  // The networks are built unquantized so that they hold plain weight matrices, which
  // packLinearLayers packs afterwards. config.json is still written from c, which keeps the
  // requested bits.
  plain.talker.bits = plain.codePredictor.bits = 0;
  tensor::random::KeyScope scope(o.seed);
  TalkerModel talker(plain.talker);
  CodePredictorModel predictor(plain.codePredictor);
  SpeakerEncoder speakerEncoder(plain.talker.hiddenSize);
  // Has to happen before the layout gathers the parameters below, since it assigns new arrays to
  // the layers.
  if (o.endSoon) shapeForEarlyEnd(talker);
  // bfloat16 like the released weights.
  Tensors tensors = CheckpointLayout::talker(talker, predictor);
  for (auto& [name, a] : CheckpointLayout::speakerEncoder(speakerEncoder)) tensors[name] = a;
  // Only float32 tensors are cast; other types pass through unchanged. Packing follows because it
  // replaces weights with packed data that must not go through this cast.
  for (auto& [name, a] : tensors)
    if (a.dtype() == tensor::float32) a = tensor::astype(a, tensor::bfloat16);
  if (o.bits > 0) packLinearLayers(tensors, linearPrefixes(talker, predictor), o.groupSize, o.bits);
  tensor::io::saveSafetensors((folder / "model.safetensors").string(), tensors);

  // The release names its size in tts_model_size; the size is read from the talker's width.
  nlohmann::json cfg = {{"tts_model_size", "0b6"},
                        {"tts_model_type", "base"},
                        {"talker_config",
                         {{"hidden_size", c.talker.hiddenSize},
                          {"num_hidden_layers", c.talker.numLayers},
                          {"num_attention_heads", c.talker.numHeads},
                          {"num_key_value_heads", c.talker.numKVHeads},
                          {"head_dim", c.talker.headDim},
                          {"intermediate_size", c.talker.intermediateSize},
                          {"text_hidden_size", c.talker.textHiddenSize},
                          {"code_predictor_config",
                           {{"hidden_size", c.codePredictor.hiddenSize},
                            {"num_hidden_layers", c.codePredictor.numLayers},
                            {"num_attention_heads", c.codePredictor.numHeads},
                            {"num_key_value_heads", c.codePredictor.numKVHeads},
                            {"head_dim", c.codePredictor.headDim},
                            {"intermediate_size", c.codePredictor.intermediateSize},
                            {"vocab_size", c.codePredictor.vocabSize}}}}}};
  // Packed copies made with the array framework's converters carry both blocks.
  if (o.bits > 0) {
    cfg["quantization"] = {{"group_size", o.groupSize}, {"bits", o.bits}, {"mode", "affine"}};
    cfg["quantization_config"] = cfg["quantization"];
  }
  writeJson(folder / "config.json", cfg);
  writeTokenizerFiles(folder);
  // These two ids lie far above the 264 entries of vocab.json, so they cannot collide with a byte
  // or merged token.
  writeJson(folder / "tokenizer_config.json",
            {{"added_tokens_decoder",
              {{"151644", {{"content", "<|im_start|>"}, {"special", true}}},
               {"151645", {{"content", "<|im_end|>"}, {"special", true}}}}}});
}

// The codec's weights: the decoder and the encoder at the options' widths, every codebook filled.
void writeCodecWeights(const fs::path& folder, const DemoBundleOptions& o) {
  fs::create_directories(folder);
  // A seed one higher than the model folder's gives the codec its own random draws.
  tensor::random::KeyScope scope(o.seed + 1);
  SpeechTokenizerDecoder decoder(o.decoder);
  // Freshly drawn layers give a nearly silent signal, which the engine would trim away: scale the
  // output convolution so that random codes come out at a speaking level.
  const Array codes = tensor::random::randint(0, 64, {1, o.decoder.numQuantizers, 8}, tensor::int32);
  // Root mean square of the signal decoded from one batch of 8 frames. A level of 0.004, for
  // example, scales the weight by 0.2 / 0.004 = 50; the floor of 1e-6 keeps a silent signal from
  // dividing by zero.
  const float level = std::sqrt(tensor::mean(tensor::square(decoder(codes))).item<float>());
  decoder.finalConv->conv->weight = decoder.finalConv->conv->weight * Array(0.2f / std::max(level, 1e-6f));
  Tensors codec = CheckpointLayout::decoder(decoder);
  SpeechTokenizerEncoder encoder(o.encoder);
  // Codebooks start empty; give them entries so that encoding picks varied codes.
  for (auto* rvq : {encoder.quantizer->semanticRVQ.get(), encoder.quantizer->acousticRVQ.get()})
    for (auto& cb : rvq->codebooks) {
      cb->embedSum = tensor::random::normal(cb->embedSum.shape());
      // With a usage of 1, dividing the sum by it leaves the randomly drawn entry as it is.
      cb->clusterUsage = tensor::ones(cb->clusterUsage.shape());
    }
  for (auto& [name, a] : CheckpointLayout::encoder(encoder)) codec[name] = a;
  tensor::io::saveSafetensors((folder / "model.safetensors").string(), codec);
}

// Writes a tone whose loudness swells three times a second, as mono 24 kHz samples: 1.0 second
// gives 24000. The envelope runs from 0.2 to 1.0, so peaks lie between 0.06 and 0.3 and never
// clip. The folder must already exist.
void writeVoice(const fs::path& folder, const std::string& name, double hz, double seconds, const std::string& text) {
  const int64_t n = int64_t(seconds * 24000);
  std::vector<float> voice(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i)
    voice[size_t(i)] = float(0.3 * std::sin(2 * M_PI * hz * double(i) / 24000.0) *
                             (0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * double(i) / 24000.0)));
  audio::WAVWriter::write(voice, 24000, (folder / (name + ".wav")).string());
  std::ofstream(folder / (name + ".txt")) << text << "\n";
}

}  // namespace

// The codec's weights come before its config.json because writeCodecWeights creates the folder,
// which opening an output stream would not do.
void writePublicCheckpoint(const fs::path& dir, const DemoBundleOptions& o) {
  writeModelFolder(dir, o);
  writeCodecWeights(dir / "speech_tokenizer", o);
  writeJson(dir / "speech_tokenizer" / "config.json", CodecConfiguration::publicConfig({o.decoder, o.encoder}));
}

void writeDemoBundle(const fs::path& dir, const DemoBundleOptions& o) {
  writeModelFolder(dir / "talker", o);
  writeCodecWeights(dir / "tokenizer", o);
  // Takes the same decoder and encoder options as the weights just written, so the recorded sizes
  // match the saved shapes.
  CodecConfiguration::writeRecord(dir / "tokenizer", {o.decoder, o.encoder});
  const fs::path voices = dir / "voices";
  fs::create_directories(voices);
  writeVoice(voices, "woman-1", 220.0, o.voiceSeconds, "Hello there.");
  writeVoice(voices, "man-1", 110.0, o.voiceSeconds, "Good morning to you.");
}

}  // namespace qwen3tts::demo
