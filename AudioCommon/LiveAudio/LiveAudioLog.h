#pragma once

#include "AudioCommon/AudioLog.h"

namespace audio {

// The live-audio classes and the model loader log under their own subsystem, one category each.
struct LiveAudioLog {
  static const Logger audioIO;
  static const Logger fullDuplex;
  static const Logger player;
  static const Logger systemTap;
  static const Logger modelLoader;
};

}  // namespace audio
