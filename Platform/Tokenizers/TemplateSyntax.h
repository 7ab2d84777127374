#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Tokenizers/ChatTemplate.h"
#include "Platform/Tokenizers/TemplateValue.h"
#include "Platform/Tokenizers/TokenizerError.h"

namespace platform::tokenizers::chat {

// A construct outside the subset, a syntax error, or a failure while rendering.
inline TokenizerError failure(const std::string& problem) {
  return TokenizerError(TokenizerErrorKind::unsupportedChatTemplate, problem);
}

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }
inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Nesting deeper than any real template is refused, so that a hostile file cannot exhaust the stack.
constexpr int maxNesting = 200;

struct NestingGuard {
  int& depth;
  explicit NestingGuard(int& d) : depth(d) {
    if (++depth > maxNesting) throw failure("the template nests too deeply");
  }
  ~NestingGuard() { --depth; }
};

// An expression of a parsed template.
struct Expr {
  enum class Kind {
    literal,
    variable,
    attribute,
    index,
    slice,
    call,
    filter,
    test,
    notOp,
    negate,
    binary,
    andOp,
    orOp,
    conditional,
    list,
    dict,
    compare
  };
  Kind kind;
  std::string name;  // variable, attribute, filter, test or operator
  Value literal;
  std::vector<std::unique_ptr<Expr>> kids;  // nullptr for an omitted slice bound
  std::vector<std::pair<std::string, std::unique_ptr<Expr>>> kwargs;
  bool negated = false;  // "is not"
};
using ExprPtr = std::unique_ptr<Expr>;

// A statement of a parsed template.
struct Node {
  enum class Kind { text, output, conditional, loop, assign, macro };
  Kind kind;
  std::string text;
  ExprPtr expr;                                                 // output, loop iterable, assigned value
  std::vector<std::pair<ExprPtr, std::vector<Node>>> branches;  // if / elif (a null condition: else)
  std::vector<std::string> targets;                             // loop variables; assignment: name [, attribute]
  ExprPtr filter;                                               // "for x in xs if cond"
  std::vector<Node> body, otherwise;                            // loop or macro body, the loop's else
  std::vector<ExprPtr> defaults;                                // macro: per parameter, null for none
};

// The template as statements, with its whitespace rules applied; throws failure().
std::vector<Node> parseTemplate(const std::string& source);

}  // namespace platform::tokenizers::chat
