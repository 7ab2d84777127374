/*
 * Renders chat messages to a prompt by walking the tree that parseTemplate makes from a template
 * in a Jinja-like language. ChatTemplate keeps that tree; render turns the inputs into global
 * variables and hands them to a fresh Renderer. There, run carries out statements and appends
 * text, while eval works out expressions and passes calls, filters, tests and operators to
 * helpers. Both share the scopes_ stack, whose back is the innermost scope. An unsupported
 * function, filter, test or method throws, which ends the render.
 */
#include "Platform/Tokenizers/ChatTemplate.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "Platform/Tokenizers/TemplateSyntax.h"
#include "Platform/Tokenizers/TemplateValue.h"

namespace platform::tokenizers {

namespace chat {
namespace {

// Runs the statements of a parsed template over the variables, appending what they write.
class Renderer {
 public:
  // The globals become the bottom scope, so the stack is not empty and scopes_.back() can be used
  // from the start.
  explicit Renderer(std::map<std::string, Value> globals) { scopes_.push_back(std::move(globals)); }

  // Runs in whatever scope is innermost and opens none itself; loop and invoke push theirs before
  // they call it for a body.
  void run(const std::vector<Node>& nodes, std::string& out) {
    for (const auto& node : nodes) {
      switch (node.kind) {
        case Node::Kind::text:
          out += node.text;
          break;
        case Node::Kind::output:
          out += toText(eval(*node.expr));
          break;
        case Node::Kind::conditional:
          // A branch without a condition is the else part. The break leaves the search over
          // branches, so the first that holds is the one that runs.
          for (const auto& [condition, body] : node.branches)
            if (!condition || eval(*condition).truthy()) {
              run(body, out);
              break;
            }
          break;
        case Node::Kind::loop:
          loop(node, out);
          break;
        case Node::Kind::assign:
          assign(node);
          break;
        case Node::Kind::macro: {
          Value definition = Value::withKind(Value::Kind::macro);
          // Points into the parsed tree and does not own it, so the tree must stay in place while
          // the render lasts. Calling the macro later goes through invoke.
          definition.macro = &node;
          scopes_.back()[node.text] = definition;
          break;
        }
      }
    }
  }

 private:
  void loop(const Node& node, std::string& out) {
    const Value iterable = eval(*node.expr);
    // items is a copy, so a body that changes the list it came from does not disturb the
    // iteration. A dict gives its keys; an undefined or none value gives no items and leads to the
    // else part.
    List items;
    if (iterable.kind == Value::Kind::list)
      items = *iterable.list;
    else if (iterable.kind == Value::Kind::dict)
      for (const auto& [k, v] : *iterable.dict) items.push_back(Value::of(k));
    else if (iterable.kind == Value::Kind::string)
      for (char c : iterable.s) items.push_back(Value::of(std::string(1, c)));
    else if (iterable.kind != Value::Kind::undefined && iterable.kind != Value::Kind::none)
      throw failure("a for loop over something that is not a list");
    const auto bind = [&](std::map<std::string, Value>& scope, const Value& item) {
      // One name takes the item as it is; several names need a list of exactly that length, as in
      // "for k, v in d.items()", where a pair is a two-item list.
      if (node.targets.size() == 1) {
        scope[node.targets[0]] = item;
        return;
      }
      if (item.kind != Value::Kind::list || item.list->size() != node.targets.size())
        throw failure("cannot unpack a loop item into " + std::to_string(node.targets.size()) + " names");
      for (size_t k = 0; k < node.targets.size(); ++k) scope[node.targets[k]] = (*item.list)[k];
    };
    // Filtering comes before the loop, so loop.index and loop.length count kept items alone. Each
    // test gets a scope of its own, which holds the loop names but not this loop's "loop".
    if (node.filter) {
      List kept;
      for (const auto& item : items) {
        scopes_.emplace_back();
        bind(scopes_.back(), item);
        const bool keep = eval(*node.filter).truthy();
        scopes_.pop_back();
        if (keep) kept.push_back(item);
      }
      items = std::move(kept);
    }
    // Reached with an empty source and also when the filter dropped everything.
    if (items.empty()) {
      run(node.otherwise, out);
      return;
    }
    for (size_t n = 0; n < items.size(); ++n) {
      // A new scope for each item means that a name the body sets is gone at the next item; a
      // value that has to last goes into a namespace.
      scopes_.emplace_back();
      auto& scope = scopes_.back();
      bind(scope, items[n]);
      const auto size = static_cast<int64_t>(items.size()), index = static_cast<int64_t>(n);
      // For three items the first pass has index 1, revindex 3 and revindex0 2.
      scope["loop"] = Value::of(Dict{{"index0", Value::of(index)},
                                     {"index", Value::of(index + 1)},
                                     {"revindex0", Value::of(size - index - 1)},
                                     {"revindex", Value::of(size - index)},
                                     {"first", Value::of(n == 0)},
                                     {"last", Value::of(n + 1 == items.size())},
                                     {"length", Value::of(size)}});
      run(node.body, out);
      scopes_.pop_back();
    }
  }

  // A macro's output as a text; its parameters are bound in a scope of their own.
  Value invoke(const Node& macro, const std::vector<Value>& args, const Dict& kwargs) {
    NestingGuard guard(callDepth_);
    if (args.size() > macro.targets.size()) throw failure("the macro \"" + macro.text + "\" takes fewer arguments");
    std::map<std::string, Value> scope;
    // A parameter is filled by position first, then by name, then by its default, evaluated anew
    // at the call; failing those it is bound to a default Value, which hides an outer variable of
    // that name. defaults must have an entry, perhaps null, for each target.
    for (size_t k = 0; k < macro.targets.size(); ++k) {
      const auto named =
          std::find_if(kwargs.begin(), kwargs.end(), [&](const auto& kv) { return kv.first == macro.targets[k]; });
      if (k < args.size())
        scope[macro.targets[k]] = args[k];
      else if (named != kwargs.end())
        scope[macro.targets[k]] = named->second;
      else if (macro.defaults[k])
        scope[macro.targets[k]] = eval(*macro.defaults[k]);
      else
        scope[macro.targets[k]] = Value();
    }
    // Pushed on top of the caller's scopes, so the body can read the caller's variables, while
    // names it sets itself go when the scope is popped.
    scopes_.push_back(std::move(scope));
    std::string out;
    run(macro.body, out);
    scopes_.pop_back();
    return Value::of(std::move(out));
  }

  // The value is evaluated before the target is looked up. A single target is a plain name, set in
  // the innermost scope; otherwise the first names a dict and the second its field. Setting a
  // plain name inside a loop body does not touch a variable of the same name outside.
  void assign(const Node& node) {
    Value value = eval(*node.expr);
    if (node.targets.size() == 1) {
      scopes_.back()[node.targets[0]] = std::move(value);
      return;
    }
    Value target = lookup(node.targets[0]);
    if (target.kind != Value::Kind::dict) throw failure("cannot set an attribute of \"" + node.targets[0] + "\"");
    // lookup returned a copy, so this write reaches the variable only as far as copies of a Value
    // share the dict that the pointer leads to. Existing keys keep their place, new ones go last.
    for (auto& [k, v] : *target.dict)
      if (k == node.targets[1]) {
        v = std::move(value);
        return;
      }
    target.dict->emplace_back(node.targets[1], std::move(value));
  }

  // Searches from the innermost scope outwards, so a loop variable or parameter hides a global of
  // the same name. An unknown name gives a default Value and no failure.
  Value lookup(const std::string& name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      const auto found = it->find(name);
      if (found != it->end()) return found->second;
    }
    return Value();
  }

  // Booleans count as 0 or 1; other kinds fail, with what naming the value in the message.
  static int64_t integerOf(const Value& v, const char* what) {
    if (v.kind == Value::Kind::integer) return v.i;
    if (v.kind == Value::Kind::boolean) return v.b ? 1 : 0;
    throw failure(std::string(what) + " is not an integer");
  }

  static Value item(const Value& subject, const Value& key) {
    if (subject.kind == Value::Kind::list || subject.kind == Value::Kind::string) {
      const int64_t size = subject.kind == Value::Kind::list ? static_cast<int64_t>(subject.list->size())
                                                             : static_cast<int64_t>(subject.s.size());
      // For three items, -1 becomes 2, and -4 becomes -1, which is still outside and gives a
      // default Value, not a failure.
      int64_t n = integerOf(key, "an index");
      if (n < 0) n += size;
      if (n < 0 || n >= size) return Value();
      return subject.kind == Value::Kind::list ? (*subject.list)[static_cast<size_t>(n)]
                                               : Value::of(std::string(1, subject.s[static_cast<size_t>(n)]));
    }
    if (subject.kind == Value::Kind::dict && key.kind == Value::Kind::string) {
      const Value* v = subject.member(key.s);
      return v ? *v : Value();
    }
    return Value();
  }

  // Bounds count from the end when negative and are then clamped, so a slice past the ends is cut
  // short and does not fail. A null pointer stands for an omitted part.
  static Value slice(const Value& subject, const Value* start, const Value* stop, const Value* step) {
    const int64_t size = subject.kind == Value::Kind::list     ? static_cast<int64_t>(subject.list->size())
                         : subject.kind == Value::Kind::string ? static_cast<int64_t>(subject.s.size())
                                                               : throw failure("slicing something that is not a list");
    const int64_t by = step ? integerOf(*step, "a slice step") : 1;
    if (by == 0) throw failure("a slice step of zero");
    const auto bound = [&](const Value* v, int64_t fallback) {
      if (!v) return fallback;
      int64_t n = integerOf(*v, "a slice bound");
      if (n < 0) n += size;
      // Going backwards the range shifts down by one, because -1 has to mean "before the first
      // item": a step of -1 over three items runs from 2 down to 0 and stops at -1.
      return by > 0 ? std::clamp<int64_t>(n, 0, size) : std::clamp<int64_t>(n, -1, size - 1);
    };
    const int64_t from = bound(start, by > 0 ? 0 : size - 1), to = bound(stop, by > 0 ? size : -1);
    List items;
    std::string text;
    for (int64_t n = from; by > 0 ? n < to : n > to; n += by) {
      if (subject.kind == Value::Kind::list)
        items.push_back((*subject.list)[static_cast<size_t>(n)]);
      else
        text += subject.s[static_cast<size_t>(n)];
    }
    return subject.kind == Value::Kind::list ? Value::of(std::move(items)) : Value::of(std::move(text));
  }

  static std::string stripped(const std::string& s, const std::string& chars, bool left, bool right) {
    // An empty chars means white space; otherwise it is a set of characters, not a prefix or
    // suffix to remove.
    const auto drop = [&](char c) { return chars.empty() ? isSpace(c) : chars.find(c) != std::string::npos; };
    size_t begin = 0, end = s.size();
    if (left)
      while (begin < end && drop(s[begin])) ++begin;
    if (right)
      while (end > begin && drop(s[end - 1])) --end;
    return s.substr(begin, end - begin);
  }

  static Value split(const std::string& s, const Value* separator) {
    List parts;
    // Without a separator, runs of white space count as one and the ends give nothing: " a  b "
    // gives "a" and "b".
    if (!separator || separator->kind == Value::Kind::none) {
      size_t i = 0;
      while (i < s.size()) {
        while (i < s.size() && isSpace(s[i])) ++i;
        size_t j = i;
        while (j < s.size() && !isSpace(s[j])) ++j;
        if (j > i) parts.push_back(Value::of(s.substr(i, j - i)));
        i = j;
      }
      return Value::of(std::move(parts));
    }
    if (separator->kind != Value::Kind::string || separator->s.empty()) throw failure("split needs a non-empty text");
    size_t from = 0;
    // With a separator, empty parts are kept: "a,,b" gives "a", "" and "b", and the piece after
    // the last separator is added below even when empty.
    for (size_t at; (at = s.find(separator->s, from)) != std::string::npos; from = at + separator->s.size())
      parts.push_back(Value::of(s.substr(from, at - from)));
    parts.push_back(Value::of(s.substr(from)));
    return Value::of(std::move(parts));
  }

  static std::string replaced(std::string s, const std::string& from, const std::string& to) {
    // find with an empty text succeeds at every position, so the loop would not end.
    if (from.empty()) return s;
    // Continuing after the inserted text keeps a replacement that contains from, such as "a" by
    // "aa", from being replaced again.
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
  }

  Value method(const Value& subject, const std::string& name, const std::vector<Value>& args) {
    const auto arg = [&](size_t n) -> const Value* { return n < args.size() ? &args[n] : nullptr; };
    const auto text = [&](size_t n) {
      const Value* v = arg(n);
      if (!v || v->kind != Value::Kind::string) throw failure("the method \"" + name + "\" needs a text argument");
      return v->s;
    };
    if (subject.kind == Value::Kind::string) {
      const std::string& s = subject.s;
      // rfind from position 0 can match only there, so the rest of the text is not searched.
      if (name == "startswith") return Value::of(s.rfind(text(0), 0) == 0);
      if (name == "endswith") {
        const std::string t = text(0);
        return Value::of(s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0);
      }
      const std::string chars = arg(0) && arg(0)->kind == Value::Kind::string ? arg(0)->s : "";
      if (name == "strip") return Value::of(stripped(s, chars, true, true));
      if (name == "lstrip") return Value::of(stripped(s, chars, true, false));
      if (name == "rstrip") return Value::of(stripped(s, chars, false, true));
      if (name == "split") return split(s, arg(0));
      if (name == "replace") return Value::of(replaced(s, text(0), text(1)));
      if (name == "upper" || name == "lower") {
        std::string out = s;
        // The cast matters: toupper and tolower are undefined for negative values other than EOF,
        // which bytes above 0x7F can become where char is signed.
        for (char& c : out)
          c = static_cast<char>(name == "upper" ? std::toupper(static_cast<unsigned char>(c))
                                                : std::tolower(static_cast<unsigned char>(c)));
        return Value::of(out);
      }
    }
    if (subject.kind == Value::Kind::dict) {
      if (name == "items") {
        List out;
        for (const auto& [k, v] : *subject.dict) out.push_back(Value::of(List{Value::of(k), v}));
        return Value::of(std::move(out));
      }
      if (name == "keys" || name == "values") {
        List out;
        for (const auto& [k, v] : *subject.dict) out.push_back(name == "keys" ? Value::of(k) : v);
        return Value::of(std::move(out));
      }
      if (name == "get") {
        const Value* v = subject.member(text(0));
        return v ? *v : (arg(1) ? *arg(1) : Value::none());
      }
    }
    throw failure("the method \"" + name + "\" is not supported");
  }

  Value function(const std::string& name, const std::vector<Value>& args, const Dict& kwargs) {
    if (name == "namespace") {
      // The fields come from the keyword arguments; the returned dict is what "set ns.x = ..."
      // later writes to through assign.
      Dict fields = kwargs;
      return Value::of(std::move(fields));
    }
    if (name == "raise_exception")
      throw failure("the template refused the messages: " + (args.empty() ? std::string() : toText(args[0])));
    if (name == "range") {
      int64_t from = 0, to = 0;
      if (args.size() == 1)
        to = integerOf(args[0], "a range bound");
      else if (args.size() >= 2) {
        from = integerOf(args[0], "a range bound");
        to = integerOf(args[1], "a range bound");
      }
      List out;
      // The cap bounds the memory that a template can ask for; numbers past the first 100000 are
      // dropped without a failure.
      for (int64_t n = from; n < to && out.size() < 100000; ++n) out.push_back(Value::of(n));
      return Value::of(std::move(out));
    }
    throw failure("the function \"" + name + "\" is not supported");
  }

  static int64_t lengthOf(const Value& v) {
    switch (v.kind) {
      case Value::Kind::string:
        return static_cast<int64_t>(v.s.size());
      case Value::Kind::list:
        return static_cast<int64_t>(v.list->size());
      case Value::Kind::dict:
        return static_cast<int64_t>(v.dict->size());
      case Value::Kind::undefined:
        return 0;  // an undefined value is an empty sequence
      default:
        throw failure("length of something that has none");
    }
  }

  Value filter(const std::string& name, const Value& v, const std::vector<Value>& args, const Dict& kwargs) {
    if (name == "length" || name == "count") return Value::of(lengthOf(v));
    if (name == "tojson") return Value::of(toJson(v));
    if (name == "trim") return Value::of(stripped(toText(v), "", true, true));
    if (name == "string") return Value::of(toText(v));
    if (name == "upper" || name == "lower") return method(Value::of(toText(v)), name, {});
    if (name == "first" || name == "last") {
      if (v.kind != Value::Kind::list && v.kind != Value::Kind::string)
        throw failure("first or last of something that is not a list");
      if (lengthOf(v) == 0) return Value();
      // item counts -1 from the end, so it picks the last one.
      return item(v, Value::of(static_cast<int64_t>(name == "first" ? 0 : -1)));
    }
    if (name == "join") {
      if (v.kind != Value::Kind::list) throw failure("join of something that is not a list");
      const std::string separator = args.empty() ? "" : toText(args[0]);
      std::string out;
      for (size_t n = 0; n < v.list->size(); ++n) {
        if (n) out += separator;
        out += toText((*v.list)[n]);
      }
      return Value::of(out);
    }
    if (name == "default" || name == "d") {
      // Normally the fallback replaces undefined values alone; with the boolean flag, given second
      // or by name, it replaces falsy ones too.
      const bool boolean = (args.size() > 1 && args[1].truthy()) ||
                           std::any_of(kwargs.begin(), kwargs.end(),
                                       [](const auto& kv) { return kv.first == "boolean" && kv.second.truthy(); });
      const bool missing = v.kind == Value::Kind::undefined || (boolean && !v.truthy());
      return missing ? (args.empty() ? Value::of(std::string()) : args[0]) : v;
    }
    if (name == "list") {
      if (v.kind == Value::Kind::list) return v;
      if (v.kind == Value::Kind::string) {
        List out;
        for (char c : v.s) out.push_back(Value::of(std::string(1, c)));
        return Value::of(std::move(out));
      }
      throw failure("list of something that is not a sequence");
    }
    if (name == "items") return method(v, "items", {});
    if (name == "int") {
      if (v.kind == Value::Kind::integer) return v;
      if (v.kind == Value::Kind::number) return Value::of(static_cast<int64_t>(v.d));
      if (v.kind == Value::Kind::string) {
        // stoll reads a leading number, so "12abc" gives 12; text without one, or with one too
        // large for 64 bits, throws and becomes 0.
        try {
          return Value::of(static_cast<int64_t>(std::stoll(v.s)));
        } catch (const std::exception&) {
          return Value::of(int64_t{0});
        }
      }
      return Value::of(int64_t{0});
    }
    if (name == "capitalize") {
      std::string s = toText(v);
      // The rest of the text is lowered too, not left as it was: "hELLO" becomes "Hello".
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
      return Value::of(s);
    }
    throw failure("the filter \"" + name + "\" is not supported");
  }

  static bool test(const std::string& name, const Value& v, const std::vector<Value>& args) {
    using K = Value::Kind;
    if (name == "defined") return v.kind != K::undefined;
    if (name == "undefined") return v.kind == K::undefined;
    if (name == "none") return v.kind == K::none;
    if (name == "string") return v.kind == K::string;
    if (name == "number") return v.kind == K::integer || v.kind == K::number;
    if (name == "integer") return v.kind == K::integer;
    if (name == "float") return v.kind == K::number;
    if (name == "boolean") return v.kind == K::boolean;
    if (name == "true") return v.kind == K::boolean && v.b;
    if (name == "false") return v.kind == K::boolean && !v.b;
    if (name == "mapping") return v.kind == K::dict;
    if (name == "sequence" || name == "iterable") return v.kind == K::list || v.kind == K::string || v.kind == K::dict;
    // Comparing with 0 also suits negative numbers: -3 % 2 is -1 in C++, so -3 is odd. Values that
    // are not integers are neither.
    if (name == "even" || name == "odd") return v.kind == K::integer && (v.i % 2 == 0) == (name == "even");
    if ((name == "eq" || name == "equalto" || name == "sameas") && !args.empty()) return equal(v, args[0]);
    if ((name == "ne") && !args.empty()) return !equal(v, args[0]);
    if (name == "divisibleby" && !args.empty()) {
      const int64_t by = integerOf(args[0], "a divisor");
      // A zero divisor answers false before the remainder is taken, which would be undefined.
      return by != 0 && integerOf(v, "a dividend") % by == 0;
    }
    throw failure("the test \"" + name + "\" is not supported");
  }

  static bool contains(const Value& haystack, const Value& needle) {
    if (haystack.kind == Value::Kind::string) {
      if (needle.kind != Value::Kind::string) throw failure("\"in\" a text needs a text");
      return haystack.s.find(needle.s) != std::string::npos;
    }
    if (haystack.kind == Value::Kind::list) {
      for (const auto& item : *haystack.list)
        if (equal(item, needle)) return true;
      return false;
    }
    // "in" on a dict looks at keys, not values, and a key that is not a text is not found.
    if (haystack.kind == Value::Kind::dict) return needle.kind == Value::Kind::string && haystack.member(needle.s);
    if (haystack.kind == Value::Kind::undefined) return false;  // an empty sequence
    throw failure("\"in\" something that holds nothing");
  }

  static Value arithmetic(const std::string& op, const Value& a, const Value& b) {
    // "~" turns both sides into text, so it joins what "+" refuses, such as a text and a number.
    if (op == "~") return Value::of(toText(a) + toText(b));
    if (op == "+") {
      if (a.kind == Value::Kind::string && b.kind == Value::Kind::string) return Value::of(a.s + b.s);
      if (a.kind == Value::Kind::list && b.kind == Value::Kind::list) {
        List out = *a.list;
        out.insert(out.end(), b.list->begin(), b.list->end());
        return Value::of(std::move(out));
      }
    }
    if (!a.isNumber() || !b.isNumber()) throw failure("\"" + op + "\" of values that are not numbers");
    // Once one side is a floating-point number, both are computed as doubles.
    const bool integers = a.kind != Value::Kind::number && b.kind != Value::Kind::number;
    const int64_t x = a.kind == Value::Kind::boolean ? a.b : a.i, y = b.kind == Value::Kind::boolean ? b.b : b.i;
    if (op == "+") return integers ? Value::of(x + y) : Value::of(a.asDouble() + b.asDouble());
    if (op == "-") return integers ? Value::of(x - y) : Value::of(a.asDouble() - b.asDouble());
    if (op == "*") return integers ? Value::of(x * y) : Value::of(a.asDouble() * b.asDouble());
    // Plain division gives a floating-point result even for two integers: 6 / 3 is 2.0.
    if (op == "/") {
      if (b.asDouble() == 0) throw failure("division by zero");
      return Value::of(a.asDouble() / b.asDouble());
    }
    if (integers && y == 0) throw failure("division by zero");
    // C++ division rounds towards zero, so the quotient is lowered by one when there is a
    // remainder and the signs differ: -7 // 2 is -3 - 1 = -4.
    if (op == "//")
      return integers ? Value::of(x / y - ((x % y != 0 && ((x < 0) != (y < 0))) ? 1 : 0))
                      : Value::of(std::floor(a.asDouble() / b.asDouble()));
    // The integer form takes the sign of the divisor: -7 % 3 is ((-1) + 3) % 3 = 2.
    if (op == "%") return integers ? Value::of(((x % y) + y) % y) : Value::of(std::fmod(a.asDouble(), b.asDouble()));
    throw failure("the operator \"" + op + "\" is not supported");
  }

  static bool compare(const std::string& op, const Value& a, const Value& b) {
    if (op == "==") return equal(a, b);
    if (op == "!=") return !equal(a, b);
    // The operands swap, because contains takes the container first.
    if (op == "in") return contains(b, a);
    if (op == "not in") return !contains(b, a);
    int order;
    if (a.isNumber() && b.isNumber())
      order = a.asDouble() < b.asDouble() ? -1 : a.asDouble() > b.asDouble() ? 1 : 0;
    else if (a.kind == Value::Kind::string && b.kind == Value::Kind::string)
      order = a.s.compare(b.s);
    else
      throw failure("\"" + op + "\" of values that cannot be ordered");
    if (op == "<") return order < 0;
    if (op == ">") return order > 0;
    if (op == "<=") return order <= 0;
    return order >= 0;
  }

  Value eval(const Expr& e) {
    using K = Expr::Kind;
    switch (e.kind) {
      case K::literal:
        return e.literal;
      case K::variable:
        return lookup(e.name);
      case K::attribute: {
        const Value subject = eval(*e.kids[0]);
        const Value* v = subject.member(e.name);
        return v ? *v : Value();
      }
      case K::index:
        return item(eval(*e.kids[0]), eval(*e.kids[1]));
      case K::slice: {
        const Value subject = eval(*e.kids[0]);
        Value bounds[3];
        // An omitted part of the slice is a null kid; used keeps it null so that slice can pick a
        // fallback that depends on the sign of the step.
        const Value* used[3] = {nullptr, nullptr, nullptr};
        for (int k = 0; k < 3; ++k)
          if (e.kids[static_cast<size_t>(k + 1)]) {
            bounds[k] = eval(*e.kids[static_cast<size_t>(k + 1)]);
            used[k] = &bounds[k];
          }
        return slice(subject, used[0], used[1], used[2]);
      }
      case K::call: {
        std::vector<Value> args;
        // kids[0] is the callee, so arguments start at 1. They are evaluated before the callee is
        // looked at, and before a macro's scope exists.
        for (size_t k = 1; k < e.kids.size(); ++k) args.push_back(eval(*e.kids[k]));
        Dict kwargs;
        for (const auto& [key, value] : e.kwargs) kwargs.emplace_back(key, eval(*value));
        const Expr& callee = *e.kids[0];
        if (callee.kind == K::attribute) return method(eval(*callee.kids[0]), callee.name, args);
        if (callee.kind == K::variable) {
          // Macros are tried first, so one defined by the template hides a built-in function of
          // the same name.
          const Value defined = lookup(callee.name);
          if (defined.kind == Value::Kind::macro) return invoke(*static_cast<const Node*>(defined.macro), args, kwargs);
          return function(callee.name, args, kwargs);
        }
        throw failure("a call of something that is not a function");
      }
      case K::filter: {
        const Value subject = eval(*e.kids[0]);
        std::vector<Value> args;
        for (size_t k = 1; k < e.kids.size(); ++k) args.push_back(eval(*e.kids[k]));
        Dict kwargs;
        for (const auto& [key, value] : e.kwargs) kwargs.emplace_back(key, eval(*value));
        return filter(e.name, subject, args, kwargs);
      }
      case K::test: {
        const Value subject = eval(*e.kids[0]);
        std::vector<Value> args;
        for (size_t k = 1; k < e.kids.size(); ++k) args.push_back(eval(*e.kids[k]));
        // "is not" is handled here: negated flips the result of the test.
        return Value::of(test(e.name, subject, args) != e.negated);
      }
      case K::notOp:
        return Value::of(!eval(*e.kids[0]).truthy());
      case K::negate: {
        const Value v = eval(*e.kids[0]);
        if (v.kind == Value::Kind::integer) return Value::of(-v.i);
        if (v.kind == Value::Kind::number) return Value::of(-v.d);
        throw failure("negation of something that is not a number");
      }
      case K::binary:
        return arithmetic(e.name, eval(*e.kids[0]), eval(*e.kids[1]));
      case K::andOp: {
        // "and" and "or" hand back an operand, not a boolean, and leave the right side unevaluated
        // when the left decides: "name or 'you'" gives name itself if it is truthy.
        Value left = eval(*e.kids[0]);
        return left.truthy() ? eval(*e.kids[1]) : left;
      }
      case K::orOp: {
        Value left = eval(*e.kids[0]);
        return left.truthy() ? left : eval(*e.kids[1]);
      }
      case K::conditional:
        // kids[1] is the condition, kids[0] the value if it holds, and kids[2] the else value,
        // which may be null. The value not chosen is not evaluated.
        if (eval(*e.kids[1]).truthy()) return eval(*e.kids[0]);
        return e.kids[2] ? eval(*e.kids[2]) : Value();
      case K::list: {
        List items;
        for (const auto& kid : e.kids) items.push_back(eval(*kid));
        return Value::of(std::move(items));
      }
      case K::dict: {
        Dict items;
        // Keys and values alternate among the kids, and keys are turned into text.
        for (size_t k = 0; k + 1 < e.kids.size(); k += 2)
          items.emplace_back(toText(eval(*e.kids[k])), eval(*e.kids[k + 1]));
        return Value::of(std::move(items));
      }
      case K::compare:
        return Value::of(compare(e.name, eval(*e.kids[0]), eval(*e.kids[1])));
    }
    return Value();
  }

  std::vector<std::map<std::string, Value>> scopes_;
  int callDepth_ = 0;  // macros calling macros
};

}  // namespace
}  // namespace chat

struct ChatTemplate::Program {
  std::vector<chat::Node> nodes;
};

ChatTemplate::ChatTemplate(const std::string& source) : program_(std::make_unique<Program>()) {
  program_->nodes = chat::parseTemplate(source);
}

// Defaulted here, after Program is defined, because a unique_ptr can destroy only a complete type.
ChatTemplate::~ChatTemplate() = default;
ChatTemplate::ChatTemplate(ChatTemplate&&) noexcept = default;

// Reads the tree without changing it and builds globals, scopes and output anew, so variables set
// in one render do not carry over to the next.
std::string ChatTemplate::render(const Inputs& inputs) const {
  chat::List messages;
  for (const auto& message : inputs.messages) {
    chat::Dict fields;
    // Role and content first, so a message written out as JSON reads as it was given.
    for (const char* key : {"role", "content"}) {
      const auto it = message.find(key);
      if (it != message.end()) fields.emplace_back(key, chat::Value::of(it->second));
    }
    for (const auto& [key, value] : message)
      if (key != "role" && key != "content") fields.emplace_back(key, chat::Value::of(value));
    messages.push_back(chat::Value::of(std::move(fields)));
  }
  std::map<std::string, chat::Value> globals;
  globals["messages"] = chat::Value::of(std::move(messages));
  globals["add_generation_prompt"] = chat::Value::of(inputs.addGenerationPrompt);
  // Written last, so a special token named "messages" would replace the messages.
  for (const auto& [name, text] : inputs.specialTokens) globals[name] = chat::Value::of(text);
  std::string out;
  chat::Renderer(std::move(globals)).run(program_->nodes, out);
  return out;
}

}  // namespace platform::tokenizers
