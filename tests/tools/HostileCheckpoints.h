#pragma once
// PyTorch checkpoint files as a hostile writer makes them: pickles nested a million levels deep or
// holding themselves, tensor records whose sizes overflow or whose names run for pages, zip entries whose zip64 offsets and
// sizes wrap past the end, a few bytes that the reader's own joins and copies would make into
// gigabytes. Written byte by byte, as no honest writer would.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/Platform/System/ProcessProbe.h"
#include "tools/Checkpoints/ZipArchive.h"

namespace hostilecheckpoints {

// Pickle opcodes (protocol 2 and 4) with their arguments.
struct Pickle {
  std::string bytes = std::string("\x80\x02", 2);

  Pickle& op(unsigned char c) {
    bytes.push_back(static_cast<char>(c));
    return *this;
  }
  Pickle& text(const std::string& t) {  // SHORT_BINUNICODE, or BINUNICODE past 255 bytes
    if (t.size() < 256) {
      op(0x8c).op(static_cast<unsigned char>(t.size()));
    } else {
      op('X');
      for (int i = 0; i < 4; ++i) op(static_cast<unsigned char>(t.size() >> (8 * i)));
    }
    bytes += t;
    return *this;
  }
  Pickle& integer(int64_t v) {  // LONG1 of eight bytes
    op(0x8a).op(8);
    for (int i = 0; i < 8; ++i) op(static_cast<unsigned char>(static_cast<uint64_t>(v) >> (8 * i)));
    return *this;
  }
  Pickle& global(const std::string& module, const std::string& name) {
    op('c');
    bytes += module + "\n" + name + "\n";
    return *this;
  }
  Pickle& tuple(const std::vector<int64_t>& values) {
    op('(');
    for (int64_t v : values) integer(v);
    return op('t');
  }
  Pickle& get(uint32_t index) {  // LONG_BINGET
    op('j');
    for (int i = 0; i < 4; ++i) op(static_cast<unsigned char>(index >> (8 * i)));
    return *this;
  }
  // The arguments of a tensor's rebuild over storage "0" (float32 unless said) with the record's
  // own offset, sizes and strides, as torch.save writes them; `tensor` is the whole call.
  Pickle& rebuildArguments(int64_t storageElements, int64_t offset, const std::vector<int64_t>& shape,
                           const std::vector<int64_t>& strides, const std::string& storage = "FloatStorage") {
    op('(').op('(').text("storage").global("torch", storage).text("0").text("cpu").integer(storageElements);
    op('t').op('Q').integer(offset).tuple(shape).tuple(strides).op(0x89);
    return global("collections", "OrderedDict").op(')').op('R').op('t');
  }
  Pickle& tensor(int64_t storageElements, int64_t offset, const std::vector<int64_t>& shape,
                 const std::vector<int64_t>& strides, const std::string& storage = "FloatStorage") {
    global("torch._utils", "_rebuild_tensor_v2");
    return rebuildArguments(storageElements, offset, shape, strides, storage).op('R');
  }
  std::string stop() { return bytes + "."; }
};

// {name: a float32 tensor over storage "0"}.
inline std::string tensorRecord(int64_t storageElements, int64_t offset, const std::vector<int64_t>& shape,
                                const std::vector<int64_t>& strides, const std::string& name = "weight") {
  Pickle p;
  p.global("collections", "OrderedDict").op(')').op('R').op('(').text(name);
  p.tensor(storageElements, offset, shape, strides).op('u');
  return p.stop();
}

// A tuple inside a tuple, `levels` deep: one byte of pickle per level.
inline std::string nestedTuples(size_t levels) {
  Pickle p;
  p.op('N');
  p.bytes.append(levels, static_cast<char>(0x85));  // TUPLE1
  return p.stop();
}

// A dictionary under the key `key` of the one before it, `levels` deep, reached through the memo.
inline std::string nestedDictionaries(uint32_t levels, const std::string& key = "k") {
  Pickle p;
  p.op('}').op(0x94);  // the root, memo 0
  for (uint32_t i = 0; i < levels; ++i) p.text(key).op('}').op(0x94).op('s').op('0').get(i + 1);
  return p.op('0').get(0).stop();
}

// A dictionary that holds itself under "k".
inline std::string selfHoldingDictionary() { return Pickle().op('}').op(0x94).text("k").get(0).op('s').stop(); }

// {0: itself, "w": a tensor}: the tensor loads, and the dictionary under a key that is no name is
// passed over.
inline std::string dictionaryHoldingItselfBesideATensor() {
  Pickle p;
  p.op('}').op(0x94).op('(').op('K').op(0).get(0).text("w");
  return p.tensor(8, 0, {8}, {1}).op('u').stop();
}

// A global whose module and name are the one before (STACK_GLOBAL of a memoised value twice),
// `joins` times over from "x": each join doubles the name, 2^joins bytes in the end.
inline std::string doublingGlobal(uint32_t joins) {
  Pickle p;
  p.text("x").op(0x94);
  for (uint32_t i = 0; i < joins; ++i) p.get(i).get(i).op(0x93).op(0x94);
  return p.stop();
}

// `levels` dictionaries, each holding the one below twice under keys of `keyBytes` and a small
// tensor: 2^levels paths, each joining a key per level.
inline std::string sharedDictionaries(uint32_t levels, size_t keyBytes) {
  Pickle p;
  p.tensor(8, 0, {8}, {1}).op(0x94);  // memo 0: the tensor
  p.op('}').op(0x94);                 // memo 1: the innermost dictionary
  for (uint32_t i = 0; i < levels; ++i) {
    p.op('}').op('(').text(std::string(keyBytes, 'a')).get(i + 1).text(std::string(keyBytes, 'b')).get(i + 1);
    p.text("w").get(0).op('u').op(0x94);  // memo i + 2
  }
  return p.stop();
}

// One small storage repeated into `tensors` tensors of `elements` values each by one rebuild that
// the memo hands out again: a few bytes of pickle per tensor, `elements` × 4 bytes once made whole.
inline std::string repeatedStorage(uint32_t tensors, int64_t elements) {
  Pickle p;
  p.op('}').op('(').text("t0").global("torch._utils", "_rebuild_tensor_v2").op(0x94);  // memo 0
  p.rebuildArguments(8, 0, {elements}, {0}).op(0x94).op('R');                          // memo 1
  for (uint32_t i = 1; i < tensors; ++i) p.text("t" + std::to_string(i)).get(0).get(1).op('R');
  return p.op('u').stop();
}

// The opcodes `first`, then `each` `count` times over: a byte or a few of stream for each value,
// place or entry the reader would keep.
inline std::string repeated(const std::string& first, const std::string& each, size_t count) {
  Pickle p;
  p.bytes += first;
  p.bytes.reserve(p.bytes.size() + each.size() * count + 1);
  for (size_t i = 0; i < count; ++i) p.bytes += each;
  return p.stop();
}

// A checkpoint of the given pickle and one storage of `storageBytes` zero bytes.
inline void writeCheckpoint(const std::string& path, const std::string& pickle, size_t storageBytes = 32) {
  checkpoints::ZipWriter zip;
  zip.add("archive/data.pkl", pickle);
  zip.add("archive/data/0", std::string(storageBytes, '\0'));
  zip.write(path);
}

// A zip archive of one stored member whose central directory gives its local header's offset or
// its size in a zip64 field (zero: the true value, in the ordinary field).
inline std::string zip64Member(const std::string& name, const std::string& data, uint64_t offset, uint64_t size) {
  std::string out;
  const auto put = [&out](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const uint32_t crc = checkpoints::crc32(data);
  put(0x04034b50, 4), put(45, 2), put(0, 2), put(0, 2), put(0, 4), put(crc, 4);
  put(data.size(), 4), put(data.size(), 4), put(name.size(), 2), put(0, 2);
  out += name + data;
  const uint64_t directory = out.size();
  std::string extra;
  const auto field = [&extra](uint64_t v) {
    for (int i = 0; i < 8; ++i) extra.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  if (size) field(size);
  if (offset) field(offset);
  put(0x02014b50, 4), put(45, 2), put(45, 2), put(0, 2), put(0, 2), put(0, 4), put(crc, 4);
  put(data.size(), 4), put(size ? 0xffffffffu : data.size(), 4), put(name.size(), 2);
  put(extra.empty() ? 0 : 4 + extra.size(), 2), put(0, 2), put(0, 2), put(0, 2), put(0, 4);
  put(offset ? 0xffffffffu : 0, 4);
  out += name;
  if (!extra.empty()) {
    put(1, 2), put(extra.size(), 2);
    out += extra;
  }
  const uint64_t directorySize = out.size() - directory;
  put(0x06054b50, 4), put(0, 2), put(0, 2), put(1, 2), put(1, 2), put(directorySize, 4), put(directory, 4), put(0, 2);
  return out;
}

// Runs `load` in a child of its own, so that a crash is a failure of this case and not the end of
// the test program: the child's exit code, or 128 + the signal that ended it. The child may map
// `room` bytes more than the test had and runs for two minutes at most, so that a file which
// takes all the memory or time there is fails its case instead of holding the machine (4: no cap).
inline int inChild(const std::function<int()>& load, unsigned long long room = 512ull << 20) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (!testprocess::capAddressSpace(::getpid(), room)) ::_exit(4);
    ::alarm(120);
    ::_exit(load());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace hostilecheckpoints
