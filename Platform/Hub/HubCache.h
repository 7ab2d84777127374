#pragma once
// Where the model hub's own client keeps its downloads, and how a repository is named there:
// <cache>/models--<org>--<name>/snapshots/<revision>/…, refs/<branch> naming the revision.
#include <filesystem>
#include <optional>
#include <string>

namespace platform::hub {

// $HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub, as the hub's own tools look;
// an empty variable counts as unset and a leading "~" is the home folder. Read afresh each call.
std::filesystem::path hubCacheDirectory();

// "models--org--name".
std::string hubCacheFolderName(const std::string& repoId);

// The blob a file of a snapshot stands for: when `file` lies in a snapshot of a cached repository
// (models--…/snapshots/<revision>/…, its folders no links out of it) and its links lead to a file
// of that same repository's blobs/, that file; none for anything else (a link to a file elsewhere,
// a file that is not a blob, a path outside any snapshot).
std::optional<std::filesystem::path> snapshotBlob(const std::filesystem::path& file);

}  // namespace platform::hub
