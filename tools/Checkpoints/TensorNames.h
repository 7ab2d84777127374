#pragma once
// How long a tensor's name may be. Checkpoints name their tensors in a few dozen characters; the
// converters match names against their renames with std::regex, which takes a stack frame per
// character, and the state-dictionary reader joins the keys of nested dictionaries: a hostile
// file's name of a few hundred kilobytes would overrun the stack, or, joined level after level
// from one key held in the memo, take gigabytes.
#include <cstddef>
#include <optional>
#include <string>

namespace checkpoints {

constexpr size_t kLongestTensorName = 1024;

// Why `name` cannot be a tensor's name; none when it can.
inline std::optional<std::string> overlongTensorName(const std::string& name) {
  if (name.size() <= kLongestTensorName) return std::nullopt;
  return "a tensor name of " + std::to_string(name.size()) + " bytes (names of at most " +
         std::to_string(kLongestTensorName) + " are read)";
}

}  // namespace checkpoints
