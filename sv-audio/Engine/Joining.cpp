#include <algorithm>
#include <filesystem>
#include <string>

#include "sv-audio/Engine/CancelFlag.h"
#include "sv-audio/Engine/Engine.h"
#include "sv-audio/Engine/EngineError.h"
#include "sv-audio/Engine/EngineLog.h"
#include "sv-audio/Engine/JoinedAudio.h"
#include "sv-audio/Engine/Media.h"

namespace svaudio {
namespace {

constexpr int kRate = 24000;
constexpr int kBitRate = 64000;
constexpr double kMaxFileSeconds = 14400;
constexpr size_t kGap = 8400;  // 0.35 s before a file

}  // namespace

nlohmann::json Engine::join(const Request& request) {
  if (const auto problem = outPathProblem(request.out)) throw EngineError::noAudio(*problem);
  if (!request.parts || request.parts->empty())
    throw EngineError::noAudio(std::string(request.parts ? "\"parts\" is empty" : "no \"parts\"") +
                               "; it takes a list of {\"path\": file} and {\"pause\": seconds}");
  // Only one part is held at a time; the joined output goes to the file as it grows.
  JoinedAudio output(*request.out, kRate, kBitRate);
  // Hours of parts are not decoded for a file that cannot be written.
  checkOutput(*request.out);
  int partsCut = 0;
  std::string skipped;  // what decoding the parts left out, for one line
  for (const Request::Part& part : *request.parts) {
    if (cancelFlag().isCancelled()) throw Cancelled();
    if (part.pause) {
      const double seconds = std::clamp(*part.pause, 0.0, 10.0);
      output.appendSilence(static_cast<size_t>(seconds * kRate));
    } else if (part.path) {
      bool cut = false;
      platform::media::SkippedAudioCount count;
      std::vector<float> samples = decodeMono(*part.path, kRate, kMaxFileSeconds, &cut);
      if (count.skipped().any())
        skipped += (skipped.empty() ? "" : "; ") + skippedAudioNote(*part.path, count.skipped());
      partsCut += cut ? 1 : 0;
      if (!output.empty()) output.appendSilence(kGap);
      evenLevelInPlace(samples, 0.1f);
      output.append(samples.data(), samples.size());
    }
  }
  // Only pauses of nothing and parts without a file: there is no audio to write.
  if (output.empty())
    throw EngineError::noAudio(
        "the parts hold no audio: only pauses of 0 s or less and parts with neither \"path\" "
        "nor \"pause\"");
  output.finish();
  if (!skipped.empty()) engineLog.notice("join: " + skipped);
  std::error_code ec;
  const auto size = std::filesystem::file_size(*request.out, ec);
  nlohmann::json result = {{"path", *request.out},
                           {"sec", static_cast<double>(output.length()) / kRate},
                           {"bytes", ec ? int64_t{0} : static_cast<int64_t>(size)}};
  if (partsCut > 0)
    result["warning"] = std::to_string(partsCut) + (partsCut == 1 ? " part is" : " parts are") +
                        " longer than 4 hours: only the first 14400 seconds of each were joined";
  return result;
}

}  // namespace svaudio
