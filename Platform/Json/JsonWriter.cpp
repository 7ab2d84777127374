/*
 * Turns a JSON tree into text by walking it recursively and appending to one string. Scalars are
 * written in place, strings and object keys go through appendQuoted, and containers call the walk
 * again for their children. A value without a JSON form throws from any depth, and the partly
 * built text is then lost with the local string in write().
 */
#include "Platform/Json/JsonWriter.h"

#include "Platform/Json/QuotedText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace platform {
namespace {

template <typename Number>
void writeNumber(Number number, std::string& out) {
  // 64 bytes hold the longest output: 20 characters for a 64-bit integer, 24 for a shortest-form
  // double. That is why the error code is not checked. to_chars also ignores the locale, so the
  // decimal separator is always a point.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, result.ptr);
}

void writeValue(const nlohmann::json& value, std::string& out) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      out += "null";
      break;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Type::number_integer:
      writeNumber(value.get<int64_t>(), out);
      break;
    case Type::number_unsigned:
      writeNumber(value.get<uint64_t>(), out);
      break;
    case Type::number_float: {
      const double number = value.get<double>();
      // to_chars would write "nan" or "inf", which are not JSON.
      if (!std::isfinite(number)) throw std::invalid_argument("number is not finite");
      // A whole double gets no decimal point: 1.0 is written as 1, which a parser reads back as an
      // integer of equal value.
      writeNumber(number, out);
      break;
    }
    case Type::string:
      appendQuoted(out, value.get_ref<const std::string&>(), Escapes::json);
      break;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        writeValue(element, out);
      }
      out.push_back(']');
      break;
    }
    case Type::object: {
      // std::string's ordering compares bytes as unsigned char, which is the order wanted;
      // sorting here keeps the form independent of how the object was built.
      std::vector<std::pair<const std::string*, const nlohmann::json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      // Compares the keys themselves, not their addresses. "B" (0x42) comes before "a" (0x61), and
      // "10" before "9". The pointers stay valid because the object is not changed while it is
      // written.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out.push_back(',');
        first = false;
        appendQuoted(out, *key, Escapes::json);
        out.push_back(':');
        writeValue(*member, out);
      }
      out.push_back('}');
      break;
    }
    case Type::binary:
      throw std::invalid_argument("binary values have no JSON text");
    case Type::discarded:
      throw std::invalid_argument("discarded value");
  }
}

}  // namespace

std::string JsonWriter::write(const nlohmann::json& value) {
  std::string out;
  writeValue(value, out);
  return out;
}

}  // namespace platform
