#pragma once
// A text in double quotes with backslash escapes: the one escaping behind the event streams' JSON
// and behind the text values that error descriptions show, such as config("vae").
#include <string>
#include <string_view>

namespace platform {

enum class Escapes {
  // JSON as the event streams write it: ", \ and / escaped, every control character as \b, \f,
  // \n, \r, \t or \u00XX, other text as raw UTF-8. Text that is not UTF-8 (a character cut short,
  // an overlong form, a surrogate) has no such form and is refused with std::invalid_argument.
  json,
  // A value inside an error's description: only ", \, \n, \r and \t escaped, every other byte
  // kept as it is, so any text can be shown.
  errorValue,
};

// Appends `text` to `out` in double quotes with the escapes of `escapes`.
void appendQuoted(std::string& out, std::string_view text, Escapes escapes);
std::string quoted(std::string_view text, Escapes escapes);

}  // namespace platform
