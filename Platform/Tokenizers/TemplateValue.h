#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform::tokenizers::chat {

struct Value;
using List = std::vector<Value>;
using Dict = std::vector<std::pair<std::string, Value>>;  // insertion order, as the language keeps it

// A value of the template language: undefined, none, a boolean, a number, a text, a list, a
// dictionary or a macro.
struct Value {
  enum class Kind { undefined, none, boolean, integer, number, string, list, dict, macro };
  Kind kind = Kind::undefined;
  const void* macro = nullptr;  // the macro's definition node
  bool b = false;
  int64_t i = 0;
  double d = 0;
  std::string s;
  std::shared_ptr<List> list;  // shared: a namespace or list is changed in place
  std::shared_ptr<Dict> dict;

  static Value none() { return withKind(Kind::none); }
  static Value of(bool v) {
    Value x = withKind(Kind::boolean);
    x.b = v;
    return x;
  }
  static Value of(int64_t v) {
    Value x = withKind(Kind::integer);
    x.i = v;
    return x;
  }
  static Value of(double v) {
    Value x = withKind(Kind::number);
    x.d = v;
    return x;
  }
  static Value of(std::string v) {
    Value x = withKind(Kind::string);
    x.s = std::move(v);
    return x;
  }
  static Value of(List v) {
    Value x = withKind(Kind::list);
    x.list = std::make_shared<List>(std::move(v));
    return x;
  }
  static Value of(Dict v) {
    Value x = withKind(Kind::dict);
    x.dict = std::make_shared<Dict>(std::move(v));
    return x;
  }
  static Value withKind(Kind k) {
    Value x;
    x.kind = k;
    return x;
  }

  bool isNumber() const { return kind == Kind::integer || kind == Kind::number || kind == Kind::boolean; }
  double asDouble() const {
    return kind == Kind::number ? d : kind == Kind::integer ? static_cast<double>(i) : (b ? 1 : 0);
  }

  bool truthy() const {
    switch (kind) {
      case Kind::undefined:
      case Kind::none:
        return false;
      case Kind::boolean:
        return b;
      case Kind::integer:
        return i != 0;
      case Kind::number:
        return d != 0;
      case Kind::string:
        return !s.empty();
      case Kind::list:
        return !list->empty();
      case Kind::dict:
        return !dict->empty();
      case Kind::macro:
        return true;
    }
    return false;
  }

  const Value* member(const std::string& key) const {
    if (kind != Kind::dict) return nullptr;
    for (const auto& [k, v] : *dict)
      if (k == key) return &v;
    return nullptr;
  }
};

// The text a value is written as in output.
std::string toText(const Value& v);
// JSON with ", " and ": " between items, dictionary keys in their own order.
std::string toJson(const Value& v);
bool equal(const Value& a, const Value& b);

}  // namespace platform::tokenizers::chat
