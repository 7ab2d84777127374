#include "sv-audio/Engine/JoinedAudio.h"

#include <algorithm>

#include "sv-audio/Engine/Media.h"
#include "sv-audio/Engine/MediaError.h"

namespace svaudio {
namespace {

constexpr size_t kFade = 480;                  // 20 ms at 24 kHz
constexpr uint64_t kMostSamples = 4294967295;  // the writer's frame-count limit
constexpr size_t kBlock = 1 << 16;

// Multiplies sample i from the start and from the end of [begin, end) by i / n, i < n.
void fadeIn(float* samples, size_t n) {
  for (size_t i = 0; i < n; ++i) samples[i] *= static_cast<float>(i) / static_cast<float>(n);
}
void fadeOut(float* end, size_t n) {
  for (size_t i = 0; i < n; ++i)
    end[-1 - static_cast<std::ptrdiff_t>(i)] *= static_cast<float>(i) / static_cast<float>(n);
}

}  // namespace

JoinedAudio::JoinedAudio(std::string out, int rate, int bitRate)
    : out_(std::move(out)), rate_(rate), bitRate_(bitRate) {
  // An extension that names no container for AAC fails before any part is decoded.
  try {
    platform::media::aacContainer(out_);
  } catch (const std::exception&) {
    throw writeFailure(out_, std::current_exception());
  }
}

JoinedAudio::~JoinedAudio() = default;

void JoinedAudio::write(const float* samples, size_t count) {
  try {
    if (!file_) {
      file_.emplace(out_, platform::files::TemporaryName::hiddenUnique);
      encoder_ = std::make_unique<platform::media::AacEncoder>(file_->descriptor(), out_, rate_, bitRate_);
    }
    encoder_->append(samples, count);
  } catch (const std::exception&) {
    throw writeFailure(out_, std::current_exception());
  }
}

// Writes all but the last `keep` pending samples.
void JoinedAudio::flush(size_t keep) {
  if (pending_.size() <= keep) return;
  const size_t count = pending_.size() - keep;
  write(pending_.data(), count);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
}

void JoinedAudio::append(const float* samples, size_t count) {
  if (count > kMostSamples - total_) throw MediaError::encode("signal too long");
  total_ += count;
  pending_.insert(pending_.end(), samples, samples + count);
  // With more than twice the fade in hand, the fade-in is the whole 480 samples.
  if (!fadedIn_ && pending_.size() > 2 * kFade) {
    fadeIn(pending_.data(), kFade);
    fadedIn_ = true;
  }
  if (fadedIn_) flush(kFade);
}

void JoinedAudio::appendSilence(size_t count) {
  const std::vector<float> zeros(std::min(count, kBlock), 0.0f);
  for (size_t left = count; left > 0;) {
    const size_t n = std::min(left, zeros.size());
    append(zeros.data(), n);
    left -= n;
  }
}

void JoinedAudio::finish() {
  // The fades of the whole output: n = min(length / 2, 480) at both ends.
  const size_t n = fadedIn_ ? kFade : pending_.size() / 2;
  if (!fadedIn_) fadeIn(pending_.data(), n);
  fadeOut(pending_.data() + pending_.size(), n);
  flush(0);
  if (!file_) write(nullptr, 0);
  try {
    encoder_->finish();
    file_->commit();
  } catch (const std::exception&) {
    throw writeFailure(out_, std::current_exception());
  }
}

}  // namespace svaudio
