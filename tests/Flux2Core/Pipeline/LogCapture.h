/*
 * Flux2Debug's switch and level are static, shared by the whole test process, so capturedLog saves
 * both, runs the body with stdout captured and puts them back on the normal and the throwing path
 * alike.
 */
#pragma once
// Runs a block with the FLUX.2 log at a chosen level and returns what it printed.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Flux2Core/Utils/Flux2Debug.h"

namespace flux2::testing {

inline std::string capturedLog(const std::function<void()>& body, Flux2Debug::Level level = Flux2Debug::Level::info) {
  const bool wasEnabled = Flux2Debug::enabled;
  const Flux2Debug::Level wasLevel = Flux2Debug::minLevel;
  Flux2Debug::enabled = true;
  Flux2Debug::minLevel = level;
  ::testing::internal::CaptureStdout();
  // The capture has to be closed before the exception leaves, since gtest allows only one stdout
  // capture at a time.
  try {
    body();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    Flux2Debug::enabled = wasEnabled;
    Flux2Debug::minLevel = wasLevel;
    throw;
  }
  std::string text = ::testing::internal::GetCapturedStdout();
  Flux2Debug::enabled = wasEnabled;
  Flux2Debug::minLevel = wasLevel;
  return text;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace flux2::testing
