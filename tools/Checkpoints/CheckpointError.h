#pragma once
// The one error type of the checkpoint readers: a file that is not what it claims to be.
#include <stdexcept>
#include <string>

namespace checkpoints {

class CheckpointError : public std::runtime_error {
 public:
  CheckpointError(const std::string& file, const std::string& reason) : std::runtime_error(file + ": " + reason) {}
};

}  // namespace checkpoints
