#include "sv-image/EngineError.h"

#include "sv-image/FailureText.h"

namespace svimage {

EngineError::EngineError(Kind kind, std::string text)
    : kind_(kind),
      text_(std::move(text)),
      display_(std::string(kind == Kind::config ? "config" : "missing") + "(" + FailureText::quoted(text_) + ")") {}

}  // namespace svimage
