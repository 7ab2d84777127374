/*
 * Turns a repository id or a pair of local folders into a ready speech model. The download path
 * only fills the two folders and then hands over to the local path, which validates them, settles
 * the configuration, builds the networks, loads their weights and warms them up, in that order.
 * The speaker table read from config.json on the way is what later maps names and languages to
 * codec ids. The remaining helpers shape token ids, the codec prefix and the token limit for
 * synthesis.
 */
#include "Qwen3TTS/Qwen3TTSModel.h"

#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>

#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "MLXCommon/MetalBudget.h"
#include "MLXCommon/ModuleMemory.h"
#include "Platform/Files/FileError.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Hub/HubClient.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Qwen3TTS/CodecConfiguration.h"
#include "Qwen3TTS/LocalBundle.h"
#include "Qwen3TTS/Qwen3TTSLoadingError.h"
#include "Qwen3TTS/TTSWeightLoader.h"
#include "Tensor/Ops.h"

namespace qwen3tts {

namespace fs = std::filesystem;
using tensor::Array;

// Narrows the ids to 32 bits, so they must fit that range, and shapes them {1, n}: a batch of one
// sequence.
Array idArray(const std::vector<int64_t>& ids) {
  std::vector<int32_t> narrow(ids.begin(), ids.end());
  return Array::fromVector(narrow, {1, int64_t(narrow.size())});
}

Array idArray32(const std::vector<int32_t>& ids) { return Array::fromVector(ids, {1, int64_t(ids.size())}); }

// Only temperature and topK follow the caller; the other values are fixed, so a change to the
// talker's maxTokens does not reach the predictor. The compiled frame reads just those two fields.
SamplingConfig codePredictorSampling(const SamplingConfig& s) {
  return SamplingConfig(s.temperature, s.topK, 1.0f, 1.05f, 4096, 0.0f);
}

// Builds the networks without their trained weights, which fromLocal loads afterwards. The speaker
// encoder is sized by the talker's hidden width, so the two must come from the same configuration.
Qwen3TTSModel::Qwen3TTSModel(const Qwen3TTSConfig& c)
    : mlxCacheLimitLease(mlxcommon::MLXCacheLimitCoordinator::shared().acquireDefault()),
      config(c),
      talker(std::make_shared<TalkerModel>(c.talker)),
      codePredictor(std::make_shared<CodePredictorModel>(c.codePredictor)),
      codecDecoder(std::make_shared<SpeechTokenizerDecoder>(c.speechTokenizerDecoder)),
      speakerEncoder(std::make_shared<SpeakerEncoder>(c.talker.hiddenSize)) {}

// Loads a model from two folders, cheap checks first, so that a bad bundle or setting fails before
// any weights are read. An exception at any stage leaves the caller without a model.
std::shared_ptr<Qwen3TTSModel> Qwen3TTSModel::fromLocal(const fs::path& modelDirectory,
                                                        const fs::path& tokenizerDirectory,
                                                        const std::optional<Qwen3TTSConfig>& configuration,
                                                        Qwen3TTSWiredMemoryPolicy policy,
                                                        const ProgressHandler& progress) {
  // Covers the whole load, including the stages before the model holds its own lease, and ends on
  // return or on an exception.
  const mlxcommon::CacheLimitLease loadingLease = mlxcommon::MLXCacheLimitCoordinator::shared().acquireDefault();
  auto report = [&](double f, const char* text) {
    if (progress) progress(f, text);
  };
  report(0.05, "Validating local model bundles...");
  LocalBundle::validateLocalBundle(modelDirectory, tokenizerDirectory);
  // The fraction is used only after the warm-up, but is checked here to spare a long load. 1.0
  // passes; 0, 1.5 and NaN are refused.
  if (policy.kind == Qwen3TTSWiredMemoryPolicy::Kind::pin &&
      !(std::isfinite(policy.fraction) && policy.fraction > 0 && policy.fraction <= 1))
    throw Qwen3TTSLoadingError::invalidWiredMemoryFraction(policy.fraction);
  const fs::path configFile = modelDirectory / "config.json";
  Qwen3TTSConfig resolved = LocalBundle::resolveLocalConfiguration(configFile, configuration);
  // The codec's own folder says how wide its decoder is; the caller's sizes are the last resort.
  resolved.speechTokenizerDecoder =
      CodecConfiguration::resolve(tokenizerDirectory, {resolved.speechTokenizerDecoder, {}}).decoder;
  // Every frame carries numCodeGroups codes, so a codec wanting more would have no input for the
  // rest: 32 against 16 is refused, while 8 against 16 passes.
  if (resolved.speechTokenizerDecoder.numQuantizers > resolved.codePredictor.numCodeGroups)
    throw Qwen3TTSLoadingError::invalidConfiguration(
        tokenizerDirectory, "the codec decodes " + std::to_string(resolved.speechTokenizerDecoder.numQuantizers) +
                                " codebooks per frame, the talker gives " +
                                std::to_string(resolved.codePredictor.numCodeGroups));
  // Initial parameter values are soon replaced by the loaded weights, so a throwaway random state
  // is enough for them.
  auto model = mlxcommon::withThrowawayRandomState([&] { return std::make_shared<Qwen3TTSModel>(resolved); });
  model->speakerConfig = parseSpeakerConfig(configFile);
  report(0.15, "Loading tokenizer...");
  model->tokenizer = LocalBundle::loadTokenizer(modelDirectory);
  report(0.35, "Loading TTS model weights...");
  // The last argument is true when bits is 0, the value detectBits gives for bf16, fp16 and fp32
  // ids.
  TTSWeightLoader::loadTalkerAndCodePredictorWeights(*model->talker, *model->codePredictor, modelDirectory,
                                                     resolved.talker.bits == 0);
  TTSWeightLoader::loadSpeakerEncoderWeights(*model->speakerEncoder, modelDirectory);
  report(0.7, "Loading speech tokenizer decoder...");
  TTSWeightLoader::loadSpeechTokenizerDecoderWeights(*model->codecDecoder, tokenizerDirectory);
  report(0.9, "Warming up model...");
  // Must follow the loading stages: it encodes a text with the tokenizer and runs the talker, the
  // predictor and the codec on their weights.
  model->warmUp();
  // Pinning comes last, so a load that fails earlier pins nothing.
  if (policy.kind == Qwen3TTSWiredMemoryPolicy::Kind::pin) mlxcommon::MetalBudget::pinMemory(policy.fraction);
  report(1.0, "Ready");
  return model;
}

namespace {

// Brings the repository's weights and the extra files into `folder`, through the offline check or
// the model hub, reporting the downloader's fraction through `progress`.
void fetchRepository(const std::string& repoId, const fs::path& folder, const std::vector<std::string>& extra,
                     bool offlineMode, const audio::DownloadOptions& options,
                     const std::function<void(double)>& progress) {
  if (offlineMode) {
    audio::HuggingFaceDownloader::downloadWeights(repoId, folder, extra, true, std::nullopt, options, progress);
    return;
  }
  // When the extra files name weights themselves, the general weight patterns are left out and
  // only the named ones are fetched.
  bool extraWeights = false;
  for (const auto& name : extra)
    if (name.size() >= 12 && name.compare(name.size() - 12, 12, ".safetensors") == 0) extraWeights = true;
  std::vector<std::string> patterns{"config.json"};
  if (!extraWeights) patterns.insert(patterns.end(), {"*.safetensors", "model.safetensors.index.json"});
  patterns.insert(patterns.end(), extra.begin(), extra.end());
  const platform::hub::HubClient hub;
  hub.snapshot(repoId, "main", patterns, folder, [&](const platform::hub::SnapshotProgress& p) {
    if (progress) progress(p.fraction);
  });
  // Reports completion whatever fraction the snapshot reported last.
  if (progress) progress(1.0);
}

// A folder given by the caller is used as it is, with no subfolder for the repository.
fs::path repositoryFolder(const std::string& repoId, const std::optional<fs::path>& given) {
  if (given) return *given;
  return audio::HuggingFaceDownloader::getCacheDirectory(repoId, std::nullopt, "cantoral");
}

}  // namespace

// Fetches what is missing, then loads through fromLocal. Progress runs on one scale: the model
// files up to 0.4, the speech tokenizer up to 0.6 and the local load over the rest.
std::shared_ptr<Qwen3TTSModel> Qwen3TTSModel::fromPretrained(
    const std::string& modelId, const std::string& tokenizerModelId, const std::optional<fs::path>& cacheDir,
    const std::optional<fs::path>& tokenizerCacheDir, bool offlineMode, Qwen3TTSWiredMemoryPolicy policy,
    const audio::DownloadOptions& options, const ProgressHandler& progress) {
  const mlxcommon::CacheLimitLease loadingLease = mlxcommon::MLXCacheLimitCoordinator::shared().acquireDefault();
  auto report = [&](double f, const std::string& text) {
    if (progress) progress(f, text);
  };
  report(0.05, "Preparing download...");
  const TTSModelSize size = TTSModelSizes::detect(modelId);
  const fs::path modelFolder = repositoryFolder(modelId, cacheDir);
  // Weights alone do not count as present: if config.json, vocab.json or merges.txt is missing,
  // the repository is fetched again.
  const bool present = audio::HuggingFaceDownloader::weightsExist(modelFolder) &&
                       fs::exists(modelFolder / "config.json") && fs::exists(modelFolder / "vocab.json") &&
                       fs::exists(modelFolder / "merges.txt");
  if (!present) {
    report(0.1, "Resolving TTS model files...");
    // Maps the download's 0 to 1 onto 0.1 to 0.4, so a half-finished download shows as 0.25.
    fetchRepository(modelId, modelFolder, {"merges.txt", "tokenizer_config.json", "vocab.json"}, offlineMode, options,
                    [&](double f) { report(0.1 + 0.3 * f, "Downloading TTS model weights..."); });
  }
  const fs::path tokenizerFolder = repositoryFolder(tokenizerModelId, tokenizerCacheDir);
  if (!audio::HuggingFaceDownloader::weightsExist(tokenizerFolder)) {
    report(0.4, "Downloading speech tokenizer...");
    fetchRepository(tokenizerModelId, tokenizerFolder, {}, offlineMode, options,
                    [&](double f) { report(0.4 + 0.2 * f, "Downloading speech tokenizer..."); });
  }
  // fromLocal counts from 0 to 1 again, so its 0.15 for the tokenizer appears as 0.66. The preset
  // passed here goes through resolveLocalConfiguration together with the folder's config.json.
  return fromLocal(modelFolder, tokenizerFolder, Qwen3TTSConfig::config(size, 0), policy,
                   [&](double f, const std::string& text) { report(0.6 + 0.4 * f, text); });
}

// Loads the model first, because that step also fills the tokenizer folder the encoder is read
// from. It always asks for a pinned memory fraction of 0.9.
std::pair<std::shared_ptr<Qwen3TTSModel>, std::shared_ptr<SpeechTokenizerEncoder>>
Qwen3TTSModel::fromPretrainedWithEncoder(const std::string& modelId, const std::string& tokenizerModelId,
                                         const std::optional<fs::path>& cacheDir, bool offlineMode,
                                         const audio::DownloadOptions& options, const ProgressHandler& progress) {
  auto model = fromPretrained(modelId, tokenizerModelId, cacheDir, cacheDir, offlineMode,
                              Qwen3TTSWiredMemoryPolicy::pin(0.9), options, progress);
  const fs::path tokenizerFolder = repositoryFolder(tokenizerModelId, cacheDir);
  auto encoder = std::make_shared<SpeechTokenizerEncoder>(
      CodecConfiguration::resolve(tokenizerFolder, {model->config.speechTokenizerDecoder, {}}).encoder);
  TTSWeightLoader::loadSpeechTokenizerEncoderWeights(*encoder, tokenizerFolder);
  return {model, encoder};
}

// Returns nothing when talker_config or its speakers are absent, which callers treat as a model
// without named speakers. Text that is not valid JSON throws instead.
std::optional<SpeakerConfig> Qwen3TTSModel::parseSpeakerConfig(const fs::path& configFile) {
  std::string text;
  try {
    text = platform::files::InputFile::readText(configFile);
  } catch (const platform::files::FileError& e) {
    // A pipe or a device is refused like a missing file.
    throw std::system_error(e.error() != 0 ? e.error() : EINVAL, std::generic_category(), e.what());
  }
  const nlohmann::json root = nlohmann::json::parse(text);
  if (!root.is_object() || !root.contains("talker_config") || !root["talker_config"].is_object()) return std::nullopt;
  const auto& t = root["talker_config"];
  // Reads a name-to-number table. A missing key gives an empty table and values of other types are
  // skipped. Names are lowercased, so two that differ only in case share one entry and the later
  // one wins.
  auto integers = [&](const char* key) {
    std::map<std::string, int64_t> table;
    if (!t.contains(key) || !t[key].is_object()) return table;
    for (const auto& [name, value] : t[key].items()) {
      if (value.is_number_integer()) {
        table[platform::text::lowercased(name)] = value.get<int64_t>();
      } else if (value.is_number_float()) {
        const double d = value.get<double>();
        // Accepts whole numbers written as decimals: 3.0 gives 3, while 3.5 is skipped. The bound
        // lies just under the int64 limit of about 9.22e18, beyond which the conversion is
        // undefined.
        if (std::floor(d) == d && std::abs(d) < 9.2e18) table[platform::text::lowercased(name)] = int64_t(d);
      }
    }
    return table;
  };
  SpeakerConfig speakers;
  speakers.speakerIds = integers("spk_id");
  // Without speaker ids the other tables are not read, even if the file lists languages.
  if (speakers.speakerIds.empty()) return std::nullopt;
  if (t.contains("spk_is_dialect") && t["spk_is_dialect"].is_object()) {
    // The table is taken whole or not at all: a single value that is not text leaves
    // speakerDialects empty, and speakerForLanguage then finds no speaker by language.
    bool allText = true;
    for (const auto& [name, value] : t["spk_is_dialect"].items()) allText = allText && value.is_string();
    if (allText)
      for (const auto& [name, value] : t["spk_is_dialect"].items())
        speakers.speakerDialects[platform::text::lowercased(name)] =
            platform::text::lowercased(value.get<std::string>());
  }
  speakers.codecLanguageIds = integers("codec_language_id");
  return speakers;
}

// The order is part of the prompt: the language sits between the think markers, and the optional
// speaker comes after them, before pad and bos. That makes 6 ids without a speaker and 7 with one.
std::vector<int32_t> Qwen3TTSModel::buildCodecPrefix(int64_t languageId, std::optional<int64_t> speakerTokenId) const {
  std::vector<int32_t> ids{CodecTokens::codecThink, CodecTokens::codecThinkBos, int32_t(languageId),
                           CodecTokens::codecThinkEos};
  if (speakerTokenId) ids.push_back(int32_t(*speakerTokenId));
  ids.push_back(CodecTokens::codecPad);
  ids.push_back(CodecTokens::codecBos);
  return ids;
}

// Allows six codec frames per token of the longest text, with a floor of 75 frames (6 s at 12.5 a
// second): 10 tokens give 75, 40 give 240. The caller's maxTokens is applied last and so beats the
// floor: a limit of 50 stays 50. An empty list gets the floor, under the same limit.
int64_t Qwen3TTSModel::maxTokenCap(const std::vector<std::string>& texts, const audio::Qwen3Tokenizer& tok,
                                   const SamplingConfig& sampling) const {
  int64_t longest = 0;
  for (const auto& text : texts) longest = std::max<int64_t>(longest, int64_t(tok.encode(text).size()));
  return std::min<int64_t>(std::max<int64_t>(75, 6 * longest), sampling.maxTokens);
}

}  // namespace qwen3tts
