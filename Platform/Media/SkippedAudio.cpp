/*
 * Keeps a per-thread stack of open counts, linked through `outer_`, so that damage reported by the
 * decoders reaches the innermost one.
 */
#include "Platform/Media/SkippedAudio.h"

namespace platform::media {
namespace {

thread_local SkippedAudioCount* innermost = nullptr;

}  // namespace

SkippedAudioCount::SkippedAudioCount() : outer_(innermost) { innermost = this; }

SkippedAudioCount::~SkippedAudioCount() {
  // Restored even for a discarded count; counts must therefore end in reverse order of creation.
  innermost = outer_;
  if (discarded_ || !outer_) return;
  SkippedAudio& outer = outer_->skipped_;
  outer.damagedPackets += skipped_.damagedPackets;
  outer.missingSeconds += skipped_.missingSeconds;
}

namespace detail {

void countDamagedPacket() {
  if (innermost) ++innermost->skipped_.damagedPackets;
}

void countMissing(double seconds) {
  if (innermost) innermost->skipped_.missingSeconds += seconds;
}

}  // namespace detail
}  // namespace platform::media
