#pragma once

#include <exception>
#include <string>

namespace svimage {

// The front end's own failures. The display text of config and missing is the case name with its
// text, such as config("vae") or missing("transformer, vae"). imageFile is a failure of the PNG
// writer, in the error domain "sv-image": code 1 when the temporary file cannot be created, 2 when
// encoding or writing it fails; its text is the domain's standard one followed by the file and the
// system's reason, when there is one.
class EngineError : public std::exception {
 public:
  enum class Kind { config, missing, imageFile };

  static EngineError config(std::string text) { return EngineError(Kind::config, std::move(text)); }
  static EngineError missing(std::string text) { return EngineError(Kind::missing, std::move(text)); }
  static EngineError imageFile(int code, const std::string& detail = "");

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The domain code of an imageFile failure, 0 for the others.
  int code() const { return code_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  EngineError(Kind kind, std::string text);

  Kind kind_;
  std::string text_;
  std::string display_;
  int code_ = 0;
};

}  // namespace svimage
