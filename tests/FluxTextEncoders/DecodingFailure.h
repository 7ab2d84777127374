#pragma once
// Whether a call fails with one of the configuration decoding cases of the text encoders' error
// (an exception of another type passes through).
#include <utility>

#include "FluxTextEncoders/FluxEncoderError.h"
#include "tests/Support/ThrownError.h"

namespace fluxtext::testfiles {

template <class Call>
bool failsToDecode(Call&& call) {
  const auto error = testsupport::thrownError<fluxtext::FluxEncoderError>(std::forward<Call>(call));
  return error && error->decoding();
}

}  // namespace fluxtext::testfiles
