/*
 * Turns template values into output text and JSON, and compares them. toText writes scalars
 * directly and hands lists and dictionaries to toJson, where writeJson walks nested values
 * recursively and appends to one string. A string is therefore bare when printed alone, but quoted
 * and escaped inside a list or dictionary.
 */
#include "Platform/Tokenizers/TemplateValue.h"

#include <nlohmann/json.hpp>

#include <sstream>

namespace platform::tokenizers::chat {

std::string toText(const Value& v) {
  switch (v.kind) {
    case Value::Kind::undefined:
      return "";
    case Value::Kind::none:
      return "None";
    case Value::Kind::boolean:
      return v.b ? "True" : "False";
    case Value::Kind::integer:
      return std::to_string(v.i);
    case Value::Kind::number: {
      std::ostringstream out;
      out << v.d;
      std::string text = out.str();
      // The stream drops the point of a whole number, so 2.0 arrives as "2" and leaves as "2.0";
      // 1e20 arrives as "1e+20" and stays as it is.
      if (text.find_first_of(".e") == std::string::npos) text += ".0";
      return text;
    }
    case Value::Kind::string:
      return v.s;
    case Value::Kind::list:
    case Value::Kind::dict:
      return toJson(v);
    case Value::Kind::macro:
      return "";
  }
  return "";
}

namespace {

// Scalars as JSON; lists and dictionaries are written by writeJson.
nlohmann::json jsonOf(const Value& v) {
  switch (v.kind) {
    case Value::Kind::boolean:
      return v.b;
    case Value::Kind::integer:
      return v.i;
    case Value::Kind::number:
      return v.d;
    case Value::Kind::string:
      return v.s;
    // Undefined, none and macro values become null; writeJson handles lists and dictionaries
    // before calling this.
    default:
      return nullptr;
  }
}

void writeJson(const Value& v, std::string& out) {
  if (v.kind == Value::Kind::list) {
    out += '[';
    for (size_t n = 0; n < v.list->size(); ++n) {
      if (n) out += ", ";
      writeJson((*v.list)[n], out);
    }
    out += ']';
  } else if (v.kind == Value::Kind::dict) {
    out += '{';
    for (size_t n = 0; n < v.dict->size(); ++n) {
      if (n) out += ", ";
      // The replace handler writes U+FFFD for ill-formed UTF-8, where the library's default would
      // throw.
      out += nlohmann::json((*v.dict)[n].first).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      out += ": ";
      writeJson((*v.dict)[n].second, out);
    }
    out += '}';
  } else {
    out += jsonOf(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace

std::string toJson(const Value& v) {
  std::string out;
  writeJson(v, out);
  return out;
}

bool equal(const Value& a, const Value& b) {
  // Must come before the kind check: booleans count as numbers, so true equals 1, and 1 equals 1.0
  // despite their different kinds.
  if (a.isNumber() && b.isNumber()) return a.asDouble() == b.asDouble();
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::undefined:
    case Value::Kind::none:
      return true;
    case Value::Kind::string:
      return a.s == b.s;
    case Value::Kind::list:
      if (a.list->size() != b.list->size()) return false;
      for (size_t n = 0; n < a.list->size(); ++n)
        if (!equal((*a.list)[n], (*b.list)[n])) return false;
      return true;
    case Value::Kind::dict:
      return a.dict == b.dict;
    default:
      return false;
  }
}

}  // namespace platform::tokenizers::chat
