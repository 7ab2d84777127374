/*
 * Builds the category loggers on AudioLog::channel, which the header defines ahead of them and so
 * is initialized first.
 */
#include "AudioCommon/AudioLog.h"

namespace audio {

const Logger AudioLog::modelLoading{AudioLog::channel, "com.cantoral", "ModelLoading"};
const Logger AudioLog::inference{AudioLog::channel, "com.cantoral", "Inference"};
const Logger AudioLog::download{AudioLog::channel, "com.cantoral", "Download"};
const Logger AudioLog::pipeline{AudioLog::channel, "com.cantoral", "Pipeline"};

}  // namespace audio
