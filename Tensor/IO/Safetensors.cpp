// Safetensors files: the header is parsed and every offset checked against the file size before any
// tensor is touched; tensors are views into one shared read-only mapping. Writing goes to a temporary
// file beside the target, which is renamed over it once complete.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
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
  throw IOError("safetensors file " + path + ": " + why);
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

// The live file mappings, so that page advice is only ever given for file-backed memory: dropping
// the pages of anonymous memory would lose its contents.
struct MappingRegistry {
  std::mutex lock;
  std::set<std::pair<uintptr_t, uintptr_t>> ranges;  // [begin, end)
  static MappingRegistry& shared() {
    static MappingRegistry* registry = new MappingRegistry;  // outlives every mapping
    return *registry;
  }
};

struct Mapping {
  void* data = nullptr;
  size_t size = 0;
  void registerRange() {
    auto& r = MappingRegistry::shared();
    std::lock_guard<std::mutex> hold(r.lock);
    r.ranges.emplace(reinterpret_cast<uintptr_t>(data), reinterpret_cast<uintptr_t>(data) + size);
  }
  ~Mapping() {
    if (!data || !size) return;
    auto& r = MappingRegistry::shared();
    std::lock_guard<std::mutex> hold(r.lock);
    r.ranges.erase({reinterpret_cast<uintptr_t>(data), reinterpret_cast<uintptr_t>(data) + size});
    munmap(data, size);
  }
};

// Applies `advice` to the whole pages inside each file-mapped array's data; other arrays are skipped.
void advisePages(const std::vector<Array>& arrays, int advice) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto& r = MappingRegistry::shared();
  std::lock_guard<std::mutex> hold(r.lock);
  for (const auto& a : arrays) {
    if (a.isNull() || !a.node()->evaluated) continue;
    const auto& buffer = a.node()->buffer;
    if (!buffer || !buffer->owner || !buffer->ptr) continue;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(buffer->ptr), end = begin + buffer->size;
    auto it = r.ranges.upper_bound({begin, UINTPTR_MAX});
    if (it == r.ranges.begin()) continue;
    --it;
    if (begin < it->first || end > it->second) continue;
    // Whole pages only for DONTNEED: a neighbour may share the edge pages. Populating rounds out.
    const bool inner = advice == MADV_DONTNEED;
    const uintptr_t lo = inner ? (begin + page - 1) / page * page : begin / page * page;
    const uintptr_t hi = inner ? end / page * page : std::min(it->second, (end + page - 1) / page * page);
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, advice);
  }
}

SafetensorsHeader parseHeader(const std::string& path, const char* bytes, uint64_t fileSize) {
  if (fileSize < 8) fail(path, "shorter than its 8-byte header length");
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
  if (n < 2 || n > kMaxHeader || n > fileSize - 8) fail(path, "header length " + std::to_string(n) + " out of range");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(bytes + 8, bytes + 8 + n);
  } catch (const std::exception& e) {
    fail(path, std::string("malformed header: ") + e.what());
  }
  if (!j.is_object()) fail(path, "header is not a JSON object");
  SafetensorsHeader h;
  h.dataOffset = 8 + n;
  const uint64_t dataSize = fileSize - h.dataOffset;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "__metadata__") {
      if (!it.value().is_object()) fail(path, "__metadata__ is not an object");
      for (auto m = it.value().begin(); m != it.value().end(); ++m) {
        if (!m.value().is_string()) fail(path, "metadata value of \"" + m.key() + "\" is not a string");
        h.metadata[m.key()] = m.value().get<std::string>();
      }
      continue;
    }
    const auto& t = it.value();
    if (!t.is_object() || !t.contains("dtype") || !t.contains("shape") || !t.contains("data_offsets"))
      fail(path, "entry \"" + it.key() + "\" lacks dtype, shape or data_offsets");
    TensorInfo info;
    info.name = it.key();
    if (!t["dtype"].is_string()) fail(path, "dtype of \"" + it.key() + "\" is not a string");
    info.fileDtype = t["dtype"].get<std::string>();
    bool known = false;
    for (const auto& f : kDtypes)
      if (info.fileDtype == f.name) {
        info.dtype = f.dtype;
        known = true;
      }
    if (!known) fail(path, "unknown dtype \"" + info.fileDtype + "\" for \"" + it.key() + "\"");
    if (!t["shape"].is_array()) fail(path, "shape of \"" + it.key() + "\" is not a list");
    // Every product is checked: a count or a byte size that wrapped could pass for the bytes
    // present (2^62 float32 values are 2^64 bytes, which wraps to 0).
    uint64_t count = 1;
    for (const auto& d : t["shape"]) {
      if (!d.is_number_unsigned()) fail(path, "shape of \"" + it.key() + "\" has a non-integer dimension");
      const uint64_t v = d.get<uint64_t>();
      if (v > uint64_t(INT64_MAX) || __builtin_mul_overflow(count, v, &count) || count > uint64_t(INT64_MAX))
        fail(path, "shape of \"" + it.key() + "\" is too large");
      info.shape.push_back(static_cast<int64_t>(v));
    }
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, uint64_t(sizeOf(info.dtype)), &bytes))
      fail(path, "shape of \"" + it.key() + "\" is too large");
    const auto& off = t["data_offsets"];
    if (!off.is_array() || off.size() != 2 || !off[0].is_number_unsigned() || !off[1].is_number_unsigned())
      fail(path, "data_offsets of \"" + it.key() + "\" must be two integers");
    const uint64_t b = off[0].get<uint64_t>(), e = off[1].get<uint64_t>();
    if (b > e || e > dataSize) fail(path, "data_offsets of \"" + it.key() + "\" lie outside the file");
    info.offset = b;
    info.nbytes = e - b;
    if (info.nbytes != bytes)
      fail(path, "\"" + it.key() + "\" has " + std::to_string(info.nbytes) + " bytes for its shape and dtype");
    h.tensors.push_back(std::move(info));
  }
  checkTiling(path, h.tensors, dataSize);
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
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(len[i]);
  if (n < 2 || n > kMaxHeader || n > size - 8) fail(path, "header length " + std::to_string(n) + " out of range");
  std::string buf(8 + n, '\0');
  std::memcpy(buf.data(), len, 8);
  if (file.read(buf.data() + 8, n) != n) fail(path, "truncated header");
  return parseHeader(path, buf.data(), size);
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
  map->registerRange();
  const char* bytes = static_cast<const char*>(map->data);
  SafetensorsHeader h = parseHeader(path, bytes, size);
  SafetensorsFile out;
  out.metadata = h.metadata;
  std::shared_ptr<const void> owner(map, map->data);
  for (const auto& t : h.tensors) {
    const char* p = bytes + h.dataOffset + t.offset;
    if (reinterpret_cast<uintptr_t>(p) % sizeOf(t.dtype) != 0) {
      out.arrays[t.name] = Array::fromBytes(p, t.shape, t.dtype);  // misaligned data is copied
    } else {
      out.arrays[t.name] = Array::fromExternal(p, t.shape, t.dtype, owner);
    }
  }
  return out;
}

void saveSafetensors(const std::string& path, const std::map<std::string, Array>& arrays,
                     const std::map<std::string, std::string>& metadata) {
  std::vector<Array> all;
  for (const auto& [k, a] : arrays) {
    if (a.isNull()) throw IOError("saveSafetensors: array \"" + k + "\" is null");
    all.push_back(a);
  }
  eval(all);
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (!metadata.empty()) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (const auto& [k, v] : metadata) m[k] = v;
    header["__metadata__"] = m;
  }
  uint64_t offset = 0;
  for (const auto& [k, a] : arrays) {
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
  using platform::files::FileError;
  // A unique temporary per write: two writers of one target never share a temporary.
  std::optional<platform::files::AtomicFile> file;
  try {
    file.emplace(path, platform::files::TemporaryName::hiddenUnique);
  } catch (const FileError& e) {
    throw IOError("safetensors file " + path + ": cannot write " + e.path() + ": " + e.reason());
  }
  try {
    file->write(len, 8);
    file->write(h.data(), h.size());
    for (const auto& [k, a] : arrays) file->write(a.rawData(), a.nbytes());
    file->commit();
  } catch (const FileError& e) {
    if (e.kind() == FileError::Kind::write) throw IOError("safetensors file " + path + ": write failed: " + e.reason());
    throw IOError("safetensors file " + path + ": cannot replace: " + e.reason());
  }
}

void populateMappedPages(const std::vector<Array>& arrays) {
#ifdef MADV_POPULATE_READ
  advisePages(arrays, MADV_POPULATE_READ);
#else
  advisePages(arrays, MADV_WILLNEED);
#endif
}

void releaseMappedPages(const std::vector<Array>& arrays) { advisePages(arrays, MADV_DONTNEED); }

}  // namespace tensor::io
