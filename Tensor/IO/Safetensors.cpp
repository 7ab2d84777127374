// Safetensors files: the header is parsed and every offset checked against the file size before any
// tensor is touched; tensors are views into one shared read-only mapping. Writing goes to a temporary
// file beside the target, which is renamed over it once complete.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "Tensor/Core/Node.h"
#include "Tensor/IO.h"
#include "Tensor/Memory.h"

#include "Platform/Files/AtomicFile.h"
#include "Platform/Files/FileError.h"
#include "Platform/Files/InputFile.h"
#include "Tensor/Ops/OpsCommon.h"
#include "Tensor/Transforms.h"

namespace tensor::io {

namespace {

constexpr uint64_t kMaxHeader = 100u << 20;  // larger headers are treated as corrupt
// Real files hold thousands of tensors (the largest Whisper 1,259). Each entry costs memory when
// read, its record and later its array, many times its few bytes of header: the largest header
// holds half a million empty tensors, which took more than ten times its size. Bounded well above
// what a checkpoint holds.
constexpr size_t kMaxTensors = size_t(1) << 16;

struct FileDtype {
  const char* name;
  Dtype dtype;
};
constexpr FileDtype kDtypes[] = {
    {"BOOL", Dtype::Bool},     {"U8", Dtype::UInt8},      {"U16", Dtype::UInt16},    {"U32", Dtype::UInt32},
    {"U64", Dtype::UInt64},    {"I8", Dtype::Int8},       {"I16", Dtype::Int16},     {"I32", Dtype::Int32},
    {"I64", Dtype::Int64},     {"F16", Dtype::Float16},   {"BF16", Dtype::BFloat16}, {"F32", Dtype::Float32},
    {"F8_E4M3", Dtype::UInt8}, {"F8_E5M2", Dtype::UInt8},
};

const char* fileDtypeName(Dtype d) {
  for (const auto& f : kDtypes)
    if (f.dtype == d) return f.name;
  return "F32";
}

[[noreturn]] void fail(const std::string& path, const std::string& why) {
  throw TensorError::file("safetensors file " + path + ": " + why);
}

// The tensors must cover the data section exactly, one after another: an overlap would let two
// tensors share bytes, a gap or trailing bytes hide data that no tensor names.
void checkTiling(const std::string& path, const std::vector<TensorInfo>& tensors, uint64_t dataSize) {
  std::vector<const TensorInfo*> order;
  for (const auto& t : tensors) order.push_back(&t);
  std::sort(order.begin(), order.end(), [](const TensorInfo* a, const TensorInfo* b) {
    return a->offset != b->offset ? a->offset < b->offset : a->nbytes < b->nbytes;
  });
  uint64_t end = 0;
  const TensorInfo* previous = nullptr;
  for (const TensorInfo* t : order) {
    if (t->offset < end)
      fail(path, "tensors \"" + previous->name + "\" and \"" + t->name + "\" overlap in the data section");
    if (t->offset > end)
      fail(path, "the data section has " + std::to_string(t->offset - end) + " bytes that no tensor holds before \"" +
                     t->name + "\"");
    end = t->offset + t->nbytes;
    previous = t;
  }
  if (end != dataSize)
    fail(path, "the data section has " + std::to_string(dataSize - end) + " bytes after its last tensor");
}

struct Mapping {
  void* data = nullptr;
  size_t size = 0;
  void registerRange(const std::string& path, int descriptor) { registerFileMapping(data, size, path, descriptor); }
  ~Mapping() {
    if (!data || !size) return;
    unregisterFileMapping(data, size);
    munmap(data, size);
  }
};

// The header is read as it is parsed, without a document of it: a document of the largest header
// allowed costs many times its bytes (a JSON value per "0," of an array nobody reads), while this
// keeps what the tensors need and skips what they do not. Faults are told as they are met.
class HeaderReader {
 public:
  using json = nlohmann::json;
  HeaderReader(const std::string& path, uint64_t dataSize) : path_(path), dataSize_(dataSize) {}

  SafetensorsHeader take() {
    // By name, as the header's object is a set of names: one that appears twice is no set.
    auto& tensors = header_.tensors;
    std::sort(tensors.begin(), tensors.end(), [](const TensorInfo& a, const TensorInfo& b) { return a.name < b.name; });
    const auto twice = std::adjacent_find(tensors.begin(), tensors.end(),
                                          [](const TensorInfo& a, const TensorInfo& b) { return a.name == b.name; });
    if (twice != tensors.end()) fail(path_, "entry \"" + twice->name + "\" appears twice");
    checkTiling(path_, tensors, dataSize_);
    return std::move(header_);
  }

  // nlohmann's SAX interface.
  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t) { return scalar(); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
  bool binary(json::binary_t&) { return scalar(); }
  bool number_unsigned(json::number_unsigned_t v) {
    if (skipping()) return true;
    if (depth_ == 3 && field_ == Field::shape) {
      shape_.push_back(v);
      if (shape_.size() > kMaxDimensions)
        fail(path_, "shape of \"" + name_ + "\" has more than " + std::to_string(kMaxDimensions) + " dimensions");
      return true;
    }
    if (depth_ == 3 && field_ == Field::offsets) {
      if (++offsetCount_ <= 2) offsets_[offsetCount_ - 1] = v;
      return true;
    }
    return scalar();
  }
  bool string(json::string_t& v) {
    if (skipping()) return true;
    if (depth_ == 2 && inMetadata_) {
      if (header_.metadata.size() >= kMaxMetadata)
        fail(path_, "__metadata__ has more than " + std::to_string(kMaxMetadata) + " entries");
      header_.metadata[name_] = std::move(v);
      return true;
    }
    if (depth_ == 2 && field_ == Field::dtype) {
      dtype_ = std::move(v);
      return true;
    }
    return scalar();
  }
  bool start_object(std::size_t) {
    if (skipping() || beginsSkip()) return enter();
    if (depth_ == 0) return enter();
    if (depth_ == 1) {
      inMetadata_ = name_ == "__metadata__";
      if (!inMetadata_) beginEntry();
      return enter();
    }
    // Any other object where a tensor entry wants a string or a list.
    if (depth_ == 2 && inMetadata_) fail(path_, "metadata value of \"" + name_ + "\" is not a string");
    markWrong();
    skipFrom_ = depth_;
    return enter();
  }
  bool key(json::string_t& k) {
    if (skipping()) return true;
    if (depth_ == 1 || (depth_ == 2 && inMetadata_)) {
      name_ = std::move(k);
    } else if (depth_ == 2) {
      field_ = k == "dtype" ? Field::dtype : k == "shape" ? Field::shape : k == "data_offsets" ? Field::offsets
                                                                                              : Field::other;
      if (field_ != Field::other) seen_ |= 1u << static_cast<unsigned>(field_);
    }
    return true;
  }
  bool end_object() {
    leave();
    if (skipping()) return true;
    if (depth_ == 1 && !inMetadata_) finishEntry();
    if (depth_ == 1) inMetadata_ = false;
    return true;
  }
  bool start_array(std::size_t) {
    if (skipping() || beginsSkip()) return enter();
    refuseAboveFields();
    if (depth_ == 2 && (field_ == Field::shape || field_ == Field::offsets)) {
      // A field given twice counts as given last, as a JSON object reads.
      if (field_ == Field::shape) {
        shapeIsList_ = true;
        shape_.clear();
      } else {
        offsetsAreList_ = true;
        offsetCount_ = 0;
      }
      return enter();
    }
    markWrong();
    skipFrom_ = depth_;
    return enter();
  }
  bool end_array() {
    leave();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    fail(path_, std::string("malformed header: ") + e.what());
  }

 private:
  enum class Field : unsigned { dtype, shape, offsets, other };
  static constexpr size_t kMaxDimensions = 64;
  static constexpr size_t kMaxMetadata = size_t(1) << 16;

  bool skipping() const { return skipFrom_ >= 0 && depth_ > skipFrom_; }
  // A value under a tensor entry's field that no tensor reads (an unknown key's, a list's nested one).
  bool beginsSkip() {
    if (depth_ == 2 && !inMetadata_ && field_ == Field::other) {
      skipFrom_ = depth_;
      return true;
    }
    if (depth_ >= 3) {
      markWrong();
      skipFrom_ = depth_;
      return true;
    }
    return false;
  }
  bool enter() {
    ++depth_;
    return true;
  }
  void leave() {
    --depth_;
    if (skipFrom_ >= 0 && depth_ <= skipFrom_) skipFrom_ = -1;
  }
  // A scalar where the entry's field wants another kind of value, or anywhere above the entries.
  bool scalar() {
    if (skipping()) return true;
    refuseAboveFields();
    markWrong();
    return true;
  }
  // A value other than an object (or than a string in the metadata) where the header, an entry
  // or a metadata value stands.
  void refuseAboveFields() const {
    if (depth_ == 0) fail(path_, "header is not a JSON object");
    if (depth_ == 1) {
      if (name_ == "__metadata__") fail(path_, "__metadata__ is not an object");
      fail(path_, "entry \"" + name_ + "\" lacks dtype, shape or data_offsets");
    }
    if (depth_ == 2 && inMetadata_) fail(path_, "metadata value of \"" + name_ + "\" is not a string");
  }
  void markWrong() {
    if (depth_ == 2 || depth_ == 3) wrong_ |= 1u << static_cast<unsigned>(field_);
  }
  void beginEntry() {
    seen_ = wrong_ = 0;
    field_ = Field::other;
    dtype_.clear();
    shape_.clear();
    shapeIsList_ = offsetsAreList_ = false;
    offsetCount_ = 0;
  }
  bool has(Field f, unsigned set) const { return set & (1u << static_cast<unsigned>(f)); }

  void finishEntry() {
    if (header_.tensors.size() == kMaxTensors) fail(path_, "more than " + std::to_string(kMaxTensors) + " tensors");
    if (!has(Field::dtype, seen_) || !has(Field::shape, seen_) || !has(Field::offsets, seen_))
      fail(path_, "entry \"" + name_ + "\" lacks dtype, shape or data_offsets");
    TensorInfo info;
    info.name = name_;
    if (has(Field::dtype, wrong_)) fail(path_, "dtype of \"" + name_ + "\" is not a string");
    info.fileDtype = dtype_;
    bool known = false;
    for (const auto& f : kDtypes)
      if (info.fileDtype == f.name) {
        info.dtype = f.dtype;
        known = true;
      }
    if (!known) fail(path_, "unknown dtype \"" + info.fileDtype + "\" for \"" + name_ + "\"");
    if (!shapeIsList_) fail(path_, "shape of \"" + name_ + "\" is not a list");
    if (has(Field::shape, wrong_)) fail(path_, "shape of \"" + name_ + "\" has a non-integer dimension");
    // Every product is checked: a count or a byte size that wrapped could pass for the bytes
    // present (2^62 float32 values are 2^64 bytes, which wraps to 0).
    uint64_t count = 1;
    for (const uint64_t v : shape_) {
      if (v > uint64_t(INT64_MAX) || __builtin_mul_overflow(count, v, &count) || count > uint64_t(INT64_MAX))
        fail(path_, "shape of \"" + name_ + "\" is too large");
      info.shape.push_back(static_cast<int64_t>(v));
    }
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, uint64_t(sizeOf(info.dtype)), &bytes))
      fail(path_, "shape of \"" + name_ + "\" is too large");
    if (!offsetsAreList_ || has(Field::offsets, wrong_) || offsetCount_ != 2)
      fail(path_, "data_offsets of \"" + name_ + "\" must be two integers");
    const uint64_t b = offsets_[0], e = offsets_[1];
    if (b > e || e > dataSize_) fail(path_, "data_offsets of \"" + name_ + "\" lie outside the file");
    info.offset = b;
    info.nbytes = e - b;
    if (info.nbytes != bytes)
      fail(path_, "\"" + name_ + "\" has " + std::to_string(info.nbytes) + " bytes for its shape and dtype");
    header_.tensors.push_back(std::move(info));
  }

  const std::string& path_;
  const uint64_t dataSize_;
  SafetensorsHeader header_;
  int depth_ = 0;       // of the value being read: 1 inside the header's object, 2 inside an entry
  int skipFrom_ = -1;   // the depth at which a skipped value began
  std::string name_;    // the entry's (or the metadata key's)
  bool inMetadata_ = false;
  Field field_ = Field::other;
  unsigned seen_ = 0, wrong_ = 0;  // fields present, fields of the wrong kind
  std::string dtype_;
  std::vector<uint64_t> shape_;
  bool shapeIsList_ = false, offsetsAreList_ = false;
  size_t offsetCount_ = 0;
  uint64_t offsets_[2] = {0, 0};
};

// The header's length, the file's first 8 bytes (little-endian).
uint64_t headerLength(const char* bytes) {
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
  return n;
}

// Memory that runs out while a file is read (its header's records, the arrays over them) is told
// with the file's name.
template <typename Read>
auto naming(const std::string& path, Read read) {
  try {
    return read();
  } catch (const std::bad_alloc&) {
    throw memory::OutOfMemory("could not read safetensors file " + path, memory::activeMemory());
  }
}

SafetensorsHeader parseHeader(const std::string& path, const char* bytes, uint64_t fileSize) {
  if (fileSize < 8) fail(path, "shorter than its 8-byte header length");
  const uint64_t n = headerLength(bytes);
  if (n < 2 || n > kMaxHeader || n > fileSize - 8) fail(path, "header length " + std::to_string(n) + " out of range");
  HeaderReader reader(path, fileSize - 8 - n);
  nlohmann::json::sax_parse(bytes + 8, bytes + 8 + n, &reader);
  SafetensorsHeader h = reader.take();
  h.dataOffset = 8 + n;
  return h;
}

// Only an ordinary file is opened: a named pipe would hold the reader, a device feed it forever.
platform::files::InputFile openInput(const std::string& path) {
  try {
    return platform::files::InputFile(path);
  } catch (const platform::files::FileError& e) {
    fail(path, "cannot be opened: " + e.reason());
  }
}

}  // namespace

SafetensorsHeader readSafetensorsHeader(const std::string& path) {
  platform::files::InputFile file = openInput(path);
  const uint64_t size = file.size();
  char len[8];
  if (size < 8 || file.read(len, 8) != 8) fail(path, "shorter than its 8-byte header length");
  const uint64_t n = headerLength(len);
  if (n < 2 || n > kMaxHeader || n > size - 8) fail(path, "header length " + std::to_string(n) + " out of range");
  return naming(path, [&] {
    std::string buf(8 + n, '\0');
    std::memcpy(buf.data(), len, 8);
    if (file.read(buf.data() + 8, n) != n) fail(path, "truncated header");
    return parseHeader(path, buf.data(), size);
  });
}

SafetensorsFile loadSafetensors(const std::string& path) {
  const platform::files::InputFile file = openInput(path);
  const uint64_t size = file.size();
  if (size < 8) fail(path, "shorter than its 8-byte header length");
  auto map = std::make_shared<Mapping>();
  map->data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.descriptor(), 0);
  if (map->data == MAP_FAILED && errno == ENOMEM) {
    // The buffer cache may hold the address space the file needs.
    memory::clearCache();
    map->data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.descriptor(), 0);
  }
  if (map->data == MAP_FAILED) {
    const int error = errno;
    map->data = nullptr;
    // No address space left for the file is memory the request cannot have, not a bad file.
    if (error == ENOMEM)
      throw memory::OutOfMemory("could not map safetensors file " + path + " (" + std::to_string(size) + " bytes)",
                                memory::activeMemory());
    fail(path, std::string("cannot be mapped: ") + std::strerror(error));
  }
  map->size = size;
  if (!memory::findSpareRoom()) {
    munmap(map->data, size);
    map->data = nullptr;
    throw memory::OutOfMemory("could not map safetensors file " + path + " (" + std::to_string(size) + " bytes)",
                              memory::activeMemory());
  }
  map->registerRange(path, file.descriptor());
  const char* bytes = static_cast<const char*>(map->data);
  return naming(path, [&] {
    SafetensorsHeader h = parseHeader(path, bytes, size);
    SafetensorsFile out;
    out.metadata = std::move(h.metadata);
    std::shared_ptr<const void> owner(map, map->data);
    for (auto& t : h.tensors) {
      const char* p = bytes + h.dataOffset + t.offset;
      // Misaligned data is copied.
      Array a = reinterpret_cast<uintptr_t>(p) % sizeOf(t.dtype) != 0 ? Array::fromBytes(p, t.shape, t.dtype)
                                                                      : Array::fromExternal(p, t.shape, t.dtype, owner);
      out.arrays.emplace_hint(out.arrays.end(), std::move(t.name), std::move(a));
    }
    return out;
  });
}

namespace {

// The one writer: the header from the arrays' names, dtypes and shapes, which are known before
// their data is, then each array's bytes in the header's order (by name).
class Writer {
 public:
  Writer(const std::string& path, const std::map<std::string, Array>& arrays,
         const std::map<std::string, std::string>& metadata)
      : path_(path) {
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    if (!metadata.empty()) {
      nlohmann::ordered_json m = nlohmann::ordered_json::object();
      for (const auto& [k, v] : metadata) m[k] = v;
      header["__metadata__"] = m;
    }
    uint64_t offset = 0;
    for (const auto& [k, a] : arrays) {
      if (a.isNull()) throw TensorError::file("saveSafetensors: array \"" + k + "\" is null");
      nlohmann::ordered_json t;
      t["dtype"] = fileDtypeName(a.dtype());
      t["shape"] = a.shape();
      t["data_offsets"] = {offset, offset + a.nbytes()};
      offset += a.nbytes();
      header[k] = t;
    }
    std::string h = header.dump();
    while ((8 + h.size()) % 8 != 0) h.push_back(' ');
    char len[8];
    const uint64_t n = h.size();
    for (int i = 0; i < 8; ++i) len[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    // A unique temporary per write: two writers of one target never share a temporary.
    try {
      file_.emplace(path, platform::files::TemporaryName::hiddenUnique);
    } catch (const platform::files::FileError& e) {
      throw TensorError::file("safetensors file " + path + ": cannot write " + e.path() + ": " + e.reason());
    }
    guarded([&] {
      file_->write(len, 8);
      file_->write(h.data(), h.size());
    });
  }

  // The next array in name order.
  void write(const Array& a) {
    const void* bytes = a.rawData();
    guarded([&] { file_->write(bytes, a.nbytes()); });
  }
  void commit() {
    guarded([&] { file_->commit(); });
  }

 private:
  template <typename Step>
  void guarded(Step step) {
    using platform::files::FileError;
    try {
      step();
    } catch (const FileError& e) {
      if (e.kind() == FileError::Kind::write)
        throw TensorError::file("safetensors file " + path_ + ": write failed: " + e.reason());
      throw TensorError::file("safetensors file " + path_ + ": cannot replace: " + e.reason());
    }
  }

  const std::string& path_;
  std::optional<platform::files::AtomicFile> file_;
};

// The evaluated nodes an array's data comes from: itself once evaluated, else the evaluated inputs
// its pending graph reaches.
std::vector<Array> sourcesOf(const Array& a) {
  std::vector<Array> sources;
  std::vector<std::shared_ptr<detail::ArrayNode>> pending{a.node()};
  std::set<const detail::ArrayNode*> seen;
  while (!pending.empty()) {
    std::shared_ptr<detail::ArrayNode> node = std::move(pending.back());
    pending.pop_back();
    if (!node || !seen.insert(node.get()).second) continue;
    if (node->evaluated) {
      sources.emplace_back(node);
      continue;
    }
    for (const auto& input : node->inputs) pending.push_back(input);
  }
  return sources;
}

}  // namespace

void saveSafetensors(const std::string& path, const std::map<std::string, Array>& arrays,
                     const std::map<std::string, std::string>& metadata) {
  Writer writer(path, arrays, metadata);
  std::vector<Array> all;
  for (const auto& [k, a] : arrays) all.push_back(a);
  eval(all);
  for (const auto& [k, a] : arrays) writer.write(a);
  writer.commit();
}

void streamSafetensors(const std::string& path, std::map<std::string, Array>&& arrays, const WriteProgress& progress) {
  Writer writer(path, arrays, {});
  for (auto& [k, a] : arrays) {
    const std::vector<Array> sources = sourcesOf(a);
    writer.write(a);
    const uint64_t bytes = a.nbytes();
    // What was read for it leaves this process (mapped pages go back to the page cache) and what
    // was computed for it goes with its handle.
    releaseMappedPages(sources);
    releaseMappedPages({a});
    a = Array();
    if (progress) progress(bytes);
  }
  writer.commit();
}

}  // namespace tensor::io
