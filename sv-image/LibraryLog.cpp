#include "sv-image/LibraryLog.h"

#include "ErnieImage/ErnieLog.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Platform/Image/ImageLog.h"
#include "Platform/Logging/ProgressLog.h"

namespace svimage {

// The switches are inline constant-initialised statics in their headers, so setting them needs no
// link to the libraries themselves (the front end also builds without the families).
void LibraryLog::setEnabled(bool enabled) {
  flux2::Flux2Debug::enabled.store(enabled);
  ernie::ernieVerbose.store(enabled);
  platform::ImageLog::channel.enabled.store(enabled);
  platform::logging::ProgressLog::channel.enabled.store(enabled);
}

}  // namespace svimage
