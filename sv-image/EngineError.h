#pragma once

#include <exception>
#include <string>

namespace svimage {

// The front end's own failures. Its display text is the case name with its text, such as
// config("vae") or missing("transformer, vae").
class EngineError : public std::exception {
 public:
  enum class Kind { config, missing };

  static EngineError config(std::string text) { return EngineError(Kind::config, std::move(text)); }
  static EngineError missing(std::string text) { return EngineError(Kind::missing, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  EngineError(Kind kind, std::string text);

  Kind kind_;
  std::string text_;
  std::string display_;
};

}  // namespace svimage
