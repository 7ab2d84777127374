/*
 * Composes each failure's display text when the error is built, so that what() only has to return
 * a pointer to a stored string.
 */
#include "sv-image/EngineError.h"

#include "sv-image/FailureText.h"

namespace svimage {

// display_ can read text_ because members are initialised in declaration order, text_ before
// display_.
EngineError::EngineError(Kind kind, std::string text)
    : kind_(kind),
      text_(std::move(text)),
      display_(std::string(kind == Kind::config ? "config" : "missing") + "(" + FailureText::quoted(text_) + ")") {}

// The constructor words any kind but config as "missing(...)", so the display text is replaced
// here.
EngineError EngineError::imageFile(int code, const std::string& detail) {
  EngineError error(Kind::imageFile, detail);
  error.code_ = code;
  error.display_ = "The operation couldn\u2019t be completed. (sv-image error " + std::to_string(code) + ".)" +
                   (detail.empty() ? "" : " " + detail);
  return error;
}

}  // namespace svimage
