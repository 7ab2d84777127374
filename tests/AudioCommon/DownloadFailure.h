#pragma once
// Whether a call fails with one of the downloader's cases of the speech library's error (an
// exception of another type passes through).
#include <utility>

#include "AudioCommon/AudioModelError.h"
#include "tests/Support/ThrownError.h"

namespace testhub {

template <class Call>
bool failsToDownload(Call&& call) {
  const auto error = testsupport::thrownError<audio::AudioModelError>(std::forward<Call>(call));
  return error && error->isDownloadFailure();
}

}  // namespace testhub
