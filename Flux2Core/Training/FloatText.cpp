/*
 * Formats a float by taking its shortest round-trip digits from std::to_chars and placing the
 * decimal point itself, so the result does not depend on the locale. Nan, infinities and zero are
 * answered first, since the digit handling needs a finite, non-zero magnitude.
 */
#include "Flux2Core/Training/FloatText.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace flux2 {

std::string FloatText::describe(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  const std::string sign = std::signbit(value) ? "-" : "";
  const float magnitude = std::fabs(value);
  if (magnitude == 0) return sign + "0.0";

  // The shortest round-trip digits and their decimal exponent: d.ddd × 10^exponent.
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific).ptr;
  const std::string text(buffer, end);
  const size_t e = text.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (text[i] != '.') digits += text[i];
  const int exponent = std::atoi(text.c_str() + e + 1);

  if (magnitude >= 0.0001f && magnitude <= 16777216.0f) {
    std::string whole, fraction;
    // 1234.5 has digits 12345 and exponent 3, so four digits go before the point. 16 leaves no
    // digits over and gets the fraction 0.
    if (exponent >= 0) {
      const size_t wholeDigits = size_t(exponent) + 1;
      whole = digits.substr(0, std::min(wholeDigits, digits.size()));
      if (wholeDigits > digits.size()) whole.append(wholeDigits - digits.size(), '0');
      fraction = wholeDigits < digits.size() ? digits.substr(wholeDigits) : "0";
    } else {
      whole = "0";
      // 0.0005 has digit 5 and exponent -4, so three zeros precede it.
      fraction = std::string(size_t(-exponent - 1), '0') + digits;
    }
    return sign + whole + "." + fraction;
  }
  std::string mantissa = digits.substr(0, 1);
  if (digits.size() > 1) mantissa += "." + digits.substr(1);
  std::string power = std::to_string(std::abs(exponent));
  if (power.size() < 2) power = "0" + power;
  return sign + mantissa + "e" + (exponent < 0 ? "-" : "+") + power;
}

}  // namespace flux2
