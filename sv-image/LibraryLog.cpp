#include "sv-image/LibraryLog.h"

#include "Flux2Core/Utils/Flux2Debug.h"

namespace svimage {

// Flux2Debug's channel is an inline constant-initialised static in its header, so switching it
// needs no link to the rest of the FLUX.2 library.
void LibraryLog::setEnabled(bool enabled) { flux2::Flux2Debug::enabled.store(enabled); }

}  // namespace svimage
