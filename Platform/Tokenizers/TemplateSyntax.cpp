/*
 * Parses a chat template in a Jinja-like syntax into a tree of nodes. scan first cuts the source
 * into text, output tags and statement tags and settles the white space around them.
 * StatementParser then goes through these pieces in order, hands the inside of each tag to
 * lexExpression and an ExpressionParser, and recurses for the bodies of blocks. ExpressionParser
 * descends through one method per precedence level, from the loosest to the tightest. Malformed
 * input is reported by throwing a failure.
 */
#include "Platform/Tokenizers/TemplateSyntax.h"

#include <algorithm>
#include <cctype>

namespace platform::tokenizers::chat {

namespace {

// For a string token, text holds the content with quotes removed and escapes resolved; for other
// kinds it is the source text, empty for end.
struct Token {
  enum class Kind { name, string, integer, number, op, end };
  Kind kind;
  std::string text;
};

std::vector<Token> lexExpression(const std::string& src) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < src.size()) {
    const char c = src[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      while (j < src.size() && (std::isalnum(static_cast<unsigned char>(src[j])) || src[j] == '_')) ++j;
      tokens.push_back({Token::Kind::name, src.substr(i, j - i)});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t j = i;
      bool fraction = false;
      // A dot belongs to the number only if a digit follows and no dot came before: "1.5" is one
      // number, while "1.x" gives the integer 1, a dot and a name.
      while (j < src.size() && (std::isdigit(static_cast<unsigned char>(src[j])) ||
                                (src[j] == '.' && !fraction && j + 1 < src.size() &&
                                 std::isdigit(static_cast<unsigned char>(src[j + 1]))))) {
        if (src[j] == '.') fraction = true;
        ++j;
      }
      tokens.push_back({fraction ? Token::Kind::number : Token::Kind::integer, src.substr(i, j - i)});
      i = j;
    } else if (c == '\'' || c == '"') {
      std::string text;
      size_t j = i + 1;
      for (; j < src.size() && src[j] != c; ++j) {
        if (src[j] == '\\' && j + 1 < src.size()) {
          const char e = src[++j];
          switch (e) {
            case 'n':
              text += '\n';
              break;
            case 't':
              text += '\t';
              break;
            case 'r':
              text += '\r';
              break;
            case '\\':
              text += '\\';
              break;
            case '\'':
              text += '\'';
              break;
            case '"':
              text += '"';
              break;
            default:
              // An unknown escape keeps its backslash, so "\d" stays two characters.
              text += '\\';
              text += e;
          }
        } else {
          text += src[j];
        }
      }
      if (j >= src.size()) throw failure("a string literal is not closed");
      tokens.push_back({Token::Kind::string, text});
      // Steps over the closing quote.
      i = j + 1;
    } else {
      // Two-character operators come first, because the first hit wins; otherwise "==" would be
      // read as two "=" tokens.
      static const char* const ops[] = {"==", "!=", "<=", ">=", "//", "**", "<", ">", "+", "-", "*", "/", "%",
                                        "~",  "|",  ".",  ",",  ":",  "(",  ")", "[", "]", "{", "}", "="};
      bool found = false;
      for (const char* op : ops) {
        const size_t n = std::char_traits<char>::length(op);
        if (src.compare(i, n, op) == 0) {
          tokens.push_back({Token::Kind::op, op});
          i += n;
          found = true;
          break;
        }
      }
      if (!found) throw failure(std::string("unexpected character '") + c + "'");
    }
  }
  // The end token is a sentinel: the parser's peek and next stop at it and thus need no bounds
  // checks of their own.
  tokens.push_back({Token::Kind::end, ""});
  return tokens;
}

// One piece of the template: text, an output tag or a statement tag.
struct Piece {
  enum class Kind { text, output, statement };
  Kind kind;
  std::string text;  // the text, or the tag's inside
};

// End of a tag starting at `from`, skipping string literals; npos when unclosed.
size_t tagEnd(const std::string& src, size_t from, const char* close) {
  char quote = 0;
  for (size_t i = from; i + 1 < src.size(); ++i) {
    const char c = src[i];
    if (quote) {
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == close[0] && src[i + 1] == close[1]) {
      return i;
    }
  }
  return std::string::npos;
}

// Cuts the template into pieces and applies the white space rules. In "x\n  {% if a %}\ny" the
// indentation before the tag and the line feed after it both go, which leaves the texts "x\n" and
// "y". Comments yield no piece, but they affect the white space around them like statements do.
std::vector<Piece> scan(const std::string& src) {
  std::vector<Piece> pieces;
  size_t pos = 0;
  bool trimNext = false;    // a "-" before the last closing: strip white space after it
  bool afterBlock = false;  // the last tag was a statement or comment: drop one line feed
  while (pos <= src.size()) {
    // A brace opens a tag only when followed by another brace, a percent sign or a hash; other
    // braces are ordinary text.
    size_t open = src.find('{', pos);
    while (open != std::string::npos && open + 1 < src.size() && src[open + 1] != '{' && src[open + 1] != '%' &&
           src[open + 1] != '#')
      open = src.find('{', open + 1);
    // A lone brace at the very end of the source is text as well.
    if (open != std::string::npos && open + 1 >= src.size()) open = std::string::npos;
    std::string text = src.substr(pos, open == std::string::npos ? std::string::npos : open - pos);
    // The flags set by the previous tag act on the text after it, so they are applied before the
    // next tag trims the same text from its other end.
    if (afterBlock && !text.empty() && text[0] == '\n') text.erase(0, 1);
    if (trimNext) {
      size_t k = 0;
      while (k < text.size() && isSpace(text[k])) ++k;
      text.erase(0, k);
    }
    if (open == std::string::npos) {
      if (!text.empty()) pieces.push_back({Piece::Kind::text, text});
      break;
    }
    const char kind = src[open + 1];
    size_t inner = open + 2;
    // A "-" right after the opening strips all white space before the tag, and a "+" keeps the
    // indentation that would otherwise go.
    const bool trimBefore = inner < src.size() && src[inner] == '-';
    const bool keepIndent = inner < src.size() && src[inner] == '+';
    if (trimBefore || keepIndent) ++inner;
    if (trimBefore) {
      while (!text.empty() && isSpace(text.back())) text.pop_back();
    } else if (kind != '{' && !keepIndent) {
      // Indentation before a block or comment tag that starts its line goes.
      size_t k = open;
      while (k > pos && isBlank(src[k - 1])) --k;
      // Blanks are removed only if they reach back to a line start. After another tag on the same
      // line, the walk stops at that tag's closing brace and the blanks stay.
      if (k == 0 || src[k - 1] == '\n')
        while (!text.empty() && isBlank(text.back())) text.pop_back();
    }
    if (!text.empty()) pieces.push_back({Piece::Kind::text, text});
    const char* close = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
    // Quotes mean nothing in a comment, so a plain search finds its end; an apostrophe in the
    // comment would mislead tagEnd.
    const size_t end = kind == '#' ? src.find("#}", inner) : tagEnd(src, inner, close);
    if (end == std::string::npos) throw failure("a tag is not closed");
    size_t innerEnd = end;
    // Requiring innerEnd > inner keeps the single "-" of "{%-%}" from counting for both sides.
    trimNext = innerEnd > inner && src[innerEnd - 1] == '-';
    const bool keepLineFeed = innerEnd > inner && src[innerEnd - 1] == '+';
    if (trimNext || keepLineFeed) --innerEnd;
    if (kind != '#')
      pieces.push_back(
          {kind == '{' ? Piece::Kind::output : Piece::Kind::statement, src.substr(inner, innerEnd - inner)});
    // Output tags keep the line feed after them, since it belongs to the text being produced.
    afterBlock = kind != '{' && !keepLineFeed;
    pos = end + 2;
  }
  return pieces;
}

ExprPtr make(Expr::Kind kind, std::string name = {}) {
  auto e = std::make_unique<Expr>();
  e->kind = kind;
  e->name = std::move(name);
  return e;
}

// Recursive descent over the tokens of one tag. Binary operators are gathered in loops that make
// the tree so far the left operand, so "a - b - c" is read as "(a - b) - c". The parser can stop
// between expressions, which lets StatementParser read keywords and names from the same token
// stream.
class ExpressionParser {
 public:
  explicit ExpressionParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  ExprPtr parseAll() {
    auto e = expression();
    expectEnd();
    return e;
  }
  // Entry point for every nested expression, such as those in parentheses, subscripts, lists and
  // arguments; they share depth_ with the guards in notExpr and unary.
  ExprPtr expression() {
    NestingGuard guard(depth_);
    return conditional();
  }
  void expectEnd() const {
    if (peek().kind != Token::Kind::end) throw failure("unexpected \"" + peek().text + "\"");
  }
  // Clamped to the last token, so looking past the end gives the end token.
  const Token& peek(size_t ahead = 0) const { return tokens_[std::min(at_ + ahead, tokens_.size() - 1)]; }
  bool isName(const char* name, size_t ahead = 0) const {
    return peek(ahead).kind == Token::Kind::name && peek(ahead).text == name;
  }
  bool isOp(const char* op) const { return peek().kind == Token::Kind::op && peek().text == op; }
  // Returns a copy and moves on; past the end it keeps returning the end token.
  Token next() { return tokens_[std::min(at_++, tokens_.size() - 1)]; }
  void expectOp(const char* op) {
    if (!isOp(op)) throw failure(std::string("expected \"") + op + "\" but found \"" + peek().text + "\"");
    ++at_;
  }
  std::string expectName() {
    if (peek().kind != Token::Kind::name) throw failure("expected a name but found \"" + peek().text + "\"");
    return next().text;
  }

 private:
  // The children are value, condition and alternative, in that order: "a if b else c" gives a, b,
  // c.
  ExprPtr conditional() {
    auto value = orExpr();
    if (isName("if")) {
      ++at_;
      auto e = make(Expr::Kind::conditional);
      e->kids.push_back(std::move(value));
      e->kids.push_back(orExpr());
      if (isName("else")) {
        ++at_;
        e->kids.push_back(conditional());
      } else {
        // Without an else the third child is null, so code that walks the tree has to check it.
        e->kids.push_back(nullptr);
      }
      return e;
    }
    return value;
  }
  ExprPtr orExpr() {
    auto left = andExpr();
    while (isName("or")) {
      ++at_;
      auto e = make(Expr::Kind::orOp);
      e->kids.push_back(std::move(left));
      e->kids.push_back(andExpr());
      left = std::move(e);
    }
    return left;
  }
  ExprPtr andExpr() {
    auto left = notExpr();
    while (isName("and")) {
      ++at_;
      auto e = make(Expr::Kind::andOp);
      e->kids.push_back(std::move(left));
      e->kids.push_back(notExpr());
      left = std::move(e);
    }
    return left;
  }
  ExprPtr notExpr() {
    NestingGuard guard(depth_);
    if (isName("not")) {
      ++at_;
      auto e = make(Expr::Kind::notOp);
      e->kids.push_back(notExpr());
      return e;
    }
    return comparison();
  }
  ExprPtr comparison() {
    auto left = concatenation();
    for (;;) {
      std::string op;
      if (peek().kind == Token::Kind::op && (peek().text == "==" || peek().text == "!=" || peek().text == "<" ||
                                             peek().text == ">" || peek().text == "<=" || peek().text == ">="))
        op = next().text;
      else if (isName("in")) {
        ++at_;
        op = "in";
      } else if (isName("not") && isName("in", 1)) {
        // Two tokens are consumed at once. The lookahead is needed because "not" alone does not
        // continue a comparison.
        at_ += 2;
        op = "not in";
      } else if (isName("is")) {
        ++at_;
        auto e = make(Expr::Kind::test);
        if (isName("not")) {
          ++at_;
          e->negated = true;
        }
        e->name = expectName();
        // The subject is the first child and the test's arguments follow it. A bare argument is
        // limited to an integer or string token, so in "x is defined and y" the "and" is not taken
        // for one.
        e->kids.push_back(std::move(left));
        // A test takes an argument in parentheses or one plain value ("divisibleby 3").
        if (isOp("("))
          arguments(*e);
        else if (peek().kind == Token::Kind::integer || peek().kind == Token::Kind::string)
          e->kids.push_back(primary());
        left = std::move(e);
        // Goes round again, since another comparison or test may follow and then takes this test
        // as its left side.
        continue;
      } else {
        return left;
      }
      auto e = make(Expr::Kind::compare, op);
      e->kids.push_back(std::move(left));
      e->kids.push_back(concatenation());
      left = std::move(e);
    }
  }
  ExprPtr concatenation() {
    auto left = additive();
    while (isOp("~")) {
      ++at_;
      auto e = make(Expr::Kind::binary, "~");
      e->kids.push_back(std::move(left));
      e->kids.push_back(additive());
      left = std::move(e);
    }
    return left;
  }
  ExprPtr additive() {
    auto left = multiplicative();
    while (isOp("+") || isOp("-")) {
      auto e = make(Expr::Kind::binary, next().text);
      e->kids.push_back(std::move(left));
      e->kids.push_back(multiplicative());
      left = std::move(e);
    }
    return left;
  }
  ExprPtr multiplicative() {
    auto left = unary();
    while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
      auto e = make(Expr::Kind::binary, next().text);
      e->kids.push_back(std::move(left));
      e->kids.push_back(unary());
      left = std::move(e);
    }
    return left;
  }
  ExprPtr unary() {
    NestingGuard guard(depth_);
    if (isOp("-")) {
      ++at_;
      auto e = make(Expr::Kind::negate);
      e->kids.push_back(unary());
      return e;
    }
    if (isOp("+")) {
      ++at_;
      return unary();
    }
    return filtered();
  }
  // Each filter wraps what stands to its left, so in "x|a|b" the outer node is b and its first
  // child is the filter a applied to x.
  ExprPtr filtered() {
    auto subject = postfix(primary());
    while (isOp("|")) {
      ++at_;
      auto e = make(Expr::Kind::filter, expectName());
      e->kids.push_back(std::move(subject));
      if (isOp("(")) arguments(*e);
      subject = std::move(e);
    }
    return subject;
  }
  // Appends the arguments to a call, filter or test. The first child is already in place, so
  // positional arguments start at index 1. A comma before the closing parenthesis is accepted.
  void arguments(Expr& call) {
    expectOp("(");
    while (!isOp(")")) {
      // A name followed by "=" is a keyword argument. "==" is a token of its own, so "f(a == b)"
      // still passes one positional value.
      if (peek().kind == Token::Kind::name && peek(1).kind == Token::Kind::op && peek(1).text == "=") {
        std::string key = next().text;
        ++at_;
        call.kwargs.emplace_back(std::move(key), expression());
      } else {
        call.kids.push_back(expression());
      }
      if (!isOp(")")) expectOp(",");
    }
    ++at_;
  }
  ExprPtr postfix(ExprPtr e) {
    for (;;) {
      if (isOp(".")) {
        ++at_;
        auto a = make(Expr::Kind::attribute, expectName());
        a->kids.push_back(std::move(e));
        e = std::move(a);
      } else if (isOp("[")) {
        ++at_;
        // Start, stop and step; n counts the colons seen and so selects the part to fill. "x[1:]"
        // sets only the first part, "x[::2]" only the third.
        ExprPtr parts[3];
        int n = 0;
        bool slice = false;
        for (;;) {
          if (isOp("]")) break;
          if (isOp(":")) {
            ++at_;
            slice = true;
            // Thrown before n can index past the third part.
            if (++n > 2) throw failure("a slice has more than three parts");
            continue;
          }
          parts[n] = expression();
        }
        expectOp("]");
        auto s = make(slice ? Expr::Kind::slice : Expr::Kind::index);
        s->kids.push_back(std::move(e));
        if (slice) {
          // A slice node always has four children, the subject and three parts; parts left out are
          // null.
          for (auto& p : parts) s->kids.push_back(std::move(p));
        } else {
          if (!parts[0]) throw failure("an empty index");
          s->kids.push_back(std::move(parts[0]));
        }
        e = std::move(s);
      } else if (isOp("(")) {
        // The called expression becomes the first child, so a method call "x.f(1)" is a call node
        // whose first child is the attribute node for f.
        auto c = make(Expr::Kind::call);
        c->kids.push_back(std::move(e));
        arguments(*c);
        e = std::move(c);
      } else {
        return e;
      }
    }
  }
  ExprPtr primary() {
    const Token t = next();
    switch (t.kind) {
      case Token::Kind::string: {
        auto e = make(Expr::Kind::literal);
        std::string text = t.text;
        while (peek().kind == Token::Kind::string) text += next().text;  // adjacent literals join
        e->literal = Value::of(text);
        return e;
      }
      case Token::Kind::integer: {
        auto e = make(Expr::Kind::literal);
        e->literal = Value::of(static_cast<int64_t>(std::stoll(t.text)));
        return e;
      }
      case Token::Kind::number: {
        auto e = make(Expr::Kind::literal);
        e->literal = Value::of(std::stod(t.text));
        return e;
      }
      case Token::Kind::name: {
        auto e = make(Expr::Kind::literal);
        // The constants are accepted in lower case and in Python's spelling; any other name
        // becomes a variable.
        if (t.text == "true" || t.text == "True")
          e->literal = Value::of(true);
        else if (t.text == "false" || t.text == "False")
          e->literal = Value::of(false);
        else if (t.text == "none" || t.text == "None")
          e->literal = Value::none();
        else
          return make(Expr::Kind::variable, t.text);
        return e;
      }
      case Token::Kind::op:
        // Parentheses only group and leave no node of their own. A comma inside them is an error,
        // as there are no tuples.
        if (t.text == "(") {
          auto e = expression();
          expectOp(")");
          return e;
        }
        if (t.text == "[") {
          // A trailing comma is accepted here and in dicts, because the loop looks for the closing
          // bracket again after each comma.
          auto e = make(Expr::Kind::list);
          while (!isOp("]")) {
            e->kids.push_back(expression());
            if (!isOp("]")) expectOp(",");
          }
          ++at_;
          return e;
        }
        if (t.text == "{") {
          // The children alternate between key and value, so an entry takes two of them.
          auto e = make(Expr::Kind::dict);
          while (!isOp("}")) {
            e->kids.push_back(expression());
            expectOp(":");
            e->kids.push_back(expression());
            if (!isOp("}")) expectOp(",");
          }
          ++at_;
          return e;
        }
        // An operator that cannot begin an expression ends up at the failure below.
        break;
      case Token::Kind::end:
        throw failure("an expression ends too early");
    }
    throw failure("unexpected \"" + t.text + "\"");
  }

  std::vector<Token> tokens_;
  size_t at_ = 0;
  int depth_ = 0;
};

Node nodeOf(Node::Kind kind, std::string text = {}, ExprPtr expr = nullptr) {
  Node node;
  node.kind = kind;
  node.text = std::move(text);
  node.expr = std::move(expr);
  return node;
}

// Turns the pieces into nested nodes. Each block statement calls block for its body, which
// consumes pieces through the shared position at_ until the closing keyword; the caller then
// continues right after it.
class StatementParser {
 public:
  explicit StatementParser(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

  std::vector<Node> parseAll() {
    std::string stop;
    auto nodes = block({}, stop);
    return nodes;
  }

 private:
  // Nodes up to one of the given keywords (returned in `stop` with its parser), or the end.
  std::vector<Node> block(const std::vector<std::string>& until, std::string& stop) {
    // Nested blocks recurse through here, so this is where their depth is counted.
    NestingGuard guard(depth_);
    std::vector<Node> nodes;
    while (at_ < pieces_.size()) {
      const Piece& piece = pieces_[at_++];
      if (piece.kind == Piece::Kind::text) {
        nodes.push_back(nodeOf(Node::Kind::text, piece.text));
        continue;
      }
      ExpressionParser parser(lexExpression(piece.text));
      if (piece.kind == Piece::Kind::output) {
        nodes.push_back(nodeOf(Node::Kind::output, {}, parser.parseAll()));
        continue;
      }
      // An empty statement tag fails here, since its first token is already the end token.
      const std::string keyword = parser.expectName();
      for (const auto& u : until)
        if (keyword == u) {
          stop = keyword;
          // The parser now stands just after the keyword, so the caller can read the rest of the
          // tag, such as the condition of an elif. It must do so before it calls block again,
          // which replaces current_.
          current_ = std::make_unique<ExpressionParser>(std::move(parser));
          return nodes;
        }
      if (keyword == "if")
        nodes.push_back(conditional(parser));
      else if (keyword == "for")
        nodes.push_back(loop(parser));
      else if (keyword == "set")
        nodes.push_back(assignment(parser));
      else if (keyword == "macro")
        nodes.push_back(macro(parser));
      else
        throw failure("the statement \"" + keyword + "\" is not supported");
    }
    // The pieces ran out. That is fine at the top level, where until is empty, but inside a block
    // the closing tag is absent.
    if (!until.empty()) throw failure("a block is not closed (expected \"" + until.back() + "\")");
    return nodes;
  }

  // Collects (condition, body) pairs in source order. An if with elif b and an else gives three
  // branches: the if condition, b, and a null condition for the else.
  Node conditional(ExpressionParser& parser) {
    Node node = nodeOf(Node::Kind::conditional);
    ExprPtr condition = parser.parseAll();
    for (;;) {
      std::string stop;
      auto body = block({"elif", "else", "endif"}, stop);
      // Moving leaves condition null; an elif fills it again before the next round, and the other
      // keywords return.
      node.branches.emplace_back(std::move(condition), std::move(body));
      if (stop == "endif") {
        current_->expectEnd();
        return node;
      }
      if (stop == "elif") {
        condition = current_->parseAll();
      } else {
        current_->expectEnd();
        std::string last;
        // Only endif may end an else body, so an elif after the else is rejected as an unsupported
        // statement.
        auto rest = block({"endif"}, last);
        current_->expectEnd();
        node.branches.emplace_back(nullptr, std::move(rest));
        return node;
      }
    }
  }

  Node loop(ExpressionParser& parser) {
    Node node = nodeOf(Node::Kind::loop);
    // "for k, v in items" gives the targets k and v; a single name gives one target.
    node.targets.push_back(parser.expectName());
    while (parser.isOp(",")) {
      parser.next();
      node.targets.push_back(parser.expectName());
    }
    if (!parser.isName("in")) throw failure("a for statement without \"in\"");
    parser.next();
    node.expr = parser.expression();
    if (parser.isName("if")) {
      parser.next();
      node.filter = parser.expression();
    }
    parser.expectEnd();
    std::string stop;
    node.body = block({"else", "endfor"}, stop);
    // Applies to whichever keyword ended the body, as neither else nor endfor may be followed by
    // anything.
    current_->expectEnd();
    if (stop == "else") {
      node.otherwise = block({"endfor"}, stop);
      current_->expectEnd();
    }
    return node;
  }

  // node.text is the macro's name. targets and defaults run in parallel, with a null default for a
  // parameter that has none: "m(a, b=1)" gives the targets a, b and the defaults null, 1.
  Node macro(ExpressionParser& parser) {
    Node node = nodeOf(Node::Kind::macro, parser.expectName());
    parser.expectOp("(");
    while (!parser.isOp(")")) {
      node.targets.push_back(parser.expectName());
      if (parser.isOp("=")) {
        parser.next();
        node.defaults.push_back(parser.expression());
      } else {
        node.defaults.push_back(nullptr);
      }
      if (!parser.isOp(")")) parser.expectOp(",");
    }
    parser.next();
    parser.expectEnd();
    std::string stop;
    node.body = block({"endmacro"}, stop);
    current_->expectEnd();
    return node;
  }

  // One target means a plain variable; two mean an attribute, so "set ns.x = 1" gives the targets
  // ns and x.
  Node assignment(ExpressionParser& parser) {
    Node node = nodeOf(Node::Kind::assign);
    node.targets.push_back(parser.expectName());
    if (parser.isOp(".")) {
      parser.next();
      node.targets.push_back(parser.expectName());
    }
    if (!parser.isOp("=")) throw failure("block assignments are not supported");
    parser.next();
    node.expr = parser.parseAll();
    return node;
  }

  std::vector<Piece> pieces_;
  size_t at_ = 0;
  int depth_ = 0;
  std::unique_ptr<ExpressionParser> current_;  // the parser of the keyword tag that ended the last block
};

}  // namespace

// Scanning completes before parsing starts, so an unclosed tag anywhere is reported before any
// statement error.
std::vector<Node> parseTemplate(const std::string& source) { return StatementParser(scan(source)).parseAll(); }

}  // namespace platform::tokenizers::chat
