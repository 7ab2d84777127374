#include <algorithm>
#include <filesystem>

#include "AudioCommon/AudioFileLoader.h"
#include "sv-audio/Engine/CancelFlag.h"
#include "sv-audio/Engine/Engine.h"
#include "sv-audio/Engine/EngineError.h"
#include "sv-audio/Engine/Media.h"

namespace svaudio {
namespace {

constexpr int kRate = 24000;
constexpr int64_t kMaxFileSamples = 345600000;  // 14400 s
constexpr double kMaxFileSeconds = 14400;
constexpr size_t kGap = 8400;  // 0.35 s before a file
constexpr size_t kFade = 480;  // 20 ms

}  // namespace

nlohmann::json Engine::join(const Request& request) {
  if (!request.out || !request.parts || request.parts->empty()) throw EngineError::noAudio();
  std::vector<float> output;
  for (const Request::Part& part : *request.parts) {
    if (cancelFlag().isCancelled()) throw Cancelled();
    if (part.pause) {
      const double seconds = std::clamp(*part.pause, 0.0, 10.0);
      output.insert(output.end(), static_cast<size_t>(seconds * kRate), 0.0f);
    } else if (part.path) {
      std::vector<float> samples;
      try {
        samples = audio::AudioFileLoader::load(*part.path, kRate, audio::ResampleQuality::standard,
                                               audio::AudioChannelSelection::mixAll(), kMaxFileSamples);
      } catch (...) {
        samples = decodeTrack(*part.path, kRate, kMaxFileSeconds);
      }
      if (!output.empty()) output.insert(output.end(), kGap, 0.0f);
      const std::vector<float> levelled = evenLevel(samples, 0.1f);
      output.insert(output.end(), levelled.begin(), levelled.end());
    }
  }
  const size_t n = std::min(output.size() / 2, kFade);
  for (size_t i = 0; i < n; ++i) {
    const float gain = static_cast<float>(i) / static_cast<float>(n);
    output[i] *= gain;
    output[output.size() - 1 - i] *= gain;
  }
  writeM4A(output, kRate, *request.out);
  std::error_code ec;
  const auto size = std::filesystem::file_size(*request.out, ec);
  return {{"path", *request.out},
          {"sec", static_cast<double>(output.size()) / kRate},
          {"bytes", ec ? int64_t{0} : static_cast<int64_t>(size)}};
}

}  // namespace svaudio
