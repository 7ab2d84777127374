#pragma once
// The tensor library's one error type.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tensor {

class TensorError : public std::runtime_error {
 public:
  enum class Kind {
    invalidArgument,    // an op's arguments (shape mismatch, bad axis, unsupported dtype...)
    file,               // reading or writing a safetensors or .npy file
    mappedFileChanged,  // a mapped file changed under the work that read it (io::checkMappedFiles)
    update,             // a module's parameters refused an update (nn::Module::update)
  };

  // An op's invalid arguments.
  explicit TensorError(const std::string& message) : TensorError(Kind::invalidArgument, message) {}

  static TensorError file(const std::string& message) { return {Kind::file, message}; }
  // With changedMappedFile's text.
  static TensorError mappedFileChanged(const std::string& message) { return {Kind::mappedFileChanged, message}; }
  static TensorError update(const std::string& message, std::vector<std::string> unknownKeys,
                            std::vector<std::string> missingKeys, std::vector<std::string> shapeMismatches) {
    TensorError e(Kind::update, message);
    e.unknownKeys_ = std::move(unknownKeys);
    e.missingKeys_ = std::move(missingKeys);
    e.shapeMismatches_ = std::move(shapeMismatches);
    return e;
  }

  Kind kind() const { return kind_; }
  // A file's failure, a mapped file's change among them.
  bool isFileFailure() const { return kind_ == Kind::file || kind_ == Kind::mappedFileChanged; }

  // What an update refused: keys given that name no parameter, parameters not given, and
  // "key: expected [..], got [..]" for each shape that differs.
  const std::vector<std::string>& unknownKeys() const { return unknownKeys_; }
  const std::vector<std::string>& missingKeys() const { return missingKeys_; }
  const std::vector<std::string>& shapeMismatches() const { return shapeMismatches_; }

 private:
  TensorError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
  std::vector<std::string> unknownKeys_, missingKeys_, shapeMismatches_;
};

}  // namespace tensor
