#pragma once
// The one error type of the JSON library's checked reads.
#include <stdexcept>
#include <string>
#include <utility>

namespace platform {

// what() says the key and what was wrong with its value.
class JsonError : public std::invalid_argument {
 public:
  enum class Kind {
    typeMismatch,     // a value of the wrong JSON type under a key that a strict read takes
    sizeOutOfBounds,  // a configuration size out of its bounds (ConfigSize)
  };

  // "Type mismatch for key "<key>": expected <expected>".
  static JsonError typeMismatch(std::string key, const std::string& expected) {
    const std::string message = "Type mismatch for key \"" + key + "\": expected " + expected;
    return {Kind::typeMismatch, std::move(key), message};
  }
  static JsonError sizeOutOfBounds(std::string key, const std::string& message) {
    return {Kind::sizeOutOfBounds, std::move(key), message};
  }

  Kind kind() const { return kind_; }
  const std::string& key() const { return key_; }

 private:
  JsonError(Kind kind, std::string key, const std::string& message)
      : std::invalid_argument(message), kind_(kind), key_(std::move(key)) {}
  Kind kind_;
  std::string key_;
};

}  // namespace platform
