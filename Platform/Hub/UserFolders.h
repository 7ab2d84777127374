#pragma once

#include <filesystem>

namespace platform {

// The current user's folders: $HOME (else the password database), $XDG_CACHE_HOME (else
// ~/.cache) and $XDG_DATA_HOME (else ~/.local/share). Relative XDG values are ignored, as the
// XDG rules ask.
std::filesystem::path homeDirectory();
std::filesystem::path userCachesDirectory();
std::filesystem::path userDataDirectory();

}  // namespace platform
