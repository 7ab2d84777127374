// Configuration records, local bundle checks, config.json resolution, the speaker table, loading a
// bundle written in the public layout, and the checkpoint key maps.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "MLXCommon/CommonWeightLoader.h"
#include "MLXCommon/ModuleMemory.h"
#include "MLXCommon/WeightLoadingError.h"
#include "Qwen3TTS/CheckpointLayout.h"
#include "Qwen3TTS/CodecConfiguration.h"
#include "Qwen3TTS/CodecTokens.h"
#include "Qwen3TTS/LocalBundle.h"
#include "Qwen3TTS/Qwen3TTSLoadingError.h"
#include "Qwen3TTS/Qwen3TTSModel.h"
#include "Qwen3TTS/TTSWeightLoader.h"
#include "Tensor/IO.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "tests/Support/TinyQwen3TTS.h"

namespace qwen3tts {
namespace {

using tensor::Array;
namespace fs = std::filesystem;
using Kind = TTSError::Kind;

// The largest absolute difference between two arrays, where 0 means equal in every element. Both
// are cast to float32 first, so a half-precision tensor can be compared with a full one.
float maxDiff(const Array& a, const Array& b) {
  return tensor::max(tensor::abs(tensor::astype(a, tensor::float32) - tensor::astype(b, tensor::float32)))
      .item<float>();
}

// Checks the presets and the small parsers that read sizes, bits, variants and languages out of
// names.
TEST(Configuration, PresetsLanguagesAndRepositoryIds) {
  EXPECT_EQ(Qwen3TTSConfig::config(TTSModelSize::small, 8), Qwen3TTSConfig::base06B());
  // One bits argument has to reach both networks, the talker and the code predictor. The large
  // size also needs a projection in the code predictor, which the default one does without.
  const auto large4 = Qwen3TTSConfig::config(TTSModelSize::large, 4);
  EXPECT_TRUE(large4.codePredictor.needsProjection());
  EXPECT_EQ(large4.talker.bits, 4);
  EXPECT_EQ(large4.codePredictor.bits, 4);
  EXPECT_EQ(large4.talker.intermediateSize, 6144);
  EXPECT_TRUE(CodePredictorConfig::large().needsProjection());
  EXPECT_FALSE(CodePredictorConfig().needsProjection());
  EXPECT_EQ(TalkerConfig::large(), TalkerConfig::largeBf16());

  // A name as a caller might give it, with the id it stands for or no value if it is unknown.
  struct Lang {
    const char* name;
    std::optional<int32_t> id;
  };
  // Case does not matter, but spelling does: " en" is not trimmed and "beijing dialect" has a
  // blank where "Sichuan_Dialect" has its underscore, so both stay unknown.
  for (const Lang l :
       {Lang{"EN", 2050}, Lang{"English", 2050}, Lang{" en", std::nullopt}, Lang{"beijing dialect", std::nullopt},
        Lang{"", std::nullopt}, Lang{"Sichuan_Dialect", 2062}, Lang{"pt", 2071}, Lang{"japanese", 2058}})
    EXPECT_EQ(CodecTokens::languageId(l.name), l.id) << l.name;

  // The large size is found by "1.7B" in either case, as one piece. With a blank or a hyphen
  // inside, the name falls back to small.
  EXPECT_EQ(TTSModelSizes::detect("org/X-1.7B-y"), TTSModelSize::large);
  EXPECT_EQ(TTSModelSizes::detect("org/x-1.7b"), TTSModelSize::large);
  EXPECT_EQ(TTSModelSizes::detect("org/x-1.7 B"), TTSModelSize::small);
  EXPECT_EQ(TTSModelSizes::detect("org/x-1.7-B"), TTSModelSize::small);
  // Both "8BIT" and "8-bit" are read as 8, and "FP32" gives 0. A name that says nothing gives 4,
  // not 0.
  EXPECT_EQ(TTSModelSizes::detectBits("a-8BIT"), 8);
  EXPECT_EQ(TTSModelSizes::detectBits("a-8-bit-bf16"), 8);
  EXPECT_EQ(TTSModelSizes::detectBits("a-FP32"), 0);
  EXPECT_EQ(TTSModelSizes::detectBits("a-4bit"), 4);
  EXPECT_EQ(TTSModelSizes::detectBits(""), 4);
  EXPECT_EQ(TTSModelVariants::fromRawValue(TTSModelVariants::rawValue(TTSModelVariant::base)), TTSModelVariant::base);
  // A raw value is matched exactly: with its first letter replaced it belongs to no variant.
  std::string upper = TTSModelVariants::rawValue(TTSModelVariant::base);
  upper[0] = 'O';
  EXPECT_EQ(TTSModelVariants::fromRawValue(upper), std::nullopt);

  SpeakerConfig speakers{{{"b", 1}, {"a", 2}, {"C", 3}}, {}, {}};
  // The names are sorted by character code, which puts the capital "C" before "a" and "b".
  EXPECT_EQ(speakers.availableSpeakers(), (std::vector<std::string>{"C", "a", "b"}));
  EXPECT_EQ(StreamingConfig::lowLatency(), (StreamingConfig{1, 15, 10}));
}

// The JSON form reads back to an equal configuration. It has no defaults, so a missing key is an
// error and not a silent fallback.
TEST(Configuration, JsonFormNeedsEveryKey) {
  nlohmann::json j = Qwen3TTSConfig::base06B();
  EXPECT_EQ(j.get<Qwen3TTSConfig>(), Qwen3TTSConfig::base06B());
  EXPECT_TRUE(j["speechTokenizerDecoder"].contains("upsampleRates"));
  nlohmann::json talker = TalkerConfig();
  talker.erase("mropeSections");
  EXPECT_THROW(talker.get<TalkerConfig>(), nlohmann::json::exception);
}

// Writes the text as config.json into a fresh folder and returns the path of the file. The stream
// is a temporary, so the file is flushed and closed before the path is handed out.
fs::path writeConfig(const std::string& json) {
  const fs::path dir = tiny::freshFolder("config");
  std::ofstream(dir / "config.json") << json;
  return dir / "config.json";
}

// Each rule is checked by the exact reason it gives, because the reason names the key that a user
// has to correct.
TEST(LocalConfiguration, ResolvesSizesBitsAndSectionsWithPreciseReasons) {
  struct Case {
    std::string json;
    std::string reason;  // empty: resolves
  };
  // In the raw strings \n is a JSON escape, so the first row has a line break inside the value and
  // shows that blanks around the size are trimmed. The number without its "B" is refused.
  const std::vector<Case> cases = {
      {R"({"model_size":" 1.7B\n"})", ""},
      {R"({"model_size":"1.7"})", "unsupported model_size: 1.7"},
      {R"({"model_size":"0.6b","talker_config":{"hidden_size":2048}})",
       "model_size conflicts with talker_config.hidden_size"},
      {R"({"model_size":"0.6b","talker_config":{"hidden_size":1024}})", ""},
      {R"({"talker_config":{"hidden_size":0}})", "unsupported talker_config.hidden_size: 0"},
      {R"({"model_size":"0.6b","talker_config":{"head_dim":0}})", "talker_config.head_dim must be positive"},
      {R"({})", "model_size or talker_config.hidden_size is required"},
      {R"({"model_size":"0.6b","quantization_config":{"bits":6}})", "quantization_config.bits must be 4 or 8"},
      {R"({"model_size":"0.6b","quantization_config":{"bits":8,"group_size":0}})",
       "quantization_config.group_size must be positive"},
      {R"({"model_size":"0.6b","talker_config":{"rope_scaling":{"mrope_section":[]}}})",
       "talker_config.rope_scaling.mrope_section must contain positive values"},
      {R"({"model_size":"0.6b","talker_config":{"rope_scaling":{"mrope_section":[8,0]}}})",
       "talker_config.rope_scaling.mrope_section must contain positive values"},
      {R"({"model_size":"0.6b","talker_config":{"code_predictor_config":{"num_code_groups":0}}})",
       "talker_config.code_predictor_config.num_code_groups must be positive"},
      // Sizes the networks are built from are bounded before anything is allocated.
      {R"({"model_size":"0.6b","talker_config":{"num_hidden_layers":1000000000}})",
       "configuration key \"talker_config.num_hidden_layers\" is 1000000000; it must be from 1 to 1024"},
      {R"({"model_size":"0.6b","talker_config":{"code_predictor_config":{"num_hidden_layers":1025}}})",
       "configuration key \"talker_config.code_predictor_config.num_hidden_layers\" is 1025; it must be from 1 to "
       "1024"},
      {R"({"model_size":"0.6b","talker_config":{"intermediate_size":1000000000}})",
       "configuration key \"talker_config.intermediate_size\" is 1000000000; it must be from 1 to 262144"},
      {R"({"model_size":"0.6b","talker_config":{"rope_scaling":{"mrope_section":[8,1000000000]}}})",
       "configuration key \"talker_config.rope_scaling.mrope_section[1]\" is 1000000000; it must be from 1 to 262144"},
  };
  for (const auto& c : cases) {
    const fs::path file = writeConfig(c.json);
    // A row without a reason has to resolve, and the error checks below do not apply to it.
    if (c.reason.empty()) {
      EXPECT_NO_THROW(LocalBundle::resolveLocalConfiguration(file, std::nullopt)) << c.json;
      continue;
    }
    try {
      LocalBundle::resolveLocalConfiguration(file, std::nullopt);
      // Reached only if nothing was thrown. Without it a configuration accepted by mistake would
      // pass.
      ADD_FAILURE() << c.json;
    } catch (const TTSError& e) {
      EXPECT_EQ(e.kind(), Kind::invalidConfiguration);
      EXPECT_EQ(e.reason(), c.reason) << c.json;
      // The full message is put together from a fixed opening, the path of the file and the
      // reason.
      EXPECT_EQ(std::string(e.what()), "Invalid Qwen3-TTS configuration at " + file.string() + ": " + c.reason);
    }
  }
  // Wrong types fail the decode before any rule.
  for (const char* json : {R"({"model_size":"0.6b","quantization_config":{"bits":"8"}})",
                           R"({"model_size":"0.6b","talker_config":{"rope_scaling":{"mrope_section":4}}})",
                           R"({"model_size":"0.6b","quantization_config":{"group_size":32}})", "not json"}) {
    // The third text has no wrong type: its quantization section lacks "bits", which counts as a
    // failed decode too.
    try {
      LocalBundle::resolveLocalConfiguration(writeConfig(json), std::nullopt);
      ADD_FAILURE() << json;
    } catch (const TTSError& e) {
      // Only the start is compared, since the rest comes from the decoder and differs from row to
      // row.
      EXPECT_EQ(e.reason().rfind("could not decode config.json: ", 0), 0u) << json << ": " << e.reason();
    }
  }
}

TEST(LocalConfiguration, OverridesDefaultsFieldByField) {
  const auto large = LocalBundle::resolveLocalConfiguration(writeConfig(R"({"model_size":" 1.7B\n"})"), std::nullopt);
  // A file without a quantization section means unquantized weights, written as 0 bits.
  EXPECT_EQ(large, Qwen3TTSConfig::config(TTSModelSize::large, 0));
  // This file sets a few fields in several sections, so that the checks can tell values taken from
  // the file from those left at their defaults.
  const auto quantized = LocalBundle::resolveLocalConfiguration(
      writeConfig(R"({"model_size":"0.6b","quantization_config":{"bits":4,"group_size":32},
                     "code_predictor_config":{"num_hidden_layers":9},
                     "talker_config":{"num_hidden_layers":3,"rms_norm_eps":0.5,"rope_scaling":{"type":"x"},
                                      "code_predictor_config":{"vocab_size":100}}})"),
      std::nullopt);
  EXPECT_EQ(quantized.talker.bits, 4);
  EXPECT_EQ(quantized.talker.groupSize, 32);
  // The group size is given once in the file and has to reach the code predictor as well as the
  // talker.
  EXPECT_EQ(quantized.codePredictor.groupSize, 32);
  EXPECT_EQ(quantized.talker.numLayers, 3);
  EXPECT_EQ(quantized.talker.rmsNormEps, 0.5f);
  // The rope_scaling section is there but has no mrope_section, so the default sections stay.
  EXPECT_EQ(quantized.talker.mropeSections, (std::vector<int64_t>{24, 20, 20}));
  EXPECT_EQ(quantized.codePredictor.numLayers, 5);  // the top-level section is ignored
  EXPECT_EQ(quantized.codePredictor.vocabSize, 100);
  // A fallback gives the size and the codec configuration where the file is silent.
  Qwen3TTSConfig fallback = Qwen3TTSConfig::config(TTSModelSize::large, 0);
  // A decoder unlike the default one shows that the codec sizes are taken from the fallback and
  // not from the preset.
  fallback.speechTokenizerDecoder = tiny::decoder();
  // Without a fallback this empty object is refused for want of a size, as the table of reasons
  // above shows.
  const auto fromFallback = LocalBundle::resolveLocalConfiguration(writeConfig("{}"), fallback);
  EXPECT_EQ(fromFallback.talker.hiddenSize, 2048);
  EXPECT_EQ(fromFallback.speechTokenizerDecoder, tiny::decoder());
}

// Copies packed by the array framework's converters describe their packing in "quantization",
// which is read before "quantization_config" and under the same rules.
TEST(LocalConfiguration, TheQuantizationBlockComesBeforeQuantizationConfig) {
  // The bits and the group size count only for a row that resolves. Rows with a reason hold zeros
  // there.
  struct Case {
    std::string blocks;
    int64_t bits, groupSize;
    std::string reason;  // empty: resolves to bits and groupSize
  };
  // A block that is null counts as absent and lets the second one speak. A block that is present
  // but lacks "bits" is an error, even though the second one has them: the two are not merged.
  const std::vector<Case> cases = {
      {R"("quantization":{"group_size":32,"bits":4,"mode":"affine"})", 4, 32, ""},
      {R"("quantization":{"group_size":128,"bits":8},"quantization_config":{"bits":4,"group_size":32})", 8, 128, ""},
      {R"("quantization":null,"quantization_config":{"bits":4,"group_size":32})", 4, 32, ""},
      {R"("quantization":{"group_size":64,"bits":6})", 0, 0, "quantization.bits must be 4 or 8"},
      {R"("quantization":{"group_size":0,"bits":8})", 0, 0, "quantization.group_size must be positive"},
      {R"("quantization":{"group_size":64,"bits":4,"mode":"mxfp4"})", 0, 0, "quantization.mode must be \"affine\""},
      {R"("quantization":{"group_size":64},"quantization_config":{"bits":8})", 0, 0,
       "could not decode config.json: key 'bits' not found"},
      {R"("quantization":{"group_size":64,"bits":"8"})", 0, 0, "could not decode config.json: "},
  };
  for (const auto& c : cases) {
    // The blocks are members without outer braces, so they are spliced in after model_size to form
    // one object.
    const fs::path file = writeConfig(R"({"model_size":"0.6b",)" + c.blocks + "}");
    try {
      const auto config = LocalBundle::resolveLocalConfiguration(file, std::nullopt);
      // This catches a row that should have been refused but resolved.
      EXPECT_TRUE(c.reason.empty()) << c.blocks;
      EXPECT_EQ(config.talker.bits, c.bits) << c.blocks;
      EXPECT_EQ(config.codePredictor.bits, c.bits) << c.blocks;
      EXPECT_EQ(config.talker.groupSize, c.groupSize) << c.blocks;
      EXPECT_EQ(config.codePredictor.groupSize, c.groupSize) << c.blocks;
    } catch (const TTSError& e) {
      // An empty reason is a prefix of any text, so the comparison below would let an unexpected
      // error through without this check.
      EXPECT_FALSE(c.reason.empty()) << c.blocks << ": " << e.reason();
      EXPECT_EQ(e.reason().rfind(c.reason, 0), 0u) << c.blocks << ": " << e.reason();
    }
  }
}

// The codec's sizes come from its own folder: the public config.json first, then the record the
// converter writes, and the caller's defaults only for a folder with neither.
TEST(CodecSizes, ComeFromTheFolderBeforeTheDefaults) {
  // Two sets of sizes that differ, so that each result shows which source it came from.
  const CodecSizes defaults;
  const CodecSizes small{tiny::decoder(), tiny::encoder()};
  const fs::path dir = tiny::freshFolder("codec");
  // The folder has neither file yet, so the caller's defaults come back.
  EXPECT_EQ(CodecConfiguration::resolve(dir, defaults).decoder, defaults.decoder);

  CodecConfiguration::writeRecord(dir, small);
  CodecSizes read = CodecConfiguration::resolve(dir, defaults);
  EXPECT_EQ(read.decoder, small.decoder);
  // The record covers the decoder and the encoder, so comparing the two JSON forms checks both at
  // once.
  EXPECT_EQ(CodecConfiguration::record(read), CodecConfiguration::record(small));

  // A config.json without codec sections says nothing; one with them wins over the record.
  std::ofstream(dir / "config.json") << R"({"architectures":["x"],"output_sample_rate":24000})";
  // The record written above still decides, because this config.json has no codec section.
  EXPECT_EQ(CodecConfiguration::resolve(dir, defaults).decoder, small.decoder);
  // Replaces the earlier config.json. What it leaves out comes from the defaults and not from the
  // record beside it: the latent size checked below is the default one, although the record has
  // the small one.
  std::ofstream(dir / "config.json") << R"({"decoder_config":{"num_hidden_layers":3,"codebook_size":1024,
      "upsample_rates":[5,4,4,6]},"encoder_config":{"num_filters":8},"encoder_valid_num_quantizers":8})";
  read = CodecConfiguration::resolve(dir, defaults);
  EXPECT_EQ(read.decoder.numLayers, 3);
  // The file gives one codebook_size, which fills both the semantic and the acoustic size.
  EXPECT_EQ(read.decoder.semanticCodebookSize, 1024);
  EXPECT_EQ(read.decoder.acousticCodebookSize, 1024);
  EXPECT_EQ(read.decoder.upsampleRates, (std::vector<int64_t>{5, 4, 4, 6}));
  EXPECT_EQ(read.decoder.latentDim, defaults.decoder.latentDim);  // what the file leaves out
  EXPECT_EQ(read.encoder.nFilters, 8);
  EXPECT_EQ(read.encoder.validNumQuantizers, 8);
  EXPECT_EQ(read.encoder.dimension, defaults.encoder.dimension);

  // The public form the demo writer and the converter's tests use reads back whole.
  const auto roundTrip = CodecConfiguration::fromPublicConfig(CodecConfiguration::publicConfig(small), defaults, "c");
  // The result is optional and is dereferenced on the next line, so the test has to stop here if
  // it is empty.
  ASSERT_TRUE(roundTrip);
  EXPECT_EQ(CodecConfiguration::record(*roundTrip), CodecConfiguration::record(small));
  fs::remove_all(dir);
}

// The released decoder_config's keys at small widths: "codebook_dim" is what the quantizer projects
// to, its entries half as wide; both stacks have "codebook_size" rows whatever
// "semantic_codebook_size" says; the transformer's MLP and norms follow "intermediate_size" and
// "rms_norm_eps".
TEST(CodecSizes, TheReleasedDecoderConfigBuildsTheReleasedTensorShapes) {
  const auto config = nlohmann::json::parse(R"({
      "output_sample_rate": 24000, "decode_upsample_rate": 1920, "encoder_valid_num_quantizers": 16,
      "decoder_config": {"codebook_dim": 12, "codebook_size": 32, "semantic_codebook_size": 64,
                         "hidden_size": 24, "intermediate_size": 40, "head_dim": 8, "num_attention_heads": 2,
                         "num_key_value_heads": 2, "latent_dim": 16, "decoder_dim": 32, "num_hidden_layers": 1,
                         "num_quantizers": 16, "num_semantic_quantizers": 1,
                         "vector_quantization_hidden_dimension": 12, "rms_norm_eps": 1e-5, "sliding_window": 72,
                         "upsample_rates": [8, 5, 4, 3], "upsampling_ratios": [2, 2]}})");
  // The defaults passed in are a plain CodecSizes, so the small numbers checked below can come
  // only from the JSON.
  const auto sizes = CodecConfiguration::fromPublicConfig(config, {}, "config.json");
  ASSERT_TRUE(sizes);
  const SpeechTokenizerDecoderConfig& d = sizes->decoder;
  // The file's codebook_dim of 12 is the quantizer's width, and an entry has half of it, 12 / 2 =
  // 6.
  EXPECT_EQ(d.codebookDim, 6);
  EXPECT_EQ(d.quantizerDim, 12);
  // The file asks for 64 semantic entries, but codebook_size wins with 32.
  EXPECT_EQ(d.semanticCodebookSize, 32);
  EXPECT_EQ(d.acousticCodebookSize, 32);
  EXPECT_EQ(d.intermediateSize, 40);
  EXPECT_EQ(d.rmsNormEps, 1e-5f);
  const SpeechTokenizerDecoder decoder(d);
  // Lists the decoder's tensors under the names and in the axis order of a checkpoint, so the
  // shapes can be compared without any weight file.
  const auto tensors = CheckpointLayout::decoder(decoder);
  // Of the 16 quantizers one is semantic, which leaves 15 for the rest, and layer 14 is the last
  // of them. A convolution is listed as out, in, kernel: pre_conv goes from the quantizer's 12 to
  // the latent 16. A linear weight is out, in: gate_proj goes from 24 to 40 and down_proj goes
  // back.
  const std::vector<std::pair<std::string, tensor::Shape>> released = {
      {"decoder.quantizer.rvq_first.vq.layers.0._codebook.embedding_sum", {32, 6}},
      {"decoder.quantizer.rvq_first.vq.layers.0._codebook.cluster_usage", {32}},
      {"decoder.quantizer.rvq_rest.vq.layers.14._codebook.embedding_sum", {32, 6}},
      {"decoder.quantizer.rvq_first.output_proj.weight", {12, 6, 1}},
      {"decoder.quantizer.rvq_rest.output_proj.weight", {12, 6, 1}},
      {"decoder.pre_conv.conv.weight", {16, 12, 3}},
      {"decoder.pre_transformer.input_proj.weight", {24, 16}},
      {"decoder.pre_transformer.layers.0.mlp.gate_proj.weight", {40, 24}},
      {"decoder.pre_transformer.layers.0.mlp.down_proj.weight", {24, 40}},
  };
  for (const auto& [name, shape] : released) {
    // A missing name ends the test with that name, where at() below would throw without saying
    // which it was.
    ASSERT_TRUE(tensors.count(name)) << name;
    EXPECT_EQ(tensors.at(name).shape(), shape) << name;
  }
  EXPECT_EQ(decoder.transformer->norm->eps, 1e-5f);

  // The project's public writer says the same: what it writes reads back as these sizes.
  const auto written = CodecConfiguration::publicConfig(*sizes);
  EXPECT_EQ(written["decoder_config"]["codebook_dim"], 12);
  EXPECT_EQ(written["decoder_config"]["intermediate_size"], 40);
  // The defaults are plain again, so a size the writer left out would show as a difference.
  EXPECT_EQ(CodecConfiguration::fromPublicConfig(written, {}, "c")->decoder, d);

  // A record written before the quantizer's width and the MLP's had fields of their own gave the
  // transformer's width and twice it there.
  nlohmann::json old = CodecConfiguration::record(*sizes);
  old["decoder"].erase("quantizerDim");
  old["decoder"].erase("intermediateSize");
  const CodecSizes earlier = CodecConfiguration::fromRecord(old, "codec_config.json");
  // The hidden size is 24, so the missing fields become 24 and 2 * 24 = 48. The sizes of this
  // decoder were 12 and 40, which shows that the results are derived and not kept.
  EXPECT_EQ(earlier.decoder.quantizerDim, 24);
  EXPECT_EQ(earlier.decoder.intermediateSize, 48);
}

TEST(CodecSizes, RefuseSizesTheNetworksCannotHaveNamingTheKey) {
  // A row spoils one of the two sources, either the public config.json or the converter's record,
  // and gives the start of the reason expected for it.
  struct Case {
    const char* configJson;  // empty: the record below is used
    std::function<void(nlohmann::json&)> changeRecord;
    const char* reason;
  };
  // The rules cover more than single values: lists must have their fixed length, codebook_dim must
  // be even because it is halved, and the quantizer counts must leave some for the stack after the
  // semantic one.
  const std::vector<Case> cases = {
      {R"({"decoder_config":{"latent_dim":0}})", {}, "decoder_config.latent_dim must be positive"},
      {R"({"decoder_config":{"num_hidden_layers":1000000000}})",
       {},
       "decoder_config.num_hidden_layers is too large: 1000000000"},
      {R"({"decoder_config":{"hidden_size":"512"}})",
       {},
       "could not decode config.json: type mismatch for key 'decoder_config.hidden_size'"},
      {R"({"decoder_config":{"upsample_rates":[8,5,4]}})", {}, "decoder_config.upsample_rates must hold 4 values"},
      {R"({"decoder_config":{"upsampling_ratios":[2,"2"]}})",
       {},
       "could not decode config.json: type mismatch for key 'decoder_config.upsampling_ratios'"},
      {R"({"decoder_config":{"num_quantizers":1}})", {}, "the decoder needs at least 2 quantizers"},
      {R"({"decoder_config":[]})", {}, "decoder_config must be an object"},
      {R"({"encoder_config":{"num_residual_layers":2}})", {}, "the encoder holds one residual block per stage"},
      {R"({"encoder_config":{},"encoder_valid_num_quantizers":1})",
       {},
       "the encoder needs more quantizers than semantic ones"},
      {R"({"decoder_config":{}, "output_sample_rate":-1})", {}, "output_sample_rate must be positive"},
      {"[1", {}, "could not decode config.json: "},
      {"", [](nlohmann::json& r) { r["decoder"].erase("numLayers"); }, "could not decode codec_config.json: "},
      {"", [](nlohmann::json& r) { r["encoder"]["dimension"] = 0; }, "encoder.dimension must be positive"},
      {"", [](nlohmann::json& r) { r["decoder"]["upsamplingRatios"] = {2}; },
       "decoder.upsamplingRatios must hold 2 values"},
      {R"({"decoder_config":{"codebook_dim":15}})", {}, "decoder_config.codebook_dim must be even"},
      {R"({"decoder_config":{"rms_norm_eps":"1e-5"}})",
       {},
       "could not decode config.json: type mismatch for key 'decoder_config.rms_norm_eps'"},
      {R"({"decoder_config":{"rms_norm_eps":0}})", {}, "decoder_config.rms_norm_eps must be a positive number"},
      {R"({"decoder_config":{"intermediate_size":0}})", {}, "decoder_config.intermediate_size must be positive"},
      {"", [](nlohmann::json& r) { r["decoder"]["quantizerDim"] = 0; }, "decoder.quantizerDim must be positive"},
  };
  for (const auto& c : cases) {
    const fs::path dir = tiny::freshFolder("codec-refused");
    // The folder gets a record in each round. For the config.json rows it is a valid one, so a
    // refusal there shows that a bad config.json is not passed over in favour of a good record.
    nlohmann::json record = CodecConfiguration::record({tiny::decoder(), tiny::encoder()});
    if (c.changeRecord) c.changeRecord(record);
    std::ofstream(dir / CodecConfiguration::recordName) << record.dump();
    // A first character other than the terminator means that the text is not empty. For an empty
    // one no config.json is written, and the record is what gets read.
    if (*c.configJson) std::ofstream(dir / "config.json") << c.configJson;
    try {
      CodecConfiguration::resolve(dir, {});
      ADD_FAILURE() << c.reason;
    } catch (const TTSError& e) {
      EXPECT_EQ(e.kind(), Kind::invalidConfiguration);
      EXPECT_EQ(e.reason().rfind(c.reason, 0), 0u) << e.reason();
      // The error has to point to the file that was read: config.json if the row has one, else the
      // record.
      EXPECT_EQ(e.location(), (dir / (*c.configJson ? "config.json" : CodecConfiguration::recordName)).string());
    }
    fs::remove_all(dir);
  }
}

// Starts from nothing and repairs one fault at a time. The message expected after each repair is
// that of the next check, so the steps below depend on their order and on the files left by
// earlier ones.
TEST(LocalBundle, ChecksFoldersFilesAndWeightsInOrder) {
  const fs::path root = tiny::freshFolder("validate");
  const fs::path model = root / "talker", codec = root / "tokenizer";
  // Runs the validation on the folders as they are now and compares both the kind and the full
  // message, which holds the path at fault.
  auto expectKind = [&](Kind kind, const std::string& message) {
    try {
      LocalBundle::validateLocalBundle(model, codec);
      ADD_FAILURE() << message;
    } catch (const TTSError& e) {
      EXPECT_EQ(e.kind(), kind) << e.what();
      EXPECT_EQ(std::string(e.what()), message);
    }
  };
  // Neither folder exists, and the model folder is the one reported.
  expectKind(Kind::directoryNotFound, "Required Qwen3-TTS directory does not exist: " + model.string());
  // The path exists now, but as a file, which is an error of a different kind.
  std::ofstream(model) << "a file";
  expectKind(Kind::pathIsNotDirectory, "Required Qwen3-TTS path is not a directory: " + model.string());
  fs::remove(model);
  fs::create_directories(model);
  fs::create_directories(codec);
  // A directory with the right name does not count as the file.
  fs::create_directories(model / "config.json");
  expectKind(Kind::requiredFileUnavailable,
             "Required Qwen3-TTS file is missing or is not a regular file: " + (model / "config.json").string());
  fs::remove(model / "config.json");
  std::ofstream(model / "config.json") << "{}";
  std::ofstream(codec / "vocab.json") << "{}";  // the vocabulary belongs in the model folder
  expectKind(Kind::requiredFileUnavailable,
             "Required Qwen3-TTS file is missing or is not a regular file: " + (model / "vocab.json").string());
  std::ofstream(model / "vocab.json") << "{}";
  expectKind(Kind::requiredFileUnavailable,
             "Required Qwen3-TTS file is missing or is not a regular file: " + (model / "merges.txt").string());
  std::ofstream(model / "merges.txt") << "#version: 0.2\n";
  // The extension is compared with its case, so this file does not count as weights.
  tensor::io::saveSafetensors((model / "weights.SAFETENSORS").string(), {{"x", tensor::ones({1})}});
  expectKind(Kind::weightsUnavailable, "No complete Qwen3-TTS safetensors checkpoint found in: " + model.string());
  // A folder whose name ends in .safetensors must not count as weights either.
  fs::create_directories(model / "folder.safetensors");
  tensor::io::saveSafetensors((model / "model-1.safetensors").string(), {{"x", tensor::ones({1})}});
  // The index maps "y" to a second shard that is not there. One existing shard is therefore not
  // enough, and the checkpoint is incomplete.
  std::ofstream(model / "model.safetensors.index.json")
      << R"({"weight_map":{"x":"model-1.safetensors","y":"model-2.safetensors"}})";
  expectKind(Kind::weightsUnavailable, "No complete Qwen3-TTS safetensors checkpoint found in: " + model.string());
  // Without the index the single file is complete by itself. The model folder passes, and the next
  // error is about the codec folder.
  fs::remove(model / "model.safetensors.index.json");
  expectKind(Kind::weightsUnavailable, "No complete Qwen3-TTS safetensors checkpoint found in: " + codec.string());
  tensor::io::saveSafetensors((codec / "model.safetensors").string(), {{"x", tensor::ones({1})}});
  EXPECT_NO_THROW(LocalBundle::validateLocalBundle(model, codec));

  // An address is refused for its form, with a message of its own, and not reported as a missing
  // directory.
  try {
    LocalBundle::validateLocalBundle("https://example.org/models/talker", codec);
    ADD_FAILURE();
  } catch (const TTSError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Qwen3-TTS local loading requires a file URL, got: https://example.org/models/talker");
  }
  // The number is part of the message. The second check fixes its format: a zero is printed as
  // 0.0.
  EXPECT_EQ(std::string(Qwen3TTSLoadingError::invalidWiredMemoryFraction(1.5).what()),
            "Qwen3-TTS wired-memory fraction must be finite and in (0, 1], got: 1.5");
  EXPECT_EQ(std::string(Qwen3TTSLoadingError::invalidWiredMemoryFraction(0).what()),
            "Qwen3-TTS wired-memory fraction must be finite and in (0, 1], got: 0.0");
  fs::remove_all(root);
}

// Reads the speaker table from talker_config. Valid JSON without a usable table means a model
// without named speakers, which is no error.
TEST(SpeakerTable, ReadsIdsDialectsAndLanguages) {
  struct Case {
    std::string json;
    bool present;
    std::map<std::string, int64_t> ids;
    std::map<std::string, std::string> dialects;
  };
  // Names and dialects are lowered to small letters. A speaker whose id is not a number is dropped
  // while the others stay, and a dialect of false means that there is none. An empty table counts
  // as no table.
  const std::vector<Case> cases = {
      {R"({"talker_config":{"spk_id":{},"codec_language_id":{"english":2050}}})", false, {}, {}},
      {R"({"talker_config":{"spk_id":{"Speaker_A":3001,"bad":"x"},"spk_is_dialect":{"Speaker_A":"Sichuan_Dialect"}}})",
       true,
       {{"speaker_a", 3001}},
       {{"speaker_a", "sichuan_dialect"}}},
      {R"({"talker_config":{"spk_id":{"a":1},"spk_is_dialect":{"a":false}}})", true, {{"a", 1}}, {}},
      {R"({"talker_config":[]})", false, {}, {}},
      {R"([1,2])", false, {}, {}},
  };
  for (const auto& c : cases) {
    const auto table = Qwen3TTSModel::parseSpeakerConfig(writeConfig(c.json));
    ASSERT_EQ(table.has_value(), c.present) << c.json;
    // The rows without a table have nothing more to compare.
    if (!table) continue;
    EXPECT_EQ(table->speakerIds, c.ids);
    EXPECT_EQ(table->speakerDialects, c.dialects);
  }
  // Text that is not JSON is different: the parser's exception reaches the caller.
  EXPECT_THROW(Qwen3TTSModel::parseSpeakerConfig(writeConfig("{")), nlohmann::json::exception);
}

// ---- loading a bundle in the public layout

class Bundle : public ::testing::Test {
 protected:
  // Writes the demo bundle once for the suite. The tests share the folder, so one that needs other
  // files works on a copy.
  static void SetUpTestSuite() {
    dir_ = new fs::path(tiny::freshFolder("bundle"));
    demo::writeDemoBundle(*dir_, tiny::bundleOptions());
  }
  // Removes the folder first, because the path needed for it is freed on the next line.
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  // A wrapper for the shared bundle that lets a test set just the memory policy and the progress
  // handler.
  static std::shared_ptr<Qwen3TTSModel> load(const Qwen3TTSWiredMemoryPolicy& policy = {},
                                             const Qwen3TTSModel::ProgressHandler& progress = {}) {
    // As the engine loads it: no configuration of the caller's.
    return Qwen3TTSModel::fromLocal(*dir_ / "talker", *dir_ / "tokenizer", std::nullopt, policy, progress);
  }
  static fs::path* dir_;
};
fs::path* Bundle::dir_ = nullptr;

// Follows one model through its life: loading with progress, the compiled parts, the helpers that
// build its input, and unloading.
TEST_F(Bundle, LoadsReportsProgressAndWarmsUp) {
  std::vector<std::pair<double, std::string>> calls;
  const auto model = load({}, [&](double f, const std::string& text) { calls.emplace_back(f, text); });
  const std::vector<std::pair<double, std::string>> expected = {{0.05, "Validating local model bundles..."},
                                                                {0.15, "Loading tokenizer..."},
                                                                {0.35, "Loading TTS model weights..."},
                                                                {0.7, "Loading speech tokenizer decoder..."},
                                                                {0.9, "Warming up model..."},
                                                                {1.0, "Ready"}};
  // The fractions are compared exactly, and so are the order and the number of the calls.
  EXPECT_EQ(calls, expected);
  // The token limits below dereference the tokenizer, so the test must end here without one.
  ASSERT_NE(model->tokenizer, nullptr);
  // The demo bundle names no speakers, so the table stays empty.
  EXPECT_FALSE(model->speakerConfig.has_value());
  EXPECT_TRUE(model->compiledTalkerStep);
  EXPECT_TRUE(model->compiledCPTransformer);
  EXPECT_EQ(model->compiledCodePredictorFrames.size(), 2u);
  EXPECT_TRUE(model->codecDecoder->compiledDecoder);
  EXPECT_EQ(model->config.talker.numLayers, 1);
  EXPECT_EQ(model->config.speechTokenizerDecoder, tiny::decoder());  // the bundle's record
  EXPECT_EQ(model->codecDecoder->transformer->layers.size(), size_t(tiny::decoder().numLayers));
  // The codec head is held in bfloat16, the type for an unquantized bundle.
  EXPECT_EQ(model->talker->codecHead->weight.dtype(), tensor::bfloat16);

  // With a speaker the prefix has one id more: 3000 goes in between 2157 and 2148, and the rest
  // stays as it was.
  EXPECT_EQ(model->buildCodecPrefix(2050, std::nullopt), (std::vector<int32_t>{2154, 2156, 2050, 2157, 2148, 2149}));
  EXPECT_EQ(model->buildCodecPrefix(2050, 3000), (std::vector<int32_t>{2154, 2156, 2050, 2157, 3000, 2148, 2149}));
  SamplingConfig s;
  const std::string ten(10, 'a'), hundred(100, 'a');  // one token per letter without a merge for "aa"
  // The limit grows with the text, 75 for ten tokens and 600 for a hundred. The configured maximum
  // still caps it: at 50 the hundred tokens get 50, and a batch without texts gets 50 as well.
  EXPECT_EQ(model->maxTokenCap({ten}, *model->tokenizer, s), 75);
  EXPECT_EQ(model->maxTokenCap({hundred}, *model->tokenizer, s), 600);
  s.maxTokens = 50;
  EXPECT_EQ(model->maxTokenCap({hundred}, *model->tokenizer, s), 50);
  EXPECT_EQ(model->maxTokenCap({}, *model->tokenizer, s), 50);

  EXPECT_GT(model->memoryFootprint(), 0);
  // Unloading gives back the weights and the hold on the cache limit, so the footprint falls to
  // zero.
  model->unload();
  EXPECT_FALSE(model->isLoaded());
  EXPECT_EQ(model->memoryFootprint(), 0);
  EXPECT_EQ(model->mlxCacheLimitLease, nullptr);
  // A second call on an unloaded model must do no harm.
  model->unload();
}

TEST_F(Bundle, RefusesACodecThatReadsMoreCodebooksThanAFrameHas) {
  const fs::path dir = tiny::freshFolder("codebooks");
  // The record is changed below, so this works on a copy and leaves the suite's bundle whole for
  // the other tests.
  fs::copy(*dir_, dir, fs::copy_options::recursive);
  CodecSizes sizes{tiny::decoder(), tiny::encoder()};
  // One codebook more than the 16 the talker gives for a frame. Each part is valid by itself, and
  // the fault shows only when the two are compared.
  sizes.decoder.numQuantizers = 17;
  CodecConfiguration::writeRecord(dir / "tokenizer", sizes);
  try {
    Qwen3TTSModel::fromLocal(dir / "talker", dir / "tokenizer");
    ADD_FAILURE();
  } catch (const TTSError& e) {
    EXPECT_EQ(e.kind(), Kind::invalidConfiguration);
    EXPECT_EQ(e.reason(), "the codec decodes 17 codebooks per frame, the talker gives 16");
  }
  fs::remove_all(dir);
}

TEST_F(Bundle, RefusesBadPinFractionsAfterTheFolderChecks) {
  // The valid range is above 0 and up to 1. NaN is in the list because its comparisons are false,
  // so a check written as "too small or too large" would let it through.
  for (double f : {0.0, -0.5, 1.5, double(INFINITY), double(NAN)}) {
    try {
      load(Qwen3TTSWiredMemoryPolicy::pin(f));
      ADD_FAILURE() << f;
    } catch (const TTSError& e) {
      EXPECT_EQ(e.kind(), Kind::invalidWiredMemoryFraction) << f;
    }
  }
  // Two faults at once, a missing folder and a fraction of 0. The folder is the one reported,
  // which fixes the order of the checks.
  try {
    Qwen3TTSModel::fromLocal(*dir_ / "missing", *dir_ / "tokenizer", std::nullopt, Qwen3TTSWiredMemoryPolicy::pin(0));
    ADD_FAILURE();
  } catch (const TTSError& e) {
    EXPECT_EQ(e.kind(), Kind::directoryNotFound);
  }
}

// Building a network draws random placeholder weights. That must not shift the random numbers a
// caller gets afterwards.
TEST_F(Bundle, ConstructionIsReproducibleAndLeavesTheGlobalRandomStateAlone) {
  // Notes the first number that follows seed 5. The seed is then set again and a model built
  // before the next draw, which must give the same number.
  tensor::random::seed(5);
  const float expected = tensor::random::uniform({1}).item<float>();
  tensor::random::seed(5);
  const auto a = mlxcommon::withThrowawayRandomState([] { return std::make_shared<TalkerModel>(tiny::talker()); });
  EXPECT_EQ(tensor::random::uniform({1}).item<float>(), expected);
  // A draw has moved the global state since the first model was built, yet the second one must
  // have the same weights.
  const auto b = mlxcommon::withThrowawayRandomState([] { return std::make_shared<TalkerModel>(tiny::talker()); });
  EXPECT_EQ(maxDiff(a->codecHead->weight, b->codecHead->weight), 0.0f);
}

// A round trip: networks with random weights are written under checkpoint names and loaded into
// other instances, which must then compute the same. A key that is mapped to the wrong place shows
// as a difference in the output.
TEST(Checkpoint, KeyMapsPutEveryTensorWhereItWasWrittenFrom) {
  // Fixes the random numbers for the length of this test, so the weights and inputs are the same
  // in each run.
  tensor::random::KeyScope scope(uint64_t(12));
  const TalkerConfig tc = tiny::talker();
  const CodePredictorConfig pc = tiny::predictor();
  TalkerModel source(tc), target(tc);
  CodePredictorModel sourceCp(pc), targetCp(pc);
  // Norms start at one: make them tell the talker's from the code predictor's.
  source.norm->weight = tensor::random::uniform({tc.hiddenSize});
  sourceCp.norm->weight = tensor::random::uniform({pc.hiddenSize});
  const fs::path dir = tiny::freshFolder("keys");
  auto tensors = CheckpointLayout::talker(source, sourceCp);
  // Stored as float16 on purpose, so that the check after loading shows the conversion to
  // bfloat16.
  tensors["talker.codec_head.weight"] = tensor::astype(tensors["talker.codec_head.weight"], tensor::float16);
  // A tensor that belongs to neither network must not stop the load.
  tensors["unrelated.weight"] = tensor::ones({3});
  tensor::io::saveSafetensors((dir / "model.safetensors").string(), tensors);
  TTSWeightLoader::loadTalkerAndCodePredictorWeights(target, targetCp, dir, true);
  EXPECT_EQ(target.codecHead->weight.dtype(), tensor::bfloat16);
  // The same call turns the codec head to bfloat16 but leaves the norm in float32, as it was
  // stored.
  EXPECT_EQ(target.norm->weight.dtype(), tensor::float32);
  EXPECT_EQ(maxDiff(target.norm->weight, source.norm->weight), 0.0f);
  EXPECT_EQ(maxDiff(targetCp.norm->weight, sourceCp.norm->weight), 0.0f);
  // If this were zero, the two norms would be alike and the checks above could not notice a
  // mix-up.
  EXPECT_NE(maxDiff(target.norm->weight, sourceCp.norm->weight), 0.0f);
  // Running both models on the same input compares their weights all at once, without naming the
  // tensors.
  const Array x = tensor::random::normal({1, 3, tc.hiddenSize});
  // Each model needs a cache of its own. With a shared one the second pass would see the state
  // left by the first.
  std::vector<tensor::nn::KVCache> c1, c2;
  EXPECT_LT(maxDiff(target(x, positionArray(0), Array(), c1).hidden, source(x, positionArray(0), Array(), c2).hidden),
            1e-6f);
  std::vector<tensor::nn::KVCache> p1, p2;
  EXPECT_LT(maxDiff(targetCp(x, 4, p1), sourceCp(x, 4, p2)), 1e-6f);

  // The codec decoder from its usage-count codebooks and transposed convolutions.
  SpeechTokenizerDecoder decoder(tiny::decoder()), loaded(tiny::decoder());
  const fs::path codecDir = tiny::freshFolder("codec");
  // The checkpoint form has no finished codebook tables. It has sums and usage counts, and the
  // loader divides one by the other.
  tensor::io::saveSafetensors((codecDir / "model.safetensors").string(), CheckpointLayout::decoder(decoder));
  TTSWeightLoader::loadSpeechTokenizerDecoderWeights(loaded, codecDir);
  const Array codes = tensor::random::randint(0, 2048, {1, 16, 3});
  EXPECT_LT(maxDiff(loaded(codes), decoder(codes)), 1e-5f);

  // The codec encoder.
  SpeechTokenizerEncoder encoder(tiny::encoder()), encoderLoaded(tiny::encoder());
  // Gives the acoustic codebooks contents that differ from one another, so that two of them
  // swapped would change the codes.
  for (auto& cb : encoder.quantizer->acousticRVQ->codebooks)
    cb->embedSum = tensor::random::normal(cb->embedSum.shape());
  // Overwrites the decoder's file in the same folder, so the encoder is loaded from a file with
  // nothing but its own tensors.
  tensor::io::saveSafetensors((codecDir / "model.safetensors").string(), CheckpointLayout::encoder(encoder));
  TTSWeightLoader::loadSpeechTokenizerEncoderWeights(encoderLoaded, codecDir);
  const std::vector<float> audio(3840, 0.2f);
  // The encoder gives whole-number codes, so they are compared for equality and not within a
  // tolerance.
  EXPECT_EQ(encoderLoaded.encode(audio).toVector<uint32_t>(), encoder.encode(audio).toVector<uint32_t>());
  fs::remove_all(dir);
  fs::remove_all(codecDir);
}

// A folder that holds a tensor of another shape is refused at load, in the checkpoint's names and
// axis order (convolutions [out, in, kernel], transposed ones [in, out, kernel]), before a product
// fails on the stored channels-last shapes.
TEST(Checkpoint, MisshapenTensorsAreRefusedAsTheFilesHoldThem) {
  const TalkerConfig tc = tiny::talker();
  const CodePredictorConfig pc = tiny::predictor();
  TalkerModel talker(tc);
  CodePredictorModel predictor(pc);
  SpeakerEncoder speaker(tc.hiddenSize);
  SpeechTokenizerDecoder decoder(tiny::decoder());
  // The talker, the code predictor and the speaker encoder share one folder. Their maps are joined
  // here just as one file would have them.
  auto model = CheckpointLayout::talker(talker, predictor);
  for (auto& [name, a] : CheckpointLayout::speakerEncoder(speaker)) model[name] = a;
  const auto codec = CheckpointLayout::decoder(decoder);
  // Writes a shape the way the error message does, so that {2, 3} becomes "[2, 3]".
  const auto shape = [](const Array& a) {
    std::string s = "[";
    for (size_t i = 0; i < a.shape().size(); ++i) s += (i ? ", " : "") + std::to_string(a.shape()[i]);
    return s + "]";
  };
  const Array& kernel = model.at("speaker_encoder.blocks.0.conv.weight");  // [out, in, kernel]
  const Array& upsample = codec.at("decoder.upsample.0.0.conv.weight");    // [in, out, kernel]
  // One shorter along the last axis, the kernel, with the other two left right.
  const Array wrongKernel = tensor::zeros({kernel.shape(0), kernel.shape(1), kernel.shape(2) - 1});
  // One wider along the second axis, which for a transposed convolution is the output.
  const Array wrongUpsample = tensor::zeros({upsample.shape(0), upsample.shape(1) + 1, upsample.shape(2)});
  // The expected text is built from the real shapes, so it stays right if the tiny configuration
  // changes.
  const struct {
    const char* name;
    bool talkerFolder;
    std::string key;
    Array replacement;
    std::string expected;
  } cases[] = {
      {"a speaker convolution of another kernel", true, "speaker_encoder.blocks.0.conv.weight", wrongKernel,
       "speaker_encoder.blocks.0.conv.weight is " + shape(wrongKernel) + ", expected " + shape(kernel)},
      {"an upsampling convolution of another width", false, "decoder.upsample.0.0.conv.weight", wrongUpsample,
       "decoder.upsample.0.0.conv.weight is " + shape(wrongUpsample) + ", expected " + shape(upsample)},
  };
  for (const auto& c : cases) {
    const fs::path dir = tiny::freshFolder("misfit");
    // A copy for this round, so that the wrong tensor of one case does not stay for the next.
    auto tensors = c.talkerFolder ? model : codec;
    tensors[c.key] = c.replacement;
    tensor::io::saveSafetensors((dir / "model.safetensors").string(), tensors);
    try {
      if (c.talkerFolder) {
        // New networks for each attempt, so that no weights from an earlier round are left in
        // them.
        TalkerModel t(tc);
        CodePredictorModel p(pc);
        SpeakerEncoder e(tc.hiddenSize);
        TTSWeightLoader::loadTalkerAndCodePredictorWeights(t, p, dir, true);
        // The wrong kernel belongs to this second loader. The one before it reads the same folder
        // for the talker and the code predictor.
        TTSWeightLoader::loadSpeakerEncoderWeights(e, dir);
      } else {
        SpeechTokenizerDecoder d(tiny::decoder());
        TTSWeightLoader::loadSpeechTokenizerDecoderWeights(d, dir);
      }
      ADD_FAILURE() << c.name;
    } catch (const mlxcommon::WeightLoadingError& e) {
      // The message gives the folder, the checkpoint's name for the tensor and both shapes in the
      // file's axis order, not the order used in memory.
      EXPECT_EQ(std::string(e.what()), "Incompatible weights: the checkpoint " + dir.string() +
                                           " does not match its configuration: " + c.expected)
          << c.name;
    }
    fs::remove_all(dir);
  }
}

// Every network is held to every tensor of its folder: one that is missing is named instead of
// leaving its layer on the placeholder, which speaks (or hears) noise.
TEST(Checkpoint, ANetworkThatLacksATensorIsRefusedByName) {
  tensor::random::KeyScope scope(uint64_t(13));
  const TalkerModel talker(tiny::talker());
  const CodePredictorModel predictor(tiny::predictor());
  const SpeakerEncoder speaker(tiny::talker().hiddenSize);
  const SpeechTokenizerDecoder decoder(tiny::decoder());
  const SpeechTokenizerEncoder encoder(tiny::encoder());
  // Two complete folders are built once. The cases below take single tensors out of copies of
  // them.
  auto modelFolder = CheckpointLayout::talker(talker, predictor);
  for (auto& [k, a] : CheckpointLayout::speakerEncoder(speaker)) modelFolder[k] = a;
  auto codecFolder = CheckpointLayout::decoder(decoder);
  for (auto& [k, a] : CheckpointLayout::encoder(encoder)) codecFolder[k] = a;
  // The four loaders have one signature, so that the table can hold them. Each builds new
  // networks, because a tensor filled by an earlier load would hide the gap.
  const auto loadTalker = [](const fs::path& dir) {
    TalkerModel t(tiny::talker());
    CodePredictorModel p(tiny::predictor());
    TTSWeightLoader::loadTalkerAndCodePredictorWeights(t, p, dir, false);
  };
  const auto loadSpeaker = [](const fs::path& dir) {
    SpeakerEncoder e(tiny::talker().hiddenSize);
    TTSWeightLoader::loadSpeakerEncoderWeights(e, dir);
  };
  const auto loadDecoder = [](const fs::path& dir) {
    SpeechTokenizerDecoder d(tiny::decoder());
    TTSWeightLoader::loadSpeechTokenizerDecoderWeights(d, dir);
  };
  const auto loadEncoder = [](const fs::path& dir) {
    SpeechTokenizerEncoder e(tiny::encoder());
    TTSWeightLoader::loadSpeechTokenizerEncoderWeights(e, dir);
  };
  // An empty name removes nothing, and an empty message means that the load must succeed.
  struct Case {
    const CheckpointLayout::Tensors* folder;
    const char* removed;
    std::function<void(const fs::path&)> load;
    std::string message;
  };
  // The first four rows load whole folders and show that each loader accepts the tensors of its
  // neighbours. In the others the key removed is the checkpoint's, while the message has the
  // network's own path: "self_attn.k_norm" is reported as "selfAttn.kNorm".
  const Case cases[] = {
      {&modelFolder, "", loadTalker, ""},
      {&modelFolder, "", loadSpeaker, ""},
      {&codecFolder, "", loadDecoder, ""},
      {&codecFolder, "", loadEncoder, ""},
      {&modelFolder, "talker.model.layers.0.self_attn.k_norm.weight", loadTalker,
       "the talker has no tensor filled \"layers.0.selfAttn.kNorm.weight\""},
      {&modelFolder, "talker.code_predictor.model.norm.weight", loadTalker,
       "the code predictor has no tensor filled \"norm.weight\""},
      {&modelFolder, "speaker_encoder.fc.bias", loadSpeaker, "the speaker encoder has no tensor filled \"fc.bias\""},
      {&codecFolder, "decoder.pre_conv.conv.weight", loadDecoder,
       "the speech tokenizer decoder has no tensor filled \"preConv.conv.weight\""},
      {&codecFolder, "encoder.downsample.conv.weight", loadEncoder,
       "the speech tokenizer encoder has no tensor filled \"downsample.conv.weight\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    const fs::path dir = tiny::freshFolder("partial");
    CheckpointLayout::Tensors kept = *c.folder;
    // Erasing a key that is not in the map does nothing, so the empty name needs no special case.
    kept.erase(c.removed);
    tensor::io::saveSafetensors((dir / "model.safetensors").string(), kept);
    if (c.message.empty()) {
      EXPECT_NO_THROW(c.load(dir));
    } else {
      try {
        c.load(dir);
        // Needed because a load that wrongly succeeds throws nothing, and no check in the handler
        // would run.
        ADD_FAILURE() << "loaded";
      } catch (const mlxcommon::WeightLoadingError& e) {
        EXPECT_EQ(e.kind(), mlxcommon::WeightLoadingError::Kind::missingRequiredWeight);
        EXPECT_EQ(std::string(e.what()), "Missing required weight: " + c.message);
      }
    }
    fs::remove_all(dir);
  }
}

// Checks two loading rules on values small enough to work out by hand.
TEST(Checkpoint, CodebooksAndSpeakerConvolutionsFollowTheirRules) {
  VectorQuantizerCodebook cb(2, 2);
  // A table row is its sum divided by its usage count. The second row is 4 / 2 = 2 and 6 / 2 = 3.
  TTSWeightLoader::loadQuantizerCodebook(cb, "q",
                                         {{"q.cluster_usage", Array::fromVector<float>({0, 2}, {2})},
                                          {"q.embedding_sum", Array::fromVector<float>({1, 1, 4, 6}, {2, 2})}});
  const auto table = cb.embedding->weight.toVector<float>();
  // The first entry has a count of 0, which is replaced by a tiny number of about 1e-7 before the
  // division. Its 1 becomes about 1e7, large but finite.
  EXPECT_NEAR(table[0], 1e7f, 1e3f);
  EXPECT_EQ(table[2], 2.0f);
  EXPECT_EQ(table[3], 3.0f);
  const Array before = cb.embedding->weight;
  // The sums are missing here, so there is nothing to divide and the table must stay the very same
  // array, which its id shows.
  TTSWeightLoader::loadQuantizerCodebook(cb, "q", {{"q.cluster_usage", tensor::ones({2})}});
  EXPECT_EQ(cb.embedding->weight.id(), before.id());

  tensor::nn::Conv1d conv(128, 512, 5);
  // The file order out, in, kernel is turned into out, kernel, in, so [512, 128, 5] is stored as
  // [512, 5, 128].
  TTSWeightLoader::applySpeakerConv1dWeights(conv, "c", {{"c.weight", tensor::zeros({512, 128, 5})}});
  EXPECT_EQ(conv.weight.shape(), (tensor::Shape{512, 5, 128}));
  // A weight that already has the order used in memory must be taken as it is. Turning it again
  // would swap its axes back.
  TTSWeightLoader::applySpeakerConv1dWeights(conv, "c", {{"c.weight", tensor::zeros({512, 5, 128})}});
  EXPECT_EQ(conv.weight.shape(), (tensor::Shape{512, 5, 128}));
}

// Loads an 8-bit bundle with the configuration given by the caller, where the test after it relies
// on the files alone.
TEST(Checkpoint, APackedBundleLoadsIntoQuantizedLayers) {
  const fs::path dir = tiny::freshFolder("packed");
  auto options = tiny::bundleOptions();
  options.bits = 8;
  demo::writeDemoBundle(dir, options);
  const auto model = Qwen3TTSModel::fromLocal(dir / "talker", dir / "tokenizer", demo::demoConfig(options));
  // The codec head has to be a quantized layer before its packed weights mean anything, so the
  // test stops here if it is not.
  ASSERT_TRUE(mlxcommon::isQuantized(*model->talker->codecHead));
  // Packed weights are held in 32-bit words, so the type shows that they were not unpacked on
  // loading.
  EXPECT_EQ(model->talker->codecHead->weight.dtype(), tensor::uint32);
  EXPECT_EQ(model->config.talker.groupSize, 32);
  // Greedy sampling keeps chance out of the run. The call shows that the packed layers work
  // together in a full synthesis.
  const auto samples = model->synthesize("He", "english", std::nullopt, std::nullopt, SamplingConfig::greedy(), false);
  // The codec makes 1920 samples from a frame, so the length must be a whole number of frames.
  EXPECT_EQ(samples.size() % 1920, 0u);
  fs::remove_all(dir);
}

// An 8-bit copy as the array framework's converters make it names its packing only in the
// "quantization" block; its embedding tables stay unquantized.
TEST(Checkpoint, APackedBundleWithAQuantizationBlockLoadsIntoQuantizedLayers) {
  const fs::path dir = tiny::freshFolder("packed-block");
  auto options = tiny::bundleOptions();
  options.bits = 8;
  demo::writeDemoBundle(dir, options);
  const fs::path config = dir / "talker" / "config.json";
  nlohmann::json j = nlohmann::json::parse(std::ifstream(config));
  // Makes sure that the block to be tested is there before the other one is removed.
  ASSERT_TRUE(j.contains("quantization"));
  // With this section gone, the "quantization" block is the only place in the file that gives the
  // bits.
  j.erase("quantization_config");
  // The stream that read the file was a temporary and is closed by now, so the file can be written
  // anew.
  std::ofstream(config) << j.dump();
  // As the engine loads it: nothing of the caller's says the bundle is packed.
  const auto model = Qwen3TTSModel::fromLocal(dir / "talker", dir / "tokenizer");
  // Had the block been missed, this would be 0, the value for an unquantized model.
  EXPECT_EQ(model->config.talker.bits, 8);
  EXPECT_EQ(model->config.codePredictor.groupSize, 32);
  ASSERT_TRUE(mlxcommon::isQuantized(*model->talker->codecHead));
  EXPECT_EQ(model->talker->codecHead->weight.dtype(), tensor::uint32);
  // The embeddings stay in bfloat16 beside the packed head, so the loader must decide layer by
  // layer and not for the whole model.
  EXPECT_EQ(model->talker->codecEmbedding->weight.dtype(), tensor::bfloat16);
  EXPECT_EQ(model->codePredictor->codecEmbeddings[0]->weight.dtype(), tensor::bfloat16);
  const auto samples = model->synthesize("He", "english", std::nullopt, std::nullopt, SamplingConfig::greedy(), false);
  EXPECT_EQ(samples.size() % 1920, 0u);
  fs::remove_all(dir);
}

}  // namespace

namespace {

// With an empty cache and no network allowed, the load has to end with a clear error instead of
// trying a download.
TEST(HubLoading, AnOfflineCacheMissFailsAfterTwoProgressCalls) {
  std::vector<std::pair<double, std::string>> calls;
  const fs::path empty = tiny::freshFolder("empty-cache");
  try {
    // The flag after the two cache folders asks for offline use. Both folders lie in a fresh
    // directory, so no earlier download can be found.
    Qwen3TTSModel::fromPretrained("org/missing", "org/tokenizer", empty / "m", empty / "t", true, {}, {},
                                  [&](double f, const std::string& text) { calls.emplace_back(f, text); });
    ADD_FAILURE();
  } catch (const std::exception& e) {
    // Only part of the message is looked for, because it goes on with a path that changes from run
    // to run.
    EXPECT_NE(std::string(e.what()).find("org/missing offline cache miss: no model weights in"), std::string::npos)
        << e.what();
  }
  // The count is checked first and ends the test if it is wrong, since the next line reads the
  // second entry.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].second, "Resolving TTS model files...");
  fs::remove_all(empty);
}

}  // namespace
}  // namespace qwen3tts
