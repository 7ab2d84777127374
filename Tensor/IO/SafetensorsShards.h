#pragma once
// Which files of a model folder hold its safetensors weights: the shards named by the folder's index
// when it has a usable one, else the folder's own "*.safetensors" files. Every caller lists shards
// through this one rule and keeps its own errors.
#include <filesystem>
#include <string>
#include <vector>

namespace tensor::io {

struct SafetensorsShards {
  static constexpr const char* indexName = "model.safetensors.index.json";

  // What an index file gave.
  struct Index {
    enum class State {
      absent,     // no such file, or unreadable
      malformed,  // not JSON, no "weight_map" object, or a value that is not text
      refused,    // a name that would leave the folder (`refusedName`, the first in order)
      usable,
    };
    State state = State::absent;
    std::vector<std::string> files;  // usable: the distinct file names, ascending
    std::string refusedName;
  };

  struct Listing {
    enum class Source { index, folder, refused };
    Source source = Source::folder;
    std::vector<std::string> files;  // relative to the folder, in load order
    std::string refusedName;         // refused: the index's first name outside the folder
  };

  // A weight file's own name: longer than ".safetensors", ends with it, and not hidden (the "._"
  // files that copying to some file systems leaves beside each real one, a writer's temporary).
  static bool isWeightFileName(const std::string& name);
  // A name from an index that stays inside the folder: relative, no control characters or
  // backslashes, no empty, "." or ".." segments.
  static bool isInsideName(const std::string& name);

  static Index readIndex(const std::filesystem::path& folder, const std::string& name = indexName);
  // The weight files among the folder's entries, ascending; an unlistable folder gives none.
  static std::vector<std::string> folderFiles(const std::filesystem::path& folder);
  // The index's files when it is usable (an empty map gives an empty list), refused when it names a
  // file outside the folder, else the folder's files.
  static Listing list(const std::filesystem::path& folder);
};

}  // namespace tensor::io
