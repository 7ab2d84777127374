/*
 * Range checks for sizes, which hand back the accepted value so that a check can wrap the place
 * where it is read. A list is checked for its length first, then entry by entry through the
 * single-value check, and the first failure throws.
 */
#include "Platform/Json/ConfigSize.h"

namespace platform {

int64_t ConfigSize::check(const std::string& key, int64_t value, int64_t most, int64_t least) {
  if (value < least || value > most)
    throw JsonError::sizeOutOfBounds(key, "configuration key \"" + key + "\" is " + std::to_string(value) +
                                              "; it must be from " + std::to_string(least) + " to " +
                                              std::to_string(most));
  return value;
}

// Returns the caller's own list, not a copy, so the result must not outlive the vector passed in.
const std::vector<int64_t>& ConfigSize::checkList(const std::string& key, const std::vector<int64_t>& values,
                                                  int64_t most, int64_t least, size_t leastCount) {
  if (values.size() < leastCount || values.size() > size_t(kListLength))
    throw JsonError::sizeOutOfBounds(key, "configuration key \"" + key + "\" lists " + std::to_string(values.size()) +
                                              " sizes; it must list from " + std::to_string(leastCount) + " to " +
                                              std::to_string(kListLength));
  // The index becomes part of the key, so a bad third entry of "widths" is reported as
  // "widths[2]".
  for (size_t i = 0; i < values.size(); ++i) check(key + "[" + std::to_string(i) + "]", values[i], most, least);
  return values;
}

}  // namespace platform
