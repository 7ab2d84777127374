/*
 * Defines one logger each for the PNG, JPEG and TIFF codecs, all built on ImageLog's channel.
 */
#include "Platform/Image/ImageLog.h"

namespace platform {

const logging::Logger ImageLog::png{ImageLog::channel, "PlatformImage", "png"};
const logging::Logger ImageLog::jpeg{ImageLog::channel, "PlatformImage", "jpeg"};
const logging::Logger ImageLog::tiff{ImageLog::channel, "PlatformImage", "tiff"};

}  // namespace platform
