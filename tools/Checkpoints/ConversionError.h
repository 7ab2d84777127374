#pragma once
// The one error type of the checkpoint readers and the converters; what() is the line a converter
// prints after its name.
#include <stdexcept>
#include <string>

namespace checkpoints {

class ConversionError : public std::runtime_error {
 public:
  enum class Kind {
    // A checkpoint a converter cannot take: the message says what is wrong with it.
    refused,
    // A file that is not what it claims to be, or cannot be read or written: "<file>: <reason>".
    badFile,
    // A file whose bytes are no tar archive at all (its first block already), as opposed to an
    // archive broken further in: what a reader of .nemo files is handed in place of one.
    notATarArchive,
  };

  explicit ConversionError(const std::string& message) : ConversionError(Kind::refused, message) {}
  static ConversionError badFile(const std::string& file, const std::string& reason) {
    return {Kind::badFile, file + ": " + reason};
  }
  static ConversionError notATarArchive(const std::string& file, const std::string& reason) {
    return {Kind::notATarArchive, file + ": " + reason};
  }

  Kind kind() const { return kind_; }

 private:
  ConversionError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

}  // namespace checkpoints
