/*
 * Defines the live-audio loggers, which share one channel and one subsystem string and differ only
 * in category, so messages can be told apart by their source.
 */
#include "AudioCommon/LiveAudio/LiveAudioLog.h"

namespace audio {

const Logger LiveAudioLog::audioIO{AudioLog::channel, "audio.vorsalin", "AudioIO"};
const Logger LiveAudioLog::fullDuplex{AudioLog::channel, "audio.vorsalin", "FullDuplexAudioIO"};
const Logger LiveAudioLog::player{AudioLog::channel, "audio.vorsalin", "StreamingAudioPlayer"};
const Logger LiveAudioLog::systemTap{AudioLog::channel, "audio.vorsalin", "SystemAudioTap"};
const Logger LiveAudioLog::modelLoader{AudioLog::channel, "audio.vorsalin", "ModelLoader"};

}  // namespace audio
