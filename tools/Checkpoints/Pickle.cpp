#include "tools/Checkpoints/Pickle.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "tools/Checkpoints/ConversionError.h"

namespace checkpoints {

namespace {
std::atomic<size_t> liveValues{0};
}  // namespace

PyValue::PyValue() { liveValues.fetch_add(1, std::memory_order_relaxed); }

size_t PyValue::liveForTests() { return liveValues.load(std::memory_order_relaxed); }

// A pickle of a few megabytes can nest a million levels deep. The destructor the compiler writes
// would release them recursively, one stack frame per level, and overrun the stack: here each value
// hands its children to a list, and a child that nothing else holds hands over its own before it
// goes, so no release goes deeper than one level.
PyValue::~PyValue() {
  std::vector<PyRef> pending;
  const auto adopt = [&pending](PyValue& value) {
    for (PyRef& item : value.items) pending.push_back(std::move(item));
    value.items.clear();
    if (value.callable) pending.push_back(std::move(value.callable));
    if (value.arguments) pending.push_back(std::move(value.arguments));
  };
  adopt(*this);
  while (!pending.empty()) {
    PyRef next = std::move(pending.back());
    pending.pop_back();
    if (next.use_count() == 1) adopt(*next);
  }
  liveValues.fetch_sub(1, std::memory_order_relaxed);
}

PyRef PyValue::make(Kind kind) {
  auto v = std::make_shared<PyValue>();
  v->kind = kind;
  return v;
}

std::vector<std::pair<PyRef, PyRef>> PyValue::entries() const {
  std::vector<std::pair<PyRef, PyRef>> out;
  for (size_t i = 0; i + 1 < items.size(); i += 2) out.emplace_back(items[i], items[i + 1]);
  return out;
}

namespace {

using Kind = PyValue::Kind;

// A global's module and name as checkpoints hold them ("torch._utils", "_rebuild_tensor_v2") take
// tens of bytes. Bounded, since the stream can join a memoised string with itself, and that again,
// each join doubling it.
constexpr size_t kLongestGlobalPart = 256;

// A checkpoint's pickle makes some twenty values a tensor (its key, the storage's record, sizes,
// strides, the rebuild's arguments), tens of thousands for the largest state dictionaries. Each
// value costs a couple of hundred bytes however short its opcode, so a stream of a few megabytes
// could ask for gigabytes: past these bounds, far above any checkpoint's, the stream is refused.
// The values held at once, and the places on the stack, marks and memo entries, which take a byte
// of stream each without making a value; the values put into lists, tuples and dictionaries,
// which a value fetched from the memo again and again can fill without making one.
constexpr size_t kMostValues = size_t(1) << 19;
constexpr size_t kMostStored = 4 * kMostValues;

// Every value one stream made that may still be held. Values can hold each other (a list appended
// to itself), which their counts of holders never give back: once the root goes, or the stream
// fails, each value here first lets go of the values it holds, and then all go.
class Made {
 public:
  Made() = default;
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;
  ~Made() {
    for (const PyRef& v : values_) {
      v->items.clear();
      v->callable.reset();
      v->arguments.reset();
    }
  }

  // The values that may still be held, up to the one added, as last counted.
  size_t add(PyRef v) {
    // A value that only this list holds is in no cycle: it goes now, as it would have without the
    // list (a stream of values made and dropped keeps none of them), checked whenever the list has
    // doubled since.
    if (values_.size() >= sweepAt_) {
      std::erase_if(values_, [](const PyRef& held) { return held.use_count() == 1; });
      sweepAt_ = std::max(kFirstSweep, 2 * values_.size());
      held_ = values_.size();
    }
    values_.push_back(std::move(v));
    return held_;
  }

 private:
  static constexpr size_t kFirstSweep = 1024;
  std::vector<PyRef> values_;
  size_t sweepAt_ = kFirstSweep;
  size_t held_ = 0;
};

class Machine {
 public:
  Machine(const unsigned char* d, size_t n, const PickleHooks& hooks, std::string source)
      : d_(d), n_(n), hooks_(hooks), source_(std::move(source)) {}

  // The root, holding every value the stream made for as long as it is held.
  PyRef result() {
    PyRef root = run();
    return PyRef(made_, root.get());
  }

  PyRef run() {
    for (;;) {
      const unsigned char op = byte();
      switch (op) {
        case 0x80:  // PROTO
          byte();
          break;
        case 0x95:  // FRAME
          skip(8);
          break;
        case '.':  // STOP
          return pop();
        case '(':
          marks_.push_back(stack_.size());
          bounded(marks_.size(), kMostValues, "the pickle stream marks more than ", " places at once");
          break;
        case ')':
          push(fresh(Kind::tuple));
          break;
        case ']':
          push(fresh(Kind::list));
          break;
        case '}':
          push(fresh(Kind::dict));
          break;
        case 't':
          push(sequence(Kind::tuple, popMark()));
          break;
        case 0x85:
        case 0x86:
        case 0x87: {
          // The values above the innermost mark only: taking one from below it would leave the
          // mark past the top of the stack.
          const size_t k = op - 0x84;
          const size_t floor = marks_.empty() ? 0 : marks_.back();
          if (stack_.size() < floor + k) fail("tuple of missing values");
          std::vector<PyRef> items(stack_.end() - static_cast<std::ptrdiff_t>(k), stack_.end());
          stack_.resize(stack_.size() - k);
          push(sequence(Kind::tuple, items));
          break;
        }
        case 'a': {
          PyRef v = pop();
          store(1);
          top()->items.push_back(v);
          break;
        }
        case 'e': {
          auto items = popMark();
          store(items.size());
          auto& list = top()->items;
          list.insert(list.end(), items.begin(), items.end());
          break;
        }
        case 's': {
          PyRef v = pop(), k = pop();
          store(2);
          top()->items.push_back(k);
          top()->items.push_back(v);
          break;
        }
        case 'u': {
          auto items = popMark();
          store(items.size());
          auto& dict = top()->items;
          dict.insert(dict.end(), items.begin(), items.end());
          break;
        }
        case 'N':
          push(fresh(Kind::none));
          break;
        case 0x88:
        case 0x89: {
          auto v = fresh(Kind::boolean);
          v->boolean = op == 0x88;
          push(v);
          break;
        }
        case 'J':
          push(integer(static_cast<int32_t>(uint(4))));
          break;
        case 'K':
          push(integer(byte()));
          break;
        case 'M':
          push(integer(static_cast<int64_t>(uint(2))));
          break;
        case 0x8a:
        case 0x8b: {
          const uint64_t length = op == 0x8a ? byte() : uint(4);
          if (length > 8) fail("integer wider than 64 bits");
          uint64_t v = 0;
          for (uint64_t i = 0; i < length; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
          if (length > 0 && length < 8 && (v >> (8 * length - 1)) & 1) v |= ~uint64_t{0} << (8 * length);
          push(integer(static_cast<int64_t>(v)));
          break;
        }
        case 'G': {
          uint64_t bits = 0;
          for (int i = 0; i < 8; ++i) bits = (bits << 8) | byte();  // big-endian
          auto v = fresh(Kind::floating);
          std::memcpy(&v->floating, &bits, 8);
          push(v);
          break;
        }
        case 'X':
          push(text(Kind::text, uint(4)));
          break;
        case 0x8c:
          push(text(Kind::text, byte()));
          break;
        case 0x8d:
          push(text(Kind::text, uint(8)));
          break;
        case 'T':
          push(text(Kind::bytes, uint(4)));
          break;
        case 'U':
        case 'C':
          push(text(Kind::bytes, byte()));
          break;
        case 'B':
          push(text(Kind::bytes, uint(4)));
          break;
        case 0x8e:
          push(text(Kind::bytes, uint(8)));
          break;
        case 'c': {
          const std::string module = line(), name = line();
          push(global(module, name));
          break;
        }
        case 0x93: {
          PyRef name = pop(), module = pop();
          if (module->kind != Kind::text || name->kind != Kind::text)
            fail("a global's module and name are not strings");
          push(global(module->text, name->text));
          break;
        }
        case 'q':
          remember(byte());
          break;
        case 'r':
          remember(uint(4));
          break;
        case 0x94:
          remember(memo_.size());
          break;
        case 'h':
          push(memo(byte()));
          break;
        case 'j':
          push(memo(uint(4)));
          break;
        case 'R':
        case 0x81: {
          PyRef args = pop(), callable = pop();
          push(call(callable, args));
          break;
        }
        case 'b': {
          pop();  // the state of the object below it (a state dictionary's metadata): not needed
          break;
        }
        case 'Q': {
          PyRef id = pop();
          if (!hooks_.persistentLoad) fail("persistent id without a loader");
          push(kept(hooks_.persistentLoad(id)));
          break;
        }
        case '0':
          pop();
          break;
        case '2':
          push(top());
          break;
        case '1':
          popMark();
          break;
        default: {
          char hex[8];
          std::snprintf(hex, sizeof hex, "0x%02x", op);
          fail(std::string("unsupported pickle opcode ") + hex);
        }
      }
    }
  }

 private:
  [[noreturn]] void fail(const std::string& why) const { throw ConversionError::badFile(source_, why); }
  unsigned char byte() {
    if (at_ >= n_) fail("pickle stream ends early");
    return d_[at_++];
  }
  uint64_t uint(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
    return v;
  }
  void skip(uint64_t n) {
    if (n > n_ - at_) fail("pickle stream ends early");
    at_ += n;
  }
  std::string line() {
    std::string s;
    for (unsigned char c = byte(); c != '\n'; c = byte()) {
      if (s.size() == kLongestGlobalPart) tooLongGlobal();
      s.push_back(static_cast<char>(c));
    }
    return s;
  }
  [[noreturn]] void tooLongGlobal() const {
    fail("a global's module or name runs past " + std::to_string(kLongestGlobalPart) + " bytes");
  }
  PyRef text(Kind kind, uint64_t length) {
    if (length > n_ - at_) fail("pickle string runs past the end");
    auto v = fresh(kind);
    v->text.assign(reinterpret_cast<const char*>(d_ + at_), static_cast<size_t>(length));
    at_ += length;
    return v;
  }
  PyRef fresh(Kind kind) { return kept(PyValue::make(kind)); }
  PyRef kept(PyRef v) {
    if (v) bounded(made_->add(v), kMostValues, "the pickle stream holds more than ", " values at once");
    return v;
  }
  void bounded(size_t count, size_t most, const char* before, const char* after) const {
    if (count > most) fail(before + std::to_string(most) + after);
  }
  // `count` more values put into a list, a tuple or a dictionary.
  void store(size_t count) {
    stored_ += count;
    bounded(stored_, kMostStored, "the pickle stream puts more than ",
            " values into its lists, tuples and dictionaries");
  }
  void remember(uint64_t key) {
    memo_[key] = top();
    bounded(memo_.size(), kMostValues, "the pickle memo holds more than ", " entries");
  }
  PyRef integer(int64_t i) {
    auto v = fresh(Kind::integer);
    v->integer = i;
    return v;
  }
  PyRef global(const std::string& module, const std::string& name) {
    if (module.size() > kLongestGlobalPart || name.size() > kLongestGlobalPart) tooLongGlobal();
    auto v = fresh(Kind::global);
    v->text = module + "." + name;
    return v;
  }
  PyRef sequence(Kind kind, std::vector<PyRef> items) {
    store(items.size());
    auto v = fresh(kind);
    v->items = std::move(items);
    return v;
  }
  PyRef call(const PyRef& callable, const PyRef& args) {
    if (callable->kind == Kind::global) {
      if (hooks_.call)
        if (PyRef v = hooks_.call(callable->text, args->items)) return kept(v);
      if (callable->text == "collections.OrderedDict" && args->items.empty()) return fresh(Kind::dict);
    }
    auto v = fresh(Kind::object);
    v->callable = callable;
    v->arguments = args;
    return v;
  }
  void push(PyRef v) {
    stack_.push_back(std::move(v));
    bounded(stack_.size(), kMostValues, "the pickle stack holds more than ", " values");
  }
  PyRef pop() {
    if (stack_.empty() || (!marks_.empty() && stack_.size() <= marks_.back())) fail("pickle stack underflow");
    PyRef v = stack_.back();
    stack_.pop_back();
    return v;
  }
  PyRef& top() {
    if (stack_.empty()) fail("pickle stack underflow");
    return stack_.back();
  }
  std::vector<PyRef> popMark() {
    if (marks_.empty()) fail("pickle mark missing");
    const size_t mark = marks_.back();
    marks_.pop_back();
    std::vector<PyRef> items(stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
    stack_.resize(mark);
    return items;
  }
  PyRef memo(uint64_t key) {
    auto found = memo_.find(key);
    if (found == memo_.end()) fail("pickle memo entry missing");
    return found->second;
  }

  const unsigned char* d_;
  size_t n_;
  size_t at_ = 0;
  const PickleHooks& hooks_;
  std::string source_;
  std::vector<PyRef> stack_;
  std::vector<size_t> marks_;
  std::map<uint64_t, PyRef> memo_;
  size_t stored_ = 0;  // values put into lists, tuples and dictionaries
  std::shared_ptr<Made> made_ = std::make_shared<Made>();
};

}  // namespace

PyRef unpickle(const unsigned char* data, size_t size, const PickleHooks& hooks, const std::string& source) {
  return Machine(data, size, hooks, source).result();
}

}  // namespace checkpoints
