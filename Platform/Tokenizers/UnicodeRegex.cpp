#define PCRE2_CODE_UNIT_WIDTH 8
#include "Platform/Tokenizers/UnicodeRegex.h"

#include <pcre2.h>

#include <stdexcept>

namespace platform::tokenizers {

struct UnicodeRegex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

namespace {

// The reference engine's \s is the Unicode White_Space property and its \w the Unicode word
// characters; PCRE2 draws both a little differently (U+0085, combining marks), so they are spelled out
// wherever they stand.
std::string withReferenceClasses(const std::string& pattern) {
  static const std::string space =
      "\\t\\n\\x{0B}\\f\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}"
      "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
  static const std::string word = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";
  std::string out;
  out.reserve(pattern.size() + 32);
  bool inClass = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char n = pattern[i + 1];
      const std::string* members = (n == 's' || n == 'S') ? &space : (n == 'w' || n == 'W') ? &word : nullptr;
      const bool negated = n == 'S' || n == 'W';
      if (members && !inClass)
        out += (negated ? "[^" : "[") + *members + "]";
      else if (members && !negated)
        out += *members;
      else {  // an escape of its own, or a negated class inside brackets (kept as the engine has it)
        out += c;
        out += n;
      }
      ++i;
      continue;
    }
    if (c == '[' && !inClass) {
      inClass = true;
      out += c;
      // A ']' or '^]' right after the opening bracket is a member, not the end.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (c == ']' && inClass) inClass = false;
    out += c;
  }
  return out;
}

// A per-thread JIT stack large enough for long runs of white space under look-ahead.
struct MatchResources {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  MatchResources() {
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(64 * 1024, 16 * 1024 * 1024, nullptr);
    if (context && stack) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchResources() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
  }
};

pcre2_match_context* matchContext() {
  thread_local MatchResources resources;
  return resources.context;
}

std::shared_ptr<UnicodeRegex::Code> compile(const std::string& pattern, uint32_t extra) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto code = std::make_shared<UnicodeRegex::Code>();
  // A literal takes no class options.
  const uint32_t options = PCRE2_UTF | PCRE2_NO_UTF_CHECK | extra | ((extra & PCRE2_LITERAL) ? 0 : PCRE2_UCP);
  code->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
  if (!code->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("regular expression \"" + pattern + "\" does not compile at offset " +
                                std::to_string(offset) + ": " + reinterpret_cast<const char*>(message));
  }
  pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter still works
  return code;
}

}  // namespace

UnicodeRegex::UnicodeRegex(const std::string& pattern) : code_(compile(withReferenceClasses(pattern), 0)) {}

UnicodeRegex UnicodeRegex::literal(const std::string& literal) {
  UnicodeRegex regex;
  regex.code_ = compile(literal, PCRE2_LITERAL);
  return regex;
}

std::vector<std::pair<size_t, size_t>> UnicodeRegex::findAll(std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> matches;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  size_t at = 0;
  while (at <= text.size()) {
    int rc = pcre2_match(code_->code, subject, text.size(), at, PCRE2_NO_UTF_CHECK, data, matchContext());
    // The interpreter keeps its backtracking on the heap, so it takes over where the JIT stack runs short.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
      rc = pcre2_match(code_->code, subject, text.size(), at, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, data, nullptr);
    if (rc < 0) break;  // no further match (or the engine gave up: the rest counts as unmatched)
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    const size_t begin = ovector[0], end = ovector[1];
    if (end > begin) {
      matches.emplace_back(begin, end);
      at = end;
    } else {
      // An empty match: step over one character.
      if (begin >= text.size()) break;
      at = begin + 1;
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
  }
  pcre2_match_data_free(data);
  return matches;
}

std::string UnicodeRegex::replaceAll(std::string_view text, std::string_view replacement) const {
  std::string out;
  size_t last = 0;
  for (const auto& [begin, end] : findAll(text)) {
    out.append(text.substr(last, begin - last));
    out.append(replacement);
    last = end;
  }
  out.append(text.substr(last));
  return out;
}

}  // namespace platform::tokenizers
