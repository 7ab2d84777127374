#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace flux2 {

// Failures of reading and matching transformer and VAE weight files. what() is the message.
class Flux2WeightLoaderError : public std::exception {
 public:
  enum class Kind { noWeightsFound, weightMismatch, fileNotFound, incompatibleShape };

  static Flux2WeightLoaderError noWeightsFound(std::string path);
  static Flux2WeightLoaderError weightMismatch(std::string text);
  static Flux2WeightLoaderError fileNotFound(std::string path);
  static Flux2WeightLoaderError incompatibleShape(std::vector<int64_t> expected, std::vector<int64_t> got,
                                                  std::string key);

  Kind kind() const { return kind_; }
  // The path, text or key the case carries.
  const std::string& text() const { return text_; }
  const std::vector<int64_t>& expected() const { return expected_; }
  const std::vector<int64_t>& got() const { return got_; }

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  Flux2WeightLoaderError(Kind kind, std::string text, std::vector<int64_t> expected, std::vector<int64_t> got,
                         std::string message)
      : kind_(kind),
        text_(std::move(text)),
        expected_(std::move(expected)),
        got_(std::move(got)),
        message_(std::move(message)) {}

  Kind kind_;
  std::string text_;
  std::vector<int64_t> expected_;
  std::vector<int64_t> got_;
  std::string message_;
};

}  // namespace flux2
