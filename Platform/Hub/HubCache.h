#pragma once
// Where the model hub's own client keeps its downloads, and how a repository is named there:
// <cache>/models--<org>--<name>/snapshots/<revision>/…, refs/<branch> naming the revision.
#include <filesystem>
#include <string>

namespace platform::hub {

// $HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub, as the hub's own tools look;
// an empty variable counts as unset and a leading "~" is the home folder. Read afresh each call.
std::filesystem::path hubCacheDirectory();

// "models--org--name".
std::string hubCacheFolderName(const std::string& repoId);

}  // namespace platform::hub
