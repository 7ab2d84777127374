/*
 * Picks one set of weight files from a checkpoint folder, renames their tensors to the runtime's
 * names and writes the result as a model folder. convertFolder drives it: weightFiles chooses the
 * files, their tensors are gathered in one map, and convertWhisper sends each through the rule
 * table into the encoder or decoder set and checks both against networks built from the config's
 * sizes. Writing starts only after those checks pass, into a staged folder that is committed last.
 * Problems found here are thrown as ConversionError, with a message that names the file, key or
 * tensor at fault.
 */
#include "tools/WhisperConvert/Conversion/HfWhisper.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

#include "AudioCommon/CoreML/MLModel.h"
#include "ParakeetASR/MelPreprocessor.h"
#include "Platform/Files/AtomicFolder.h"
#include "Platform/Files/FileCopy.h"
#include "Platform/Files/FileError.h"
#include "Platform/Files/InputFile.h"
#include "Tensor/IO.h"
#include "Tensor/IO/SafetensorsShards.h"
#include "Tensor/NN/ConvWeights.h"
#include "Tensor/Ops.h"
#include "WhisperASR/Networks/WhisperDecoder.h"
#include "WhisperASR/Networks/WhisperEncoder.h"
#include "WhisperASR/Networks/WhisperNetworks.h"
#include "tools/Checkpoints/ConversionStages.h"
#include "tools/Checkpoints/ConverterInput.h"
#include "tools/Checkpoints/NetworkFit.h"
#include "tools/Checkpoints/TensorNames.h"

namespace fs = std::filesystem;

namespace whisper::convert {
namespace {

// A config that is not a JSON object also ends in this error, since contains is then false. Only
// the type is checked, so 80.0 or "80" is refused but a negative number passes; ranges are left to
// WhisperSizes::fromJson in convertWhisper.
int64_t size(const nlohmann::json& c, const char* key) {
  if (!c.contains(key) || !c[key].is_number_integer())
    throw ConversionError(std::string("config.json has no integer '") + key + "'");
  return c[key].get<int64_t>();
}

// `tied`: the output projection, which the runtime takes from the token embedding.
enum class Target { encoder, decoder, tied };
// One renaming rule: a checkpoint name that matches the whole pattern goes to the target's set
// under `name`, a regex_replace format in which $1 and $2 are the pattern's groups. `conv` marks
// weights whose axes must also be reordered.
struct Rule {
  std::regex pattern;
  Target target;
  std::string name;
  bool conv;
};

const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = {
      {std::regex(R"(^model\.encoder\.(conv[12]\.weight)$)"), Target::encoder, "$1", true},
      {std::regex(R"(^model\.encoder\.(.+)$)"), Target::encoder, "$1", false},
      {std::regex(R"(^model\.decoder\.layers\.(\d+)\.encoder_attn\.(k_proj\.weight|v_proj\.weight|v_proj\.bias)$)"),
       Target::encoder, "cross.$1.$2", false},
      {std::regex(R"(^model\.decoder\.(.+)$)"), Target::decoder, "$1", false},
      {std::regex(R"(^proj_out\.weight$)"), Target::tied, "", false},
  };
  return table;
}

// Turns the reason misfit gives, if any, into this converter's error. `origins` has the same keys
// as `weights` and holds each tensor's checkpoint name and axis order.
void verify(tensor::nn::Module& module, const tensor::nn::Parameters& weights, const std::string& network,
            const tensor::nn::WeightOrigins& origins) {
  if (const auto why = checkpoints::misfit(module, weights, network, origins)) throw ConversionError(*why);
}

nlohmann::json readJson(const fs::path& file) {
  const auto text = platform::files::InputFile::tryReadText(file);
  if (!text) throw ConversionError("cannot read " + file.string());
  // The false turns off the parser's exceptions: bad text comes back as a discarded value, and the
  // caller gets a ConversionError that names the file.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) throw ConversionError(file.string() + " is not JSON");
  return j;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Exactly one set of weight files: a whole download holds the same tensors in F16 and again as a
// float32 series, and merging both would give a mix that depends on the order of the listing.
std::vector<std::string> weightFiles(const fs::path& checkpoint, Conversion& c) {
  using tensor::io::SafetensorsShards;
  const SafetensorsShards::Listing listing = SafetensorsShards::list(checkpoint);
  using Source = SafetensorsShards::Listing::Source;
  // The name is needed for messages even when the listing found no index, so the standard one
  // stands in.
  const std::string index = listing.index.empty() ? SafetensorsShards::indexName : listing.index;
  if (listing.source == Source::refused)
    throw ConversionError(index + " names a file outside the checkpoint folder: " + listing.refusedName);
  if (listing.files.empty()) throw ConversionError("no .safetensors weights in " + checkpoint.string());
  // A lone file is taken whatever its name; with two or more and nothing to choose by, guessing
  // could mix different sets of weights.
  if (listing.source == Source::folder && listing.files.size() > 1)
    throw ConversionError("cannot tell which weights of " + checkpoint.string() + " to read: no " + index +
                          ", no model.safetensors and no complete -NNNNN-of-NNNNN series among " +
                          joined(listing.files));
  // Only an index can name files that are absent from the folder. With the error code overload, a
  // path that cannot be examined counts as missing and does not throw a filesystem exception.
  std::error_code ec;
  for (const auto& file : listing.files)
    if (listing.source == Source::index && !fs::is_regular_file(checkpoint / file, ec))
      throw ConversionError(index + " names " + file + ", which is not in " + checkpoint.string());
  switch (listing.source) {
    case Source::index:
      c.weightsRead = joined(listing.files) + " (named by " + index + ")";
      break;
    case Source::series:
      c.weightsRead = joined(listing.files) + " (one complete series)";
      break;
    default:
      c.weightsRead = joined(listing.files);
  }
  // Files left out are recorded so that the summary can show them, for example an F16 copy beside
  // the series that was read.
  for (const auto& file : SafetensorsShards::folderFiles(checkpoint))
    if (std::find(listing.files.begin(), listing.files.end(), file) == listing.files.end())
      c.weightFilesNotRead.push_back(file);
  return listing.files;
}

// Reports bytes to the progress as they are copied, and rethrows a file error as ConversionError
// with the source path.
void copyFile(const fs::path& from, const fs::path& to, checkpoints::WriteProgress& progress) {
  try {
    platform::files::copyFile(from.string(), to.string(), [&](uint64_t bytes) { progress.add(bytes); });
  } catch (const platform::files::FileError& e) {
    throw ConversionError("cannot copy " + from.string() + ": " + e.reason());
  }
}

int64_t bytesOf(const tensor::nn::Parameters& weights) {
  int64_t bytes = 0;
  for (const auto& [name, a] : weights) bytes += static_cast<int64_t>(a.nbytes());
  return bytes;
}

}  // namespace

// Works in memory only and leaves weightsRead and weightFilesNotRead empty. Each tensor must match
// a rule; an unknown name stops the conversion, so that no weight is dropped unnoticed.
Conversion convertWhisper(const nlohmann::json& config, const std::map<std::string, tensor::Array>& weights) {
  Conversion out;
  WhisperSizes& s = out.sizes;
  s.melBins = size(config, "num_mel_bins");
  s.dModel = size(config, "d_model");
  s.encoderLayers = size(config, "encoder_layers");
  s.decoderLayers = size(config, "decoder_layers");
  s.encoderHeads = size(config, "encoder_attention_heads");
  s.decoderHeads = size(config, "decoder_attention_heads");
  s.encoderFfn = size(config, "encoder_ffn_dim");
  s.decoderFfn = size(config, "decoder_ffn_dim");
  s.vocabSize = size(config, "vocab_size");
  s.sourcePositions = size(config, "max_source_positions");
  s.targetPositions = size(config, "max_target_positions");
  // The cache never exceeds the decoder's positions: 448 positions give 224, 100 give 100.
  s.cacheLength = std::min<int64_t>(224, s.targetPositions);
  try {
    // The round trip through JSON puts the sizes through the checks of fromJson, before any tensor
    // is looked at or a network is built from them.
    s = WhisperSizes::fromJson(s.toJson());
  } catch (const std::invalid_argument& e) {
    throw ConversionError(std::string("config.json: ") + e.what());
  }
  tensor::nn::WeightOrigins encoderOrigins, decoderOrigins;
  for (const auto& [key, array] : weights) {
    if (const auto why = checkpoints::overlongTensorName(key)) throw ConversionError("checkpoint has " + *why);
    const Rule* rule = nullptr;
    for (const auto& r : rules())
      if (std::regex_match(key, r.pattern)) {
        rule = &r;
        break;
      }
    if (!rule) throw ConversionError("checkpoint tensor " + key + " has no place in the runtime's networks");
    if (rule->target == Target::tied) {
      const auto embedding = weights.find("model.decoder.embed_tokens.weight");
      // The order of the tests matters: a missing embedding is never dereferenced, and values are
      // compared only once the shapes agree.
      const bool same = embedding != weights.end() && embedding->second.shape() == array.shape() &&
                        tensor::all(tensor::equal(embedding->second, array)).item<bool>();
      // Both were read whole for the comparison; the embedding is read again when it is written.
      if (embedding != weights.end()) tensor::io::releaseMappedPages({embedding->second, array});
      if (!same)
        throw ConversionError(key +
                              " differs from model.decoder.embed_tokens.weight: the runtime's decoder takes its "
                              "output projection from the token embedding, so a checkpoint with its own cannot be "
                              "converted");
      out.ignored.push_back(key);
      continue;
    }
    // The patterns span the whole key, so the result is just the format filled in:
    // model.encoder.conv1.weight becomes conv1.weight.
    const std::string name = std::regex_replace(key, rule->pattern, rule->name);
    tensor::Array a = array;
    tensor::nn::WeightOrigin origin{key, {}};
    // For example, a weight of [384, 80, 3] becomes [384, 3, 80]. The rank is checked first
    // because the reordering is for three axes, and the same order is noted in the origin for
    // verify.
    if (rule->conv) {  // [out, in, k] -> [out, k, in]
      if (a.ndim() != 3) throw ConversionError(key + " is not a 1-d convolution weight");
      origin.order = tensor::nn::channelsLastAxes(3);
      a = tensor::nn::channelsLastFromPyTorch(a);
    }
    const bool encoder = rule->target == Target::encoder;
    (encoder ? out.encoder : out.decoder)[name] = a;
    (encoder ? encoderOrigins : decoderOrigins)[name] = std::move(origin);
    ++out.converted;
  }
  // Checked after the loop, since only then are both sets complete; the cross-attention keys and
  // values in the encoder's set come from decoder names, which sort before the encoder's.
  WhisperEncoder encoder(s);
  verify(encoder, out.encoder, "encoder", encoderOrigins);
  WhisperDecoder decoder(s);
  verify(decoder, out.decoder, "decoder", decoderOrigins);
  return out;
}

// All reading and checking comes before the staged folder is made, so a checkpoint refused up to
// that point leaves nothing written.
Conversion convertFolder(const fs::path& checkpoint, const fs::path& output) {
  const std::string reads =
      "whisper-convert reads a downloaded Whisper checkpoint folder: config.json, generation_config.json, "
      "tokenizer.json and its .safetensors weights";
  if (const auto problem =
          checkpoints::inputProblem(checkpoint, checkpoints::InputKind::folder, audio::SpeechFamily::whisper, reads))
    throw ConversionError(*problem);
  std::error_code ec;
  if (!fs::exists(checkpoint / "config.json", ec))
    throw ConversionError(checkpoint.string() + " holds no config.json; " + reads);
  const nlohmann::json config = readJson(checkpoint / "config.json");
  Conversion read;
  std::map<std::string, tensor::Array> weights;
  std::vector<fs::path> files;
  for (const auto& file : weightFiles(checkpoint, read)) {
    files.push_back(checkpoint / file);
    for (auto& [k, v] : tensor::io::loadSafetensors(files.back().string()).arrays) weights[k] = v;
  }
  if (weights.empty()) throw ConversionError("no .safetensors weights in " + checkpoint.string());
  checkpoints::readStage(checkpoint.string(), files, weights.size());
  for (const char* f : {"generation_config.json", "tokenizer.json"})
    if (!fs::exists(checkpoint / f, ec)) throw ConversionError("the checkpoint folder has no " + std::string(f));
  Conversion c = convertWhisper(config, weights);
  checkpoints::convertStage(std::to_string(c.converted) + " tensors converted, " + std::to_string(c.ignored.size()) +
                            " not needed by the runtime");
  // convertWhisper returned a fresh Conversion that knows nothing of files, so what weightFiles
  // noted is carried over for the summary.
  c.weightsRead = std::move(read.weightsRead);
  c.weightFilesNotRead = std::move(read.weightFilesNotRead);

  // Written beside the output and swapped in whole: an earlier model there stays usable until the
  // new one is complete, and a run killed midway leaves only a hidden folder the next one removes.
  platform::files::AtomicFolder staged(output);
  const fs::path folder = staged.path();
  nlohmann::json network = c.sizes.toJson();
  // The filters are computed, not read from the checkpoint. The 201 here and in the shape below
  // must stay equal: with 80 mel bins the array takes 80 x 201 = 16080 values.
  const std::vector<float> filters = parakeet::MelPreprocessor::buildMelFilterbank(c.sizes.melBins, 201, 16000, 400);
  const tensor::Array melFilters = tensor::Array::fromVector(filters, {c.sizes.melBins, 201});
  const bool tokenizerConfig = fs::exists(checkpoint / "tokenizer_config.json", ec);
  std::vector<std::string> copied = {"generation_config.json", "tokenizer.json"};
  if (tokenizerConfig) copied.push_back("tokenizer_config.json");
  // Has to be summed before the networks are written, because writing empties c.encoder and
  // c.decoder. A file whose size cannot be read is left out of the total; its copy then reports
  // the failure.
  int64_t total = static_cast<int64_t>(melFilters.nbytes()) + bytesOf(c.encoder) + bytesOf(c.decoder);
  for (const auto& file : copied) {
    const auto size = fs::file_size(checkpoint / file, ec);
    if (!ec) total += static_cast<int64_t>(size);
  }
  checkpoints::WriteProgress progress(output, total);
  // Each network's tensors are converted, written and let go of one at a time, so that no more of
  // the checkpoint than a tensor is held; the conversion keeps its sizes and counts.
  checkpoints::readingInput([&] {
    // One JSON object serves all three networks: the sizes stay and only "kind" changes, so it
    // must be set before each write.
    network["kind"] = kMelKind;
    audio::ml::writeModelFolder(folder / "MelSpectrogram.mlmodelc", network, melDescription(c.sizes),
                                {{"mel_filters", melFilters}}, progress.adder());
    network["kind"] = kEncoderKind;
    audio::ml::writeModelFolder(folder / "AudioEncoder.mlmodelc", network, encoderDescription(c.sizes),
                                std::exchange(c.encoder, {}), progress.adder());
    network["kind"] = kDecoderKind;
    audio::ml::writeModelFolder(folder / "TextDecoder.mlmodelc", network, decoderDescription(c.sizes),
                                std::exchange(c.decoder, {}), progress.adder());
  });
  for (const auto& file : copied) copyFile(checkpoint / file, folder / file, progress);
  // Keeps the set of files the same for every checkpoint, with an empty object where it had no
  // tokenizer configuration.
  if (!tokenizerConfig) std::ofstream(folder / "tokenizer_config.json") << "{}\n";
  // Must follow the last write into the folder; a failure to swap it in is reported like the other
  // conversion errors.
  try {
    staged.commit();
  } catch (const std::exception& e) {
    throw ConversionError(std::string("cannot put the converted model in place: ") + e.what());
  }
  checkpoints::writeStage(output);
  return c;
}

// Uses only sizes, counts and names, so it still works once the tensors have been let go. The two
// lines on weight files appear only when convertFolder filled them in.
std::string summary(const Conversion& c) {
  std::ostringstream s;
  if (!c.weightsRead.empty()) s << "weights read: " << c.weightsRead << "\n";
  if (!c.weightFilesNotRead.empty()) s << "weight files not read: " << joined(c.weightFilesNotRead) << "\n";
  s << "encoder: " << c.sizes.encoderLayers << " layers, decoder: " << c.sizes.decoderLayers << " layers, width "
    << c.sizes.dModel << ", " << c.sizes.melBins << " mel bins, vocabulary " << c.sizes.vocabSize << "\n"
    << "tensors converted: " << c.converted << ", not needed by the runtime: " << c.ignored.size() << "\n";
  return s.str();
}

}  // namespace whisper::convert
