#include "tools/Checkpoints/TorchCheckpoint.h"

#include <algorithm>
#include <cstring>

#include "Tensor/Ops.h"
#include "tools/Checkpoints/ConversionError.h"
#include "tools/Checkpoints/Pickle.h"
#include "tools/Checkpoints/TensorNames.h"
#include "tools/Checkpoints/ZipArchive.h"

namespace checkpoints {
namespace {

struct Storage {
  tensor::Dtype dtype;
  bool float64 = false;
  const unsigned char* bytes = nullptr;
  uint64_t size = 0;
  tensor::Array whole;  // float64 values as float32, converted once for every tensor over them
};

bool storageDtype(const std::string& type, Storage& s) {
  static const std::map<std::string, tensor::Dtype> types{
      {"FloatStorage", tensor::float32}, {"HalfStorage", tensor::float16}, {"BFloat16Storage", tensor::bfloat16},
      {"LongStorage", tensor::int64},    {"IntStorage", tensor::int32},    {"ShortStorage", tensor::int16},
      {"CharStorage", tensor::int8},     {"ByteStorage", tensor::uint8},   {"BoolStorage", tensor::bool_}};
  const std::string name = type.substr(type.rfind('.') + 1);
  if (name == "DoubleStorage") {
    s.dtype = tensor::float32;
    s.float64 = true;
    return true;
  }
  auto found = types.find(name);
  if (found == types.end()) return false;
  s.dtype = found->second;
  return true;
}

std::vector<int64_t> integers(const PyRef& tuple, const std::string& file) {
  if (!tuple || (tuple->kind != PyValue::Kind::tuple && tuple->kind != PyValue::Kind::list))
    throw ConversionError::badFile(file, "tensor sizes are not a tuple");
  std::vector<int64_t> out;
  for (const auto& v : tuple->items) {
    if (v->kind != PyValue::Kind::integer) throw ConversionError::badFile(file, "tensor size is not an integer");
    out.push_back(v->integer);
  }
  return out;
}

// Expanded tensors (zero strides) repeat their storage's values and are made whole here: up to this
// many elements, or as many as the storage holds, so that a file cannot ask for terabytes.
constexpr int64_t kMostRepeatedElements = int64_t(1) << 26;
// What the tensors that are no plain view of their storage copy out of it (a transposed one, an
// expanded one, float64 values as float32), over the whole file: each tensor is bounded above, but
// one rebuild that the memo hands out again takes a few bytes of pickle per copy. Past the file's
// own size (a real file copies less than it holds), this much more.
constexpr uint64_t kMostCopiedBeyondTheFile = uint64_t(1) << 28;

// The bytes copied so far, against the bound.
class Copies {
 public:
  Copies(uint64_t fileSize, std::string file) : allowed_(fileSize + kMostCopiedBeyondTheFile), file_(std::move(file)) {}
  void add(uint64_t bytes) {
    if (bytes > allowed_ - made_)
      throw ConversionError::badFile(file_, "the tensors copied out of their storages take more than " +
                                                std::to_string(kMostCopiedBeyondTheFile) +
                                                " bytes beyond the file's size");
    made_ += bytes;
  }

 private:
  uint64_t allowed_, made_ = 0;
  std::string file_;
};

tensor::Array rebuild(Storage& s, int64_t offset, const std::vector<int64_t>& shape,
                      const std::vector<int64_t>& strides, const std::shared_ptr<const MappedFile>& owner,
                      Copies& copies, const std::string& file) {
  const size_t element = s.float64 ? 8 : tensor::sizeOf(s.dtype);
  const auto numel = static_cast<int64_t>(s.size / element);
  // Every size, stride and offset comes from the file: each product and sum is checked, since one
  // that wrapped could pass for an element inside the storage.
  int64_t last = offset, count = 1;
  bool empty = false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < 0 || strides[i] < 0) throw ConversionError::badFile(file, "a tensor has a negative size or stride");
    if (shape[i] == 0) empty = true;
    int64_t reach = 0;
    if (__builtin_mul_overflow(shape[i], count, &count) ||
        (shape[i] > 0 &&
         (__builtin_mul_overflow(shape[i] - 1, strides[i], &reach) || __builtin_add_overflow(last, reach, &last))))
      throw ConversionError::badFile(file, "a tensor's sizes are too large");
  }
  if (empty) return tensor::zeros(shape, s.dtype);
  if (offset < 0 || last >= numel) throw ConversionError::badFile(file, "a tensor reaches outside its storage");
  if (count > std::max(numel, kMostRepeatedElements))
    throw ConversionError::badFile(file, "a tensor repeats its storage to " + std::to_string(count) + " elements");
  if (s.whole.isNull() && s.float64) {
    copies.add(static_cast<uint64_t>(numel) * 4);
    std::vector<float> values(static_cast<size_t>(numel));
    for (int64_t i = 0; i < numel; ++i) {
      double v;
      std::memcpy(&v, s.bytes + i * 8, 8);
      values[static_cast<size_t>(i)] = static_cast<float>(v);
    }
    s.whole = tensor::Array::fromVector(values, {numel});
  }
  const tensor::Array whole = s.float64 ? s.whole : tensor::Array::fromExternal(s.bytes, {numel}, s.dtype, owner);
  bool contiguous = true;
  int64_t expect = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    if (shape[i] != 1 && strides[i] != expect) contiguous = false;
    expect *= shape[i];
  }
  if (contiguous) {
    tensor::Array flat = tensor::sliceAxis(whole, 0, offset, offset + expect);
    return tensor::reshape(flat, shape);
  }
  copies.add(static_cast<uint64_t>(count) * tensor::sizeOf(s.dtype));
  return tensor::contiguous(tensor::asStrided(whole, shape, strides, offset));
}

// Dictionaries inside dictionaries: real checkpoints nest a few levels. The file decides the rest
// (it can even hold a dictionary inside itself, or one dictionary under two keys at every level,
// which the walk takes path by path: 2^24 paths for 24 levels), so the depth, the entries walked
// and the bytes of the names joined are bounded. A dictionary met again is walked again: a model
// saved beside its averaged copy can share one.
constexpr int kMostNesting = 1000;
constexpr size_t kMostEntries = size_t(1) << 24;
constexpr size_t kMostNameBytes = size_t(1) << 26;

struct Walk {
  size_t entries = 0, nameBytes = 0;
};

void flatten(const PyValue& dict, const std::string& prefix, std::map<std::string, tensor::Array>& out, int depth,
             Walk& walk, const std::string& file) {
  if (depth > kMostNesting)
    throw ConversionError::badFile(file,
                                   "the dictionaries nest deeper than " + std::to_string(kMostNesting) + " levels");
  for (size_t i = 0; i + 1 < dict.items.size(); i += 2) {
    const PyValue &k = *dict.items[i], &v = *dict.items[i + 1];
    if (++walk.entries > kMostEntries)
      throw ConversionError::badFile(file,
                                     "the dictionaries hold more than " + std::to_string(kMostEntries) + " entries");
    if (k.kind != PyValue::Kind::text || (v.kind != PyValue::Kind::tensor && v.kind != PyValue::Kind::dict)) continue;
    const std::string name = prefix.empty() ? k.text : prefix + "." + k.text;
    if (const auto why = overlongTensorName(name)) throw ConversionError::badFile(file, *why);
    if ((walk.nameBytes += name.size()) > kMostNameBytes)
      throw ConversionError::badFile(
          file, "the names of the dictionaries' entries take more than " + std::to_string(kMostNameBytes) + " bytes");
    if (v.kind == PyValue::Kind::tensor)
      out[name] = v.tensor;
    else
      flatten(v, name, out, depth + 1, walk, file);
  }
}

// Pickle writing for the tests' checkpoints.
void op(std::string& s, unsigned char c) { s.push_back(static_cast<char>(c)); }
void text(std::string& s, const std::string& t) {
  op(s, 'X');
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((t.size() >> (8 * i)) & 0xff));
  s += t;
}
void integer(std::string& s, int64_t v) {
  op(s, 0x8a);
  op(s, 8);
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff));
}
void global(std::string& s, const std::string& module, const std::string& name) {
  op(s, 'c');
  s += module + "\n" + name + "\n";
}
void tuple(std::string& s, const std::vector<int64_t>& values) {
  op(s, '(');
  for (int64_t v : values) integer(s, v);
  op(s, 't');
}

}  // namespace

std::map<std::string, tensor::Array> loadTorchStateDict(const std::string& path) {
  auto file = MappedFile::open(path);
  ZipReader zip(file);
  std::string prefix;
  for (const auto& [name, member] : zip.members())
    if (name.size() >= 8 && name.compare(name.size() - 8, 8, "data.pkl") == 0) {
      prefix = name.substr(0, name.size() - 8);
      break;
    }
  if (!zip.has(prefix + "data.pkl")) throw ConversionError::badFile(path, "not a PyTorch checkpoint (no data.pkl)");

  Copies copies(file->size(), path);
  // Each tensor's record names its storage again; one storage for them all, so that float64 values
  // are converted once.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Storage>> storages;
  PickleHooks hooks;
  hooks.persistentLoad = [&](const PyRef& id) -> PyRef {
    if (id->kind != PyValue::Kind::tuple || id->items.size() < 5 || id->items[0]->text != "storage")
      throw ConversionError::badFile(path, "unknown persistent id in the checkpoint");
    auto& s = storages[{id->items[2]->text, id->items[1]->text}];
    if (!s) {
      s = std::make_shared<Storage>();
      if (!storageDtype(id->items[1]->text, *s))
        throw ConversionError::badFile(path, "unsupported tensor storage " + id->items[1]->text);
      const auto& member = zip.member(prefix + "data/" + id->items[2]->text);
      s->bytes = zip.bytes(member);
      s->size = member.size;
    }
    auto v = PyValue::make(PyValue::Kind::opaque);
    v->opaque = s;
    return v;
  };
  hooks.call = [&](const std::string& fn, const std::vector<PyRef>& args) -> PyRef {
    if (fn == "torch._utils._rebuild_tensor_v2" || fn == "torch._utils._rebuild_tensor") {
      if (args.size() < 4 || args[0]->kind != PyValue::Kind::opaque)
        throw ConversionError::badFile(path, "malformed tensor record");
      auto& storage = *std::static_pointer_cast<Storage>(args[0]->opaque);
      const auto shape = integers(args[2], path), strides = integers(args[3], path);
      if (shape.size() != strides.size())
        throw ConversionError::badFile(path, "tensor sizes and strides differ in length");
      auto v = PyValue::make(PyValue::Kind::tensor);
      v->tensor = rebuild(storage, args[1]->integer, shape, strides, file, copies, path);
      return v;
    }
    if (fn == "torch._utils._rebuild_parameter" || fn == "torch._utils._rebuild_parameter_with_state")
      return args.empty() ? nullptr : args[0];
    return nullptr;
  };
  const auto& pkl = zip.member(prefix + "data.pkl");
  PyRef root = unpickle(zip.bytes(pkl), pkl.size, hooks, path);
  if (root->kind != PyValue::Kind::dict)
    throw ConversionError::badFile(path, "the checkpoint does not hold a dictionary");
  std::map<std::string, tensor::Array> out;
  Walk walk;
  // A checkpoint of a training run keeps the weights under "state_dict".
  for (const auto& [k, v] : root->entries())
    if (k->kind == PyValue::Kind::text && k->text == "state_dict" && v->kind == PyValue::Kind::dict) {
      flatten(*v, "", out, 0, walk, path);
      return out;
    }
  flatten(*root, "", out, 0, walk, path);
  return out;
}

void saveTorchStateDict(const std::string& path, const std::vector<std::pair<std::string, tensor::Array>>& tensors) {
  ZipWriter zip;
  std::string p;
  op(p, 0x80);
  op(p, 2);
  global(p, "collections", "OrderedDict");
  op(p, ')');
  op(p, 'R');
  op(p, '(');
  for (size_t i = 0; i < tensors.size(); ++i) {
    tensor::Array a = tensor::contiguous(tensors[i].second);
    a.eval();
    std::string storage;
    switch (a.dtype()) {
      case tensor::Dtype::Float32:
        storage = "FloatStorage";
        break;
      case tensor::Dtype::Float16:
        storage = "HalfStorage";
        break;
      case tensor::Dtype::BFloat16:
        storage = "BFloat16Storage";
        break;
      case tensor::Dtype::Int32:
        storage = "IntStorage";
        break;
      case tensor::Dtype::Int64:
        storage = "LongStorage";
        break;
      default:
        throw std::invalid_argument("saveTorchStateDict: unsupported dtype");
    }
    const std::string key = std::to_string(i);
    text(p, tensors[i].first);
    global(p, "torch._utils", "_rebuild_tensor_v2");
    op(p, '(');
    op(p, '(');
    text(p, "storage");
    global(p, "torch", storage);
    text(p, key);
    text(p, "cpu");
    integer(p, a.size());
    op(p, 't');
    op(p, 'Q');
    integer(p, 0);
    tuple(p, a.shape());
    std::vector<int64_t> strides(a.shape().size());
    int64_t stride = 1;
    for (size_t d = strides.size(); d-- > 0;) {
      strides[d] = stride;
      stride *= a.shape()[d];
    }
    tuple(p, strides);
    op(p, 0x89);
    global(p, "collections", "OrderedDict");
    op(p, ')');
    op(p, 'R');
    op(p, 't');
    op(p, 'R');
    zip.add("archive/data/" + key, std::string(static_cast<const char*>(a.rawData()), a.nbytes()));
  }
  op(p, 'u');
  op(p, '.');
  zip.add("archive/data.pkl", p);
  zip.add("archive/version", "3\n");
  zip.add("archive/byteorder", "little");
  zip.write(path);
}

}  // namespace checkpoints
