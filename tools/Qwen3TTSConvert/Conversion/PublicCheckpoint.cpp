#include "tools/Qwen3TTSConvert/Conversion/PublicCheckpoint.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "Platform/Files/AtomicFolder.h"
#include "Platform/Files/FileCopy.h"
#include "Platform/Files/FileError.h"
#include "Platform/Hub/HubCache.h"
#include "Qwen3TTS/CheckpointLayout.h"
#include "Qwen3TTS/LocalBundle.h"
#include "Qwen3TTS/Qwen3TTSLoadingError.h"
#include "Tensor/IO.h"
#include "Tensor/IO/SafetensorsShards.h"
#include "tools/Checkpoints/ConversionStages.h"
#include "tools/Checkpoints/ConverterInput.h"

namespace fs = std::filesystem;

namespace qwen3tts::convert {
namespace {

using Expected = CheckpointLayout::Tensors;  // arrays of the shapes the networks take
using Contents = CheckpointLayout::Contents;

// The weight files the engine's loader reads from a folder.
std::vector<std::string> weightFiles(const fs::path& folder, const std::string& what) {
  const auto listing = tensor::io::SafetensorsShards::list(folder);
  if (listing.source == tensor::io::SafetensorsShards::Listing::Source::refused)
    throw ConversionError("the shard index of the " + what + " " + folder.string() +
                          " names a file outside it: " + listing.refusedName);
  if (listing.files.empty()) throw ConversionError("no .safetensors weights in the " + what + " " + folder.string());
  return listing.files;
}

// The tensors of the weight files the engine's loader reads from the folder.
Contents contents(const fs::path& folder, const std::string& what) {
  Contents c;
  std::vector<fs::path> files;
  for (const auto& file : weightFiles(folder, what)) {
    files.push_back(folder / file);
    try {
      for (const auto& t : tensor::io::readSafetensorsHeader(files.back().string()).tensors)
        c[t.name] = {t.shape, t.dtype};
    } catch (const tensor::TensorError& e) {
      if (!e.isFileFailure()) throw;
      throw ConversionError(e.what());
    }
  }
  checkpoints::readStage("the " + what + " " + folder.string(), files, c.size());
  return c;
}

// Every expected tensor present with its shape and a floating-point type; what no network reads
// is noted in `ignored`. Returns the number of tensors carried over.
int64_t compare(const Expected& expected, const Contents& found, const std::string& what,
                std::vector<std::string>& ignored) {
  std::set<std::string> used;
  if (const auto why = CheckpointLayout::misfit(CheckpointLayout::problems(expected, found, &used), what))
    throw ConversionError(*why);
  for (const auto& [name, f] : found)
    if (!used.count(name)) ignored.push_back(name);
  return int64_t(used.size());
}

void requireFile(const fs::path& file) {
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) return;
  if (fs::is_symlink(fs::symlink_status(file, ec)))
    throw ConversionError("missing " + file.string() + " (a link to a file that is not there)");
  throw ConversionError("missing " + file.string());
}

// The codec's sizes by the engine's own rule: the folder's config.json, else a record of them,
// else the built-in sizes.
CodecSizes codecSizes(const fs::path& folder) {
  try {
    return CodecConfiguration::resolve(folder, {});
  } catch (const TTSError& e) {
    if (!e.isLoadingFailure()) throw;
    throw ConversionError(e.what());
  }
}

// The file itself, never a link to it: the model hub's cache holds every file of a download as a
// relative link into its blobs/, which a hard link of the link would leave dangling in the output.
// Only weights that are blobs of the download's own cache are hard-linked (where the file system
// allows): gigabytes not copied, of files nobody edits in place. Everything else is copied, above
// all a file that a link leads to outside the cache, which must never share its inode with the
// output: a later write into the output would write that file.
void carry(const fs::path& from, const fs::path& to, checkpoints::WriteProgress& progress) {
  if (from.extension() == ".safetensors")
    if (const auto blob = platform::hub::snapshotBlob(from)) {
      std::error_code ec;
      fs::create_hard_link(*blob, to, ec);
      if (!ec) {
        const auto size = fs::file_size(*blob, ec);
        if (!ec) progress.add(size);
        return;
      }
    }
  try {
    platform::files::copyFile(from.string(), to.string(), [&](uint64_t bytes) { progress.add(bytes); });
  } catch (const platform::files::FileError& e) {
    throw ConversionError("cannot copy " + from.string() + ": " + e.reason());
  }
}

// The files a conversion carries over from a folder: the given ones that are there, then the weight
// files with their index, when there is one.
std::vector<std::string> carried(const fs::path& folder, const std::vector<std::string>& files,
                                 const std::string& what) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& file : files)
    if (fs::is_regular_file(folder / file, ec)) out.push_back(file);
  for (const auto& file : weightFiles(folder, what)) out.push_back(file);
  const char* index = tensor::io::SafetensorsShards::indexName;
  if (fs::is_regular_file(folder / index, ec)) out.push_back(index);
  return out;
}

int64_t bytesOf(const fs::path& folder, const std::vector<std::string>& files) {
  int64_t bytes = 0;
  for (const auto& file : files) {
    std::error_code ec;
    const auto size = fs::file_size(folder / file, ec);
    if (!ec) bytes += static_cast<int64_t>(size);
  }
  return bytes;
}

constexpr const char* kParts[] = {"talker", "tokenizer", "voices"};

// Absent, empty, or an earlier conversion (nothing but its three folders): the output may be
// replaced. Any other folder holds what is not ours to remove.
bool replaceable(const fs::path& output) {
  std::error_code ec;
  if (!fs::exists(output, ec)) return true;
  if (!fs::is_directory(output, ec)) return false;
  for (fs::directory_iterator it(output, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code typeError;
    if (std::find(std::begin(kParts), std::end(kParts), name) == std::end(kParts) || !it->is_directory(typeError))
      return false;
  }
  return !ec;
}

// The voices a user put into an earlier conversion go into the new one: hard links, or copies
// where those fail; a link they made stays a link.
void keepVoices(const fs::path& earlier, const fs::path& to) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(earlier, ec))) {
    fs::create_directories(to, ec);
    if (ec) throw ConversionError("cannot create " + to.string() + ": " + ec.message());
    return;
  }
  const auto options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  fs::copy(earlier, to, options | fs::copy_options::create_hard_links, ec);
  if (!ec) return;
  fs::remove_all(to, ec);
  fs::copy(earlier, to, options, ec);
  if (ec) throw ConversionError("cannot keep the voices of " + earlier.string() + ": " + ec.message());
}

}  // namespace

Conversion check(const fs::path& modelFolder, const fs::path& speechTokenizerFolder) {
  Conversion out;
  if (const auto problem = checkpoints::inputProblem(
          modelFolder, checkpoints::InputKind::folder, audio::SpeechFamily::qwen3tts,
          "qwen3-tts-convert reads a downloaded Qwen3-TTS Base model folder: config.json, vocab.json, merges.txt, "
          "its .safetensors weights and the speech tokenizer in speech_tokenizer/"))
    throw ConversionError(*problem);
  // Without its merges the tokenizer would read every prompt byte by byte, which the model was not
  // trained on.
  for (const char* file : {"config.json", "vocab.json", "merges.txt"}) requireFile(modelFolder / file);
  try {
    out.config = LocalBundle::resolveLocalConfiguration(modelFolder / "config.json", std::nullopt);
    // Read as the engine reads it, which refuses a merges.txt without merges.
    LocalBundle::loadTokenizer(modelFolder);
  } catch (const TTSError& e) {
    if (!e.isLoadingFailure()) throw;
    throw ConversionError(e.what());
  }
  if (out.config.talker.bits != 0)
    throw ConversionError(modelFolder.string() +
                          " holds a quantized checkpoint (its config.json has a quantization block): the converter "
                          "reads the released bfloat16 weights");

  // The networks are only built to name their parameters: nothing is evaluated or allocated.
  const Contents model = contents(modelFolder, "model folder");
  const TalkerModel talker(out.config.talker);
  const CodePredictorModel predictor(out.config.codePredictor);
  const SpeakerEncoder speakerEncoder(out.config.talker.hiddenSize);
  Expected expected = CheckpointLayout::talker(talker, predictor);
  const Expected speaker = CheckpointLayout::speakerEncoder(speakerEncoder);
  bool anySpeaker = false;
  for (const auto& [name, array] : speaker) anySpeaker = anySpeaker || model.count(name);
  if (!anySpeaker)
    throw ConversionError("the model folder holds no speaker encoder (speaker_encoder.*): voice cloning needs a "
                          "Base model");
  expected.insert(speaker.begin(), speaker.end());
  out.modelTensors = compare(expected, model, "model folder's checkpoint", out.ignored);

  std::error_code ec;
  if (!fs::is_directory(speechTokenizerFolder, ec))
    throw ConversionError("no speech-tokenizer folder " + speechTokenizerFolder.string());
  out.codec = codecSizes(speechTokenizerFolder);
  const Contents codec = contents(speechTokenizerFolder, "speech-tokenizer folder");
  const SpeechTokenizerDecoder decoder(out.codec.decoder);
  const SpeechTokenizerEncoder encoder(out.codec.encoder);
  Expected codecExpected = CheckpointLayout::decoder(decoder);
  for (auto& [name, array] : CheckpointLayout::encoder(encoder)) codecExpected[name] = array;
  out.codecTensors = compare(codecExpected, codec, "speech tokenizer's checkpoint", out.ignored);
  checkpoints::convertStage(std::to_string(out.modelTensors) + " model and " + std::to_string(out.codecTensors) +
                            " codec tensors checked, " + std::to_string(out.ignored.size()) + " read by no network");
  return out;
}

Conversion convertFolder(const fs::path& modelFolder, const fs::path& speechTokenizerFolder, const fs::path& output) {
  const Conversion c = check(modelFolder, speechTokenizerFolder);
  if (!replaceable(output))
    throw ConversionError("the output " + output.string() + " exists and is not an empty folder");
  try {
    // Written beside the output and swapped in whole: an earlier conversion stays usable until the
    // new one is complete, and a run that fails or is killed leaves only a hidden folder, which
    // the next run removes.
    platform::files::AtomicFolder staged(output);
    const fs::path talker = staged.path() / "talker", tokenizer = staged.path() / "tokenizer";
    std::error_code ec;
    for (const auto& folder : {talker, tokenizer}) {
      fs::create_directories(folder, ec);
      if (ec) throw ConversionError("cannot create " + folder.string() + ": " + ec.message());
    }
    keepVoices(staged.target() / "voices", staged.path() / "voices");
    const std::vector<std::string> modelFiles =
        carried(modelFolder, {"config.json", "vocab.json", "merges.txt", "tokenizer_config.json"}, "model folder");
    const std::vector<std::string> codecFiles = carried(speechTokenizerFolder, {}, "speech-tokenizer folder");
    checkpoints::WriteProgress progress(output,
                                        bytesOf(modelFolder, modelFiles) + bytesOf(speechTokenizerFolder, codecFiles));
    for (const auto& file : modelFiles) carry(modelFolder / file, talker / file, progress);
    for (const auto& file : codecFiles) carry(speechTokenizerFolder / file, tokenizer / file, progress);
    CodecConfiguration::writeRecord(tokenizer, c.codec);
    LocalBundle::validateLocalBundle(talker, tokenizer);
    staged.commit();
    checkpoints::writeStage(output);
  } catch (const TTSError& e) {
    if (!e.isLoadingFailure()) throw;
    throw ConversionError(e.what());
  } catch (const platform::files::FileError& e) {
    throw ConversionError(std::string("cannot put the converted model in place: ") + e.what());
  }
  return c;
}

std::string summary(const Conversion& c) {
  const auto& t = c.config.talker;
  const auto& p = c.config.codePredictor;
  const auto& d = c.codec.decoder;
  const auto& e = c.codec.encoder;
  std::ostringstream s;
  s << "talker: " << t.numLayers << " layers of " << t.hiddenSize << ", code predictor: " << p.numLayers
    << " layers of " << p.hiddenSize << " (" << p.numCodeGroups << " codebooks)\n"
    << "codec decoder: " << d.numLayers << " transformer layers of " << d.hiddenSize << ", latent " << d.latentDim
    << ", " << d.numQuantizers << " quantizers; encoder: " << e.numLayers << " layers of " << e.dimension << "\n"
    << c.modelTensors << " model and " << c.codecTensors << " codec tensors checked";
  if (!c.ignored.empty()) {
    s << "; " << c.ignored.size() << " read by no network (";
    for (size_t i = 0; i < c.ignored.size() && i < 3; ++i) s << (i ? ", " : "") << c.ignored[i];
    s << (c.ignored.size() > 3 ? ", ...)" : ")");
  }
  s << "\n";
  return s.str();
}

}  // namespace qwen3tts::convert
