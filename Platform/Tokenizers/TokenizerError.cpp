/*
 * Maps each error kind to the fixed text that the TokenizerError constructor puts in front of its
 * detail.
 */
#include "Platform/Tokenizers/TokenizerError.h"

namespace platform::tokenizers {

const char* errorText(TokenizerErrorKind kind) {
  switch (kind) {
    case TokenizerErrorKind::missingFile:
      return "missing tokenizer file";
    case TokenizerErrorKind::malformedJson:
      return "malformed tokenizer JSON";
    case TokenizerErrorKind::invalidContent:
      return "invalid tokenizer content";
    case TokenizerErrorKind::unsupportedType:
      return "unsupported tokenizer component";
    case TokenizerErrorKind::unsupportedChatTemplate:
      return "unsupported chat template";
  }
  // Reached only by a value outside the enumerators; without a default case, compilers can warn
  // when a new kind is left out.
  return "tokenizer error";
}

}  // namespace platform::tokenizers
