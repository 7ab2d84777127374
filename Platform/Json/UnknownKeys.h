#pragma once
// Keys of a configuration or a request that its reader does not take. Such keys are ignored, so a
// misspelt one would change nothing without a word ("stesp" leaves the default steps); each is
// named instead, once per process, with the key it most likely stands for.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct UnknownKeys {
  using Known = std::vector<std::string_view>;

  // The keys of `object` (none when it is no object) that are not in `known`, in its order.
  static std::vector<std::string> of(const nlohmann::json& object, const Known& known);

  // The known key nearest to `key` in single-character edits (a swap of two neighbours counts as
  // one), when it is near enough to be a slip: at most one edit for keys of up to four characters,
  // two up to eight, three beyond. None otherwise; the first such key on a tie.
  static std::optional<std::string_view> nearest(std::string_view key, const Known& known);

  // "unknown key "KEY" in WHERE, ignored: did you mean "NEAR"?", or, with no key near it,
  // "unknown key "KEY" in WHERE, ignored: it takes A, B or C".
  static std::string describe(std::string_view key, std::string_view where, const Known& known);

  // Appends to `lines` (nothing when null) the descriptions of the unknown keys of `object` that
  // this process has not named before for the same `where`: a parent that repeats a key in every
  // request hears of it once. Past 1024 keys named a process names no new ones, so that a parent
  // sending ever new keys cannot grow what it remembers without end.
  static void firstMentions(const nlohmann::json& object, std::string_view where, const Known& known,
                            std::vector<std::string>* lines);
};

}  // namespace platform
