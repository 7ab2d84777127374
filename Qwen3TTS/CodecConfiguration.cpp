/*
 * Finds the sizes of the speech codec's networks and checks them before anything is built from
 * them. resolve() tries the public config.json, then the record this code writes itself, then the
 * caller's defaults. The public form is read over a copy of the defaults and may leave members
 * out, while the record must be complete. Both readers end in the same range, list length and
 * shape checks, and report failures as configuration errors naming the file. publicConfig() and
 * record() write the two forms, so their keys must stay in step with the readers.
 */
#include "Qwen3TTS/CodecConfiguration.h"

#include <cmath>
#include <iterator>

#include "Platform/Files/AtomicFile.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Json/JsonFields.h"
#include "Qwen3TTS/Qwen3TTSLoadingError.h"

namespace qwen3tts {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::JsonFields;

namespace {

// Far above any released codec and far below what would exhaust memory while the networks are
// built: a size past it is a broken or hostile file, not a model.
constexpr int64_t kLargestSize = 1 << 20;

// Ties a JSON key to the place its value goes. The pointer refers into the caller's sizes, which
// must outlive the readSection() call.
struct Size {
  const char* key;
  int64_t* target;
};
// As Size, for a list that must have exactly `length` entries.
struct SizeList {
  const char* key;
  std::vector<int64_t>* target;
  size_t length;
};

// Returns the error instead of throwing it, so that the `throw` stays visible at the place of
// failure.
TTSError invalid(const fs::path& file, const std::string& reason) {
  return Qwen3TTSLoadingError::invalidConfiguration(file, reason);
}

// Accepts 1 to 1048576, both included. The bound also keeps later products of a few small sizes
// within reach of 64 bits.
void checkSize(int64_t value, const std::string& key, const fs::path& file) {
  if (value < 1) throw invalid(file, key + " must be positive");
  if (value > kLargestSize) throw invalid(file, key + " is too large: " + std::to_string(value));
}

// The length is tested first; an entry out of range is then reported under the list's key, without
// its index.
void checkList(const std::vector<int64_t>& values, const std::string& key, size_t length, const fs::path& file) {
  if (values.size() != length) throw invalid(file, key + " must hold " + std::to_string(length) + " values");
  for (int64_t v : values) checkSize(v, key, file);
}

// The members of one section that are present, each checked and copied; a member of another
// type fails with its key.
void readSection(const json& section, const std::string& path, const std::vector<Size>& sizes,
                 const std::vector<SizeList>& lists, const fs::path& file) {
  // A type mismatch raised in here knows just the bare key; the handler below adds the section
  // path, so the message reads like "decoder_config.latent_dim".
  try {
    for (const auto& s : sizes)
      if (auto v = JsonFields::wholeNumber(section, s.key, JsonFields::Rule::strict)) {
        // Checked before the copy, so a value out of range does not reach the target. An absent
        // member skips both and leaves the default.
        checkSize(*v, path + s.key, file);
        *s.target = *v;
      }
    for (const auto& l : lists) {
      const json* member = JsonFields::member(section, l.key, JsonFields::Rule::strict);
      if (!member) continue;
      if (!member->is_array()) throw platform::JsonError::typeMismatch(l.key, "an array of integers");
      std::vector<int64_t> values;
      for (const auto& item : *member) {
        const auto v = JsonFields::asWholeNumber(item);
        if (!v) throw platform::JsonError::typeMismatch(l.key, "an array of integers");
        values.push_back(*v);
        // One value too many is enough for checkList() to refuse the list: for a length of 4,
        // reading stops after the fifth, however long the array is.
        if (values.size() > l.length) break;
      }
      checkList(values, path + l.key, l.length, file);
      *l.target = values;
    }
  } catch (const platform::JsonError& e) {
    // Other kinds of JSON error pass through unchanged.
    if (e.kind() != platform::JsonError::Kind::typeMismatch) throw;
    throw invalid(file,
                  "could not decode " + file.filename().string() + ": type mismatch for key '" + path + e.key() + "'");
  }
}

// "rms_norm_eps" when present: a positive finite number.
void readEpsilon(const json& section, const std::string& path, float& target, const fs::path& file) {
  std::optional<float> v;
  try {
    v = JsonFields::float32(section, "rms_norm_eps", JsonFields::Rule::strict);
  } catch (const platform::JsonError& e) {
    if (e.kind() != platform::JsonError::Kind::typeMismatch) throw;
    throw invalid(file,
                  "could not decode " + file.filename().string() + ": type mismatch for key '" + path + e.key() + "'");
  }
  // Absent means the default stays.
  if (!v) return;
  // NaN compares false with `<= 0`, so the finiteness test is what catches it.
  if (!std::isfinite(*v) || *v <= 0) throw invalid(file, path + "rms_norm_eps must be a positive number");
  target = *v;
}

// What the networks and their checkpoint layout need beyond each size being positive: the four
// decoder blocks and the four encoder stages are numbered in the checkpoint, which holds one
// residual block per stage.
void checkShape(const CodecSizes& s, const fs::path& file) {
  // The codebooks are split over two stacks and the first takes one, so two is the least that
  // leaves something for the other.
  if (s.decoder.numQuantizers < 2) throw invalid(file, "the decoder needs at least 2 quantizers");
  // The checkpoint layout names a single residual block per stage and numbers the following layers
  // on that basis.
  if (s.encoder.nResidualLayers != 1) throw invalid(file, "the encoder holds one residual block per stage");
  // Equality is refused too, since it would leave no acoustic quantizers: with one semantic
  // quantizer, at least two are needed.
  if (s.encoder.validNumQuantizers <= s.encoder.numSemanticQuantizers)
    throw invalid(file, "the encoder needs more quantizers than semantic ones");
}

// Tells an absent file (no value) from a broken one (an error), so that resolve() falls back for
// the first and stops at the second.
std::optional<json> readJson(const fs::path& file) {
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as absent instead of throwing. A
  // directory of that name counts as absent too.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  const auto read = platform::files::InputFile::tryReadText(file);
  if (!read) throw invalid(file, "could not read " + file.filename().string());
  const std::string& text = *read;
  try {
    json j = json::parse(text);
    // The readers look members up by key, so an array or a bare number at the top is refused here.
    if (!j.is_object()) throw invalid(file, "could not decode " + file.filename().string() + ": not a JSON object");
    return j;
  } catch (const json::exception& e) {
    throw invalid(file, "could not decode " + file.filename().string() + ": " + e.what());
  }
}

// The keys are the field names, not those of the public config, and encoderFromRecord() must list
// the same ones: a key missing on this side makes the written record unreadable.
json encoderRecord(const MimiEncoderConfig& c) {
  return {{"channels", c.channels},
          {"nFilters", c.nFilters},
          {"ratios", c.ratios},
          {"kSize", c.kSize},
          {"lastKSize", c.lastKSize},
          {"residualKSize", c.residualKSize},
          {"dilationBase", c.dilationBase},
          {"nResidualLayers", c.nResidualLayers},
          {"compress", c.compress},
          {"dimension", c.dimension},
          {"numLayers", c.numLayers},
          {"numHeads", c.numHeads},
          {"headDim", c.headDim},
          {"intermediateSize", c.intermediateSize},
          {"ropeTheta", c.ropeTheta},
          {"codebookDim", c.codebookDim},
          {"codebookSize", c.codebookSize},
          {"numSemanticQuantizers", c.numSemanticQuantizers},
          {"validNumQuantizers", c.validNumQuantizers}};
}

// `at` throws for a missing key, so there is no silent default. Ranges are left to fromRecord(),
// which also turns the exception into a configuration error.
MimiEncoderConfig encoderFromRecord(const json& j) {
  MimiEncoderConfig c;
  j.at("channels").get_to(c.channels);
  j.at("nFilters").get_to(c.nFilters);
  j.at("ratios").get_to(c.ratios);
  j.at("kSize").get_to(c.kSize);
  j.at("lastKSize").get_to(c.lastKSize);
  j.at("residualKSize").get_to(c.residualKSize);
  j.at("dilationBase").get_to(c.dilationBase);
  j.at("nResidualLayers").get_to(c.nResidualLayers);
  j.at("compress").get_to(c.compress);
  j.at("dimension").get_to(c.dimension);
  j.at("numLayers").get_to(c.numLayers);
  j.at("numHeads").get_to(c.numHeads);
  j.at("headDim").get_to(c.headDim);
  j.at("intermediateSize").get_to(c.intermediateSize);
  j.at("ropeTheta").get_to(c.ropeTheta);
  j.at("codebookDim").get_to(c.codebookDim);
  j.at("codebookSize").get_to(c.codebookSize);
  j.at("numSemanticQuantizers").get_to(c.numSemanticQuantizers);
  j.at("validNumQuantizers").get_to(c.validNumQuantizers);
  return c;
}

}  // namespace

std::optional<CodecSizes> CodecConfiguration::fromPublicConfig(const json& config, const CodecSizes& defaults,
                                                               const fs::path& file) {
  // Membership is tested before indexing because operator[] on a const json requires the key to
  // exist. A top level that is not an object gives two null pointers and so no sizes.
  const json* decoder = config.is_object() && config.contains("decoder_config") ? &config["decoder_config"] : nullptr;
  const json* encoder = config.is_object() && config.contains("encoder_config") ? &config["encoder_config"] : nullptr;
  if (decoder && !decoder->is_object()) throw invalid(file, "decoder_config must be an object");
  if (encoder && !encoder->is_object()) throw invalid(file, "encoder_config must be an object");
  // With neither section the file says nothing about the codec, and resolve() goes on to the
  // record. One section is enough; the other network then keeps its defaults.
  if (!decoder && !encoder) return std::nullopt;
  CodecSizes s = defaults;
  if (decoder) {
    SpeechTokenizerDecoderConfig& d = s.decoder;
    // Zero marks "not given": readSection() refuses values below 1, so a value that was read
    // cannot be mistaken for it. They are locals because each feeds two fields.
    int64_t codebookSize = 0, codebookDim = 0;
    // semantic_codebook_size is left unread: the released weights hold codebook_size rows in both
    // codebook stacks whatever it says.
    readSection(*decoder, "decoder_config.",
                {{"latent_dim", &d.latentDim},
                 {"decoder_dim", &d.decoderDim},
                 {"hidden_size", &d.hiddenSize},
                 {"intermediate_size", &d.intermediateSize},
                 {"num_attention_heads", &d.numHeads},
                 {"num_key_value_heads", &d.numKVHeads},
                 {"head_dim", &d.headDim},
                 {"num_hidden_layers", &d.numLayers},
                 {"num_quantizers", &d.numQuantizers},
                 {"codebook_size", &codebookSize},
                 {"codebook_dim", &codebookDim},
                 {"sliding_window", &d.slidingWindow}},
                {{"upsample_rates", &d.upsampleRates, 4}, {"upsampling_ratios", &d.upsamplingRatios, 2}}, file);
    // One public size sets both stacks, so they cannot differ after reading this form.
    if (codebookSize > 0) d.semanticCodebookSize = d.acousticCodebookSize = codebookSize;
    // The split quantizer's entries are half as wide as what it projects them to.
    if (codebookDim > 0) {
      // A codebook_dim of 512 gives quantizerDim 512 and codebookDim 256. An odd value would lose
      // its remainder in the division, so it is refused.
      if (codebookDim % 2 != 0) throw invalid(file, "decoder_config.codebook_dim must be even");
      d.quantizerDim = codebookDim;
      d.codebookDim = codebookDim / 2;
    }
    readEpsilon(*decoder, "decoder_config.", d.rmsNormEps, file);
  }
  if (encoder) {
    MimiEncoderConfig& e = s.encoder;
    // "hidden_size" goes to `dimension`, and "upsampling_ratios" means the four stage ratios here,
    // not the pair of the same name in the decoder section. ropeTheta is not read from this form
    // and keeps its default.
    readSection(*encoder, "encoder_config.",
                {{"audio_channels", &e.channels},
                 {"num_filters", &e.nFilters},
                 {"kernel_size", &e.kSize},
                 {"last_kernel_size", &e.lastKSize},
                 {"residual_kernel_size", &e.residualKSize},
                 {"dilation_growth_rate", &e.dilationBase},
                 {"num_residual_layers", &e.nResidualLayers},
                 {"compress", &e.compress},
                 {"hidden_size", &e.dimension},
                 {"num_hidden_layers", &e.numLayers},
                 {"num_attention_heads", &e.numHeads},
                 {"head_dim", &e.headDim},
                 {"intermediate_size", &e.intermediateSize},
                 {"codebook_dim", &e.codebookDim},
                 {"codebook_size", &e.codebookSize},
                 {"num_semantic_quantizers", &e.numSemanticQuantizers}},
                {{"upsampling_ratios", &e.ratios, 4}}, file);
  }
  // These two stand at the top level, so the path is empty and errors show the bare key.
  readSection(config, "", {{"output_sample_rate", &s.decoder.sampleRate},
                           {"encoder_valid_num_quantizers", &s.encoder.validNumQuantizers}},
              {}, file);
  // Has to come last: the quantizer check compares a top-level member with one from
  // encoder_config, and either may still be a default.
  checkShape(s, file);
  return s;
}

// The inverse of fromPublicConfig(), with the encoder's ropeTheta left out; the record carries
// that.
json CodecConfiguration::publicConfig(const CodecSizes& s) {
  const SpeechTokenizerDecoderConfig& d = s.decoder;
  const MimiEncoderConfig& e = s.encoder;
  // Multiplies all six rates: 8, 5, 4, 3 and 2, 2 give 480 * 4 = 1920 samples per frame. The value
  // is written for other readers; fromPublicConfig() does not take it back.
  int64_t samplesPerFrame = 1;
  for (const auto* rates : {&d.upsampleRates, &d.upsamplingRatios})
    for (int64_t r : *rates) samplesPerFrame *= r;
  // codebook_dim is written from quantizerDim, the full width, because the reader halves it again.
  // codebook_size comes from the acoustic stack, so a different semantic size would not survive
  // this form.
  return {{"output_sample_rate", d.sampleRate},
          {"decode_upsample_rate", samplesPerFrame},
          {"encoder_valid_num_quantizers", e.validNumQuantizers},
          {"decoder_config",
           {{"latent_dim", d.latentDim},
            {"decoder_dim", d.decoderDim},
            {"hidden_size", d.hiddenSize},
            {"intermediate_size", d.intermediateSize},
            {"num_attention_heads", d.numHeads},
            {"num_key_value_heads", d.numKVHeads},
            {"head_dim", d.headDim},
            {"num_hidden_layers", d.numLayers},
            {"num_quantizers", d.numQuantizers},
            {"codebook_size", d.acousticCodebookSize},
            // Present in the release and read by nothing: twice codebook_size, as there.
            {"semantic_codebook_size", 2 * d.acousticCodebookSize},
            {"num_semantic_quantizers", 1},
            {"codebook_dim", d.quantizerDim},
            {"rms_norm_eps", d.rmsNormEps},
            {"sliding_window", d.slidingWindow},
            {"upsample_rates", d.upsampleRates},
            {"upsampling_ratios", d.upsamplingRatios}}},
          {"encoder_config",
           {{"audio_channels", e.channels},
            {"num_filters", e.nFilters},
            {"upsampling_ratios", e.ratios},
            {"kernel_size", e.kSize},
            {"last_kernel_size", e.lastKSize},
            {"residual_kernel_size", e.residualKSize},
            {"dilation_growth_rate", e.dilationBase},
            {"num_residual_layers", e.nResidualLayers},
            {"compress", e.compress},
            {"hidden_size", e.dimension},
            {"num_hidden_layers", e.numLayers},
            {"num_attention_heads", e.numHeads},
            {"head_dim", e.headDim},
            {"intermediate_size", e.intermediateSize},
            {"codebook_dim", e.codebookDim},
            {"codebook_size", e.codebookSize},
            {"num_semantic_quantizers", e.numSemanticQuantizers}}}};
}

// The decoder goes through its type's own JSON conversion, the encoder through encoderRecord()
// above; fromRecord() reads each the matching way.
json CodecConfiguration::record(const CodecSizes& s) { return {{"decoder", s.decoder}, {"encoder", encoderRecord(s.encoder)}}; }

// Starts from no caller defaults, as the record is meant to describe the codec by itself.
CodecSizes CodecConfiguration::fromRecord(const json& record, const fs::path& file) {
  CodecSizes s;
  try {
    record.at("decoder").get_to(s.decoder);
    s.encoder = encoderFromRecord(record.at("encoder"));
  } catch (const json::exception& e) {
    throw invalid(file, std::string("could not decode ") + recordName + ": " + e.what());
  }
  const SpeechTokenizerDecoderConfig& d = s.decoder;
  const MimiEncoderConfig& e = s.encoder;
  // Conversion from JSON checks the type but not the range, so each whole-number size goes through
  // the same bounds as in the public form. The key given here is the one shown in the error; a new
  // size field needs an entry in this list to be checked.
  for (const auto& [key, value] : std::vector<std::pair<const char*, int64_t>>{
           {"decoder.latentDim", d.latentDim},
           {"decoder.decoderDim", d.decoderDim},
           {"decoder.hiddenSize", d.hiddenSize},
           {"decoder.numHeads", d.numHeads},
           {"decoder.numKVHeads", d.numKVHeads},
           {"decoder.headDim", d.headDim},
           {"decoder.numLayers", d.numLayers},
           {"decoder.numQuantizers", d.numQuantizers},
           {"decoder.semanticCodebookSize", d.semanticCodebookSize},
           {"decoder.acousticCodebookSize", d.acousticCodebookSize},
           {"decoder.codebookDim", d.codebookDim},
           {"decoder.quantizerDim", d.quantizerDim},
           {"decoder.intermediateSize", d.intermediateSize},
           {"decoder.slidingWindow", d.slidingWindow},
           {"decoder.sampleRate", d.sampleRate},
           {"encoder.channels", e.channels},
           {"encoder.nFilters", e.nFilters},
           {"encoder.kSize", e.kSize},
           {"encoder.lastKSize", e.lastKSize},
           {"encoder.residualKSize", e.residualKSize},
           {"encoder.dilationBase", e.dilationBase},
           {"encoder.nResidualLayers", e.nResidualLayers},
           {"encoder.compress", e.compress},
           {"encoder.dimension", e.dimension},
           {"encoder.numLayers", e.numLayers},
           {"encoder.numHeads", e.numHeads},
           {"encoder.headDim", e.headDim},
           {"encoder.intermediateSize", e.intermediateSize},
           {"encoder.codebookDim", e.codebookDim},
           {"encoder.codebookSize", e.codebookSize},
           {"encoder.numSemanticQuantizers", e.numSemanticQuantizers},
           {"encoder.validNumQuantizers", e.validNumQuantizers}})
    checkSize(value, key, file);
  // The same fixed lengths as in the public form: four decoder rates, two upsampling ratios and
  // four encoder ratios.
  checkList(d.upsampleRates, "decoder.upsampleRates", 4, file);
  checkList(d.upsamplingRatios, "decoder.upsamplingRatios", 2, file);
  checkList(e.ratios, "encoder.ratios", 4, file);
  checkShape(s, file);
  return s;
}

// The text is complete before the file is opened, so a failure while building it touches nothing
// on disk. commit() has to follow the write as the last step.
void CodecConfiguration::writeRecord(const fs::path& folder, const CodecSizes& sizes) {
  const std::string text = record(sizes).dump(2) + "\n";
  platform::files::AtomicFile file((folder / recordName).string());
  file.write(text.data(), text.size());
  file.commit();
}

// The first source that describes the codec wins outright; the sources are not merged. An invalid
// config.json throws, even if a good record lies beside it.
CodecSizes CodecConfiguration::resolve(const fs::path& tokenizerDirectory, const CodecSizes& defaults) {
  const fs::path configFile = tokenizerDirectory / "config.json";
  // A config.json that is absent, or has neither codec section, falls through to the record.
  if (const auto config = readJson(configFile))
    if (auto sizes = fromPublicConfig(*config, defaults, configFile)) return *sizes;
  const fs::path recordFile = tokenizerDirectory / recordName;
  if (const auto r = readJson(recordFile)) return fromRecord(*r, recordFile);
  // Returned as given, without the checks the two file forms go through.
  return defaults;
}

}  // namespace qwen3tts
