#pragma once
// Which files of a model folder hold its safetensors weights. A folder may hold the same weights
// twice (a single file beside a float32 series, say), so exactly one set is read: the shards named
// by the folder's index when it has a usable one, else a single file of the known names, else one
// complete numbered series, else the folder's own "*.safetensors" files. The choice never depends
// on the order in which the file system lists the folder. Every caller lists shards through this
// one rule and keeps its own errors.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tensor::io {

struct SafetensorsShards {
  static constexpr const char* indexName = "model.safetensors.index.json";
  // The index a diffusers folder keeps beside its numbered series; read when `indexName` is absent.
  static constexpr const char* diffusersIndexName = "diffusion_pytorch_model.safetensors.index.json";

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

  // "stem-00001-of-00004.safetensors" read as ("stem", 1, 4); the stem may hold hyphens and dots.
  struct Shard {
    std::string stem;
    int64_t index;  // 1-based
    int64_t total;  // at most 10000
    bool operator==(const Shard&) const = default;
  };

  struct Listing {
    enum class Source {
      index,    // the index's files
      single,   // one file of a single-file name (or the files of a single-file prefix)
      series,   // the first complete numbered series, ordered by stem then total
      folder,   // none of those: every weight file of the folder
      refused,  // the index names a file outside the folder
    };
    Source source = Source::folder;
    std::vector<std::string> files;  // relative to the folder, in load order
    std::string refusedName;         // refused: the index's first name outside the folder
    std::string index;               // index or refused: the index file's name
  };

  // A weight file's own name: longer than ".safetensors", ends with it, and not hidden (the "._"
  // files that copying to some file systems leaves beside each real one, a writer's temporary).
  static bool isWeightFileName(const std::string& name);
  // A name from an index that stays inside the folder: relative, no control characters or
  // backslashes, no empty, "." or ".." segments.
  static bool isInsideName(const std::string& name);
  // The parts of a numbered shard's name: at least "-<index>-of-<total>" before ".safetensors",
  // both decimal in full (leading zeros or "+" allowed), 1 <= index <= total <= 10000.
  static std::optional<Shard> shardOf(const std::string& name);

  static Index readIndex(const std::filesystem::path& folder, const std::string& name = indexName);
  // The weight files among the folder's entries, ascending; an unlistable folder gives none.
  static std::vector<std::string> folderFiles(const std::filesystem::path& folder);

  // The one set among `names` (weight file names, ascending): the first name in `singleFileNames`
  // alone; else every name that begins with one of `singleFilePrefixes`; else the first complete
  // series by index (of two names for one shard, the later in order); else all of `names`.
  static Listing choose(const std::vector<std::string>& names, const std::set<std::string>& singleFileNames,
                        const std::vector<std::string>& singleFilePrefixes = {});
  // The single-file names of a folder without an index.
  static const std::set<std::string>& singleFileNames();
  // The index's files when it is usable (an empty map gives an empty list), refused when it names a
  // file outside the folder, else the choice among the folder's files with the single-file names.
  // The index is `indexName`, or `diffusersIndexName` when the folder has no `indexName`.
  static Listing list(const std::filesystem::path& folder);
};

}  // namespace tensor::io
