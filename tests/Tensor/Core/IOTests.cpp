// Safetensors and .npy files: round trips of every dtype and metadata, and malformed files refused.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "Tensor/IO/SafetensorsShards.h"
#include "TestUtil.h"
#include "tests/Support/ThrownError.h"
#include "tests/Tensor/Core/ManyTensors.h"

namespace tensor {
namespace {

std::string tempPath(const std::string& name) { return SV_BINARY_DIR "/tensor-io-" + name; }

void writeRaw(const std::string& path, const std::string& header, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) f.put(static_cast<char>((n >> (8 * i)) & 0xff));
  f << header << data;
}

TEST(IO, SafetensorsRoundTripEveryDtypeAndMetadata) {
  std::map<std::string, Array> arrays;
  for (Dtype d : {bool_, uint8, uint16, uint32, uint64, int8, int16, int32, int64, float16, bfloat16, float32})
    arrays[std::string("t.") + dtypeName(d)] = astype(reshape(arange(6), {2, 3}), d);
  arrays["view"] = transpose(reshape(arange(6, float32), {2, 3}));  // written contiguous
  const std::string path = tempPath("roundtrip.safetensors");
  io::saveSafetensors(path, arrays, {{"format", "mlx"}, {"note", "x"}});
  io::SafetensorsFile f = io::loadSafetensors(path);
  EXPECT_EQ(f.metadata.at("format"), "mlx");
  ASSERT_EQ(f.arrays.size(), arrays.size());
  for (auto& [k, a] : arrays) {
    const Array& b = f.arrays.at(k);
    EXPECT_EQ(b.dtype(), a.dtype()) << k;
    EXPECT_EQ(b.shape(), a.shape()) << k;
    EXPECT_EQ(b.toVector<double>(), a.toVector<double>()) << k;
  }
  io::SafetensorsHeader h = io::readSafetensorsHeader(path);
  EXPECT_EQ(h.tensors.size(), arrays.size());
  EXPECT_EQ(h.metadata.size(), 2u);
  // Saving over an existing file replaces it.
  io::saveSafetensors(path, {{"only", ones({1})}});
  EXPECT_EQ(io::loadSafetensors(path).arrays.size(), 1u);
}

TEST(IO, MalformedSafetensorsAreClearErrors) {
  const std::string good = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  std::string sixtyFiveOnes = "1";
  for (int i = 1; i < 65; ++i) sixtyFiveOnes += ",1";
  struct Case {
    const char* name;
    std::string header, data;
    bool rawLength;
  } cases[] = {
      {"truncated data", good, std::string(4, '\0'), false},
      {"offsets past the end", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,16]}})", std::string(8, '\0'),
       false},
      {"offsets reversed", R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", std::string(8, '\0'), false},
      {"size disagrees with shape", R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", std::string(8, '\0'),
       false},
      {"unknown dtype", R"({"a":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}})", std::string(8, '\0'), false},
      {"not json", "{nope", std::string(8, '\0'), false},
      {"metadata not strings", R"({"__metadata__":{"a":1}})", "", false},
      {"negative dimension", R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", std::string(4, '\0'), false},
      // Sizes whose products wrap past 64 bits must not pass for the bytes present.
      {"byte size wraps to zero", R"({"a":{"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,0]}})", "",
       false},
      {"element count wraps to zero", R"({"a":{"dtype":"U8","shape":[4294967296,4294967296],"data_offsets":[0,0]}})",
       "", false},
      {"byte size wraps to the data", R"({"a":{"dtype":"I64","shape":[2305843009213693953],"data_offsets":[0,8]}})",
       std::string(8, '\0'), false},
      {"dimension beyond the signed range", R"({"a":{"dtype":"U8","shape":[0,9223372036854775808],"data_offsets":[0,0]}})",
       "", false},
      {"a name twice",
       R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
       std::string(8, '\0'), false},
      {"more dimensions than any tensor has",
       R"({"a":{"dtype":"F32","shape":[)" + sixtyFiveOnes + R"(],"data_offsets":[0,4]}})",
       std::string(4, '\0'), false},
      {"a list inside the shape", R"({"a":{"dtype":"F32","shape":[[1]],"data_offsets":[0,4]}})", std::string(4, '\0'),
       false},
      {"three data offsets", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4,4]}})", std::string(4, '\0'),
       false},
      {"entry not an object", R"({"a":[1]})", "", false},
      {"header a list", "[1]", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tempPath("bad.safetensors");
    writeRaw(path, c.header, c.data);
    EXPECT_EQ(testsupport::thrownKind<tensor::TensorError>([&] { io::loadSafetensors(path); }),
              tensor::TensorError::Kind::file);
    EXPECT_EQ(testsupport::thrownKind<tensor::TensorError>([&] { io::readSafetensorsHeader(path); }),
              tensor::TensorError::Kind::file);
  }
  // A header length beyond the file, and a file shorter than the length field.
  const std::string path = tempPath("short.safetensors");
  {
    std::ofstream f(path, std::ios::binary);
    const char len[8] = {char(0xff), char(0xff), 0, 0, 0, 0, 0, 0};
    f.write(len, 8);
    f << "{}";
  }
  EXPECT_EQ(testsupport::thrownKind<tensor::TensorError>([&] { io::loadSafetensors(path); }),
            tensor::TensorError::Kind::file);
  {
    std::ofstream f(path, std::ios::binary);
    f << "abc";
  }
  EXPECT_EQ(testsupport::thrownKind<tensor::TensorError>([&] { io::loadSafetensors(path); }),
            tensor::TensorError::Kind::file);
  EXPECT_EQ(testsupport::thrownKind<tensor::TensorError>([&] { io::loadSafetensors(tempPath("missing.safetensors")); }),
            tensor::TensorError::Kind::file);
}

// Reads the header with room for its bytes and a little more, well short of a document of them:
// 0 when it reads as one two-value tensor with its metadata.
int readHeaderWithLittleRoom(const std::string& path) {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (160u << 20);
  const rlimit limit{room, room};
  setrlimit(RLIMIT_AS, &limit);
  try {
    const io::SafetensorsHeader h = io::readSafetensorsHeader(path);
    return h.tensors.size() == 1 && h.tensors[0].shape == Shape{2} && h.metadata.at("format") == "pt" ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}

// A header holds up to 100 MB of JSON that the reader may have to look through, values no tensor
// reads included; reading it costs memory near its own size, not a document of it (a JSON value
// of 16 bytes and more for each "0," of a list: gigabytes for the largest header).
TEST(IO, AHeaderIsReadInMemoryNearItsOwnSize) {
  const std::string path = tempPath("large-header.safetensors");
  std::string unread((32u << 20) + 1, '0');  // "0,0,…,0"
  for (size_t i = 1; i < unread.size(); i += 2) unread[i] = ',';
  writeRaw(path,
           R"({"__metadata__":{"format":"pt"},"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8],"note":[)" + unread +
               "]}}",
           std::string(8, '\0'));
  unread = {};
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(readHeaderWithLittleRoom(path)), ::testing::ExitedWithCode(0), "");
  std::filesystem::remove(path);
}

// The exit code of a child whose address-space limit did not take (a user-mode emulator keeps the
// limit to itself; a sanitizer's allocator reserved its memory before it): nothing that depends on
// it can be checked there.
constexpr int kLimitNotInForce = 77;

// Runs `read` in a child that may map `room` bytes more than this process has: its exit code, or
// 128 + the signal that ended it.
int withRoom(rlim_t room, const std::function<int()>& read) {
  const pid_t child = fork();
  if (child == 0) {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    const rlimit limit{static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &limit);
    const size_t probe = static_cast<size_t>(room) + (256u << 20);
    void* beyond = mmap(nullptr, probe, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (beyond != MAP_FAILED) std::_Exit(kLimitNotInForce);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // A sanitizer's allocator hands out small blocks from regions it reserved at start.
    std::_Exit(kLimitNotInForce);
#endif
    std::_Exit(read());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A real file holds thousands of tensors (1,259 in the largest Whisper), and each costs memory
// when read, its shape and later an array of it: the largest header allowed, half a million empty
// tensors of 64 dimensions, took more than ten times its size. More than 65536 are refused as they
// are met, naming the file; the most there may be load in a few hundred megabytes, and where even
// that is not there, the reader says so with the file's name.
TEST(IO, AHeaderOfMoreTensorsThanACheckpointHoldsIsRefused) {
  if (withRoom(0, [] { return 0; }) == kLimitNotInForce) GTEST_SKIP() << "the address-space limit is not in force here";
  const std::string most = tempPath("most-tensors.safetensors"), tooMany = tempPath("too-many-tensors.safetensors");
  manytensors::write(most, 65536, 64);
  manytensors::write(tooMany, 500'000, 64);
  EXPECT_GT(std::filesystem::file_size(tooMany), 90u * 1000 * 1000);
  const std::string refused = "safetensors file " + tooMany + ": more than 65536 tensors";
  const std::string outOfMemory = "could not read safetensors file " + most;
  struct Case {
    const char* name;
    const std::string& path;
    bool load;         // the arrays too, not only the header
    rlim_t room;       // address space beyond the test's
    std::string what;  // the start of the message; empty: it is read whole
  } cases[] = {
      {"too many, the header", tooMany, false, 200u << 20, refused},
      {"too many, the arrays", tooMany, true, 320u << 20, refused},
      {"the most there may be", most, true, 320u << 20, ""},
      {"the most there may be, with too little room", most, false, 24u << 20, outOfMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int verdict = withRoom(c.room, [&] {
      try {
        const size_t n =
            c.load ? io::loadSafetensors(c.path).arrays.size() : io::readSafetensorsHeader(c.path).tensors.size();
        return c.what.empty() && n == 65536 ? 0 : 1;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return std::string(e.what()).rfind(c.what, 0) == 0 && !c.what.empty() ? 0 : 2;
      }
    });
    EXPECT_EQ(verdict, 0) << "1: read, 2: another error (above), " << kLimitNotInForce
                          << ": the limit not in force, above 128: a signal";
  }
  std::filesystem::remove(most);
  std::filesystem::remove(tooMany);
}

TEST(IO, TensorsMustTileTheDataSectionExactly) {
  struct Case {
    const char* name;
    std::string header;
    size_t dataBytes;
    std::string message;  // empty: the file loads
  } cases[] = {
      {"tiled in any key order", R"({"b":{"dtype":"F32","shape":[2],"data_offsets":[8,16]},
                                     "a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})",
       16, ""},
      {"empty tensors anywhere", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},
                                     "e":{"dtype":"F32","shape":[0],"data_offsets":[8,8]},
                                     "z":{"dtype":"F32","shape":[0],"data_offsets":[0,0]}})",
       8, ""},
      {"overlap", R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]},
                      "b":{"dtype":"F32","shape":[4],"data_offsets":[8,24]}})",
       24, "tensors \"a\" and \"b\" overlap in the data section"},
      {"gap", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},
                  "b":{"dtype":"F32","shape":[1],"data_offsets":[8,12]}})",
       12, "the data section has 4 bytes that no tensor holds before \"b\""},
      {"trailing bytes", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 10,
       "the data section has 6 bytes after its last tensor"},
      {"leading gap", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", 8,
       "the data section has 4 bytes that no tensor holds before \"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tempPath("tiling.safetensors");
    writeRaw(path, c.header, std::string(c.dataBytes, '\0'));
    if (c.message.empty()) {
      EXPECT_NO_THROW(io::loadSafetensors(path));
      continue;
    }
    try {
      io::readSafetensorsHeader(path);
      ADD_FAILURE() << "accepted";
    } catch (const tensor::TensorError& error) {
      EXPECT_EQ(error.kind(), tensor::TensorError::Kind::file);
      EXPECT_EQ(std::string(error.what()), "safetensors file " + path + ": " + c.message);
    }
    EXPECT_EQ(testsupport::thrownKind<tensor::TensorError>([&] { io::loadSafetensors(path); }),
              tensor::TensorError::Kind::file);
  }
}

// A path naming something that is not an ordinary file is refused at once: a named pipe would
// hold the reader until a writer came, a device would feed it without end.
TEST(IO, OnlyOrdinaryFilesAreRead) {
  const std::string pipe = tempPath("pipe.safetensors");
  std::filesystem::remove(pipe);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const std::string& path : {pipe, std::string("/dev/zero"), std::string(SV_BINARY_DIR)}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(testsupport::thrownKind<tensor::TensorError>([&] { io::loadSafetensors(path); }),
              tensor::TensorError::Kind::file);
    EXPECT_EQ(testsupport::thrownKind<tensor::TensorError>([&] { io::readSafetensorsHeader(path); }),
              tensor::TensorError::Kind::file);
    EXPECT_EQ(testsupport::thrownKind<tensor::TensorError>([&] { io::loadNpy(path); }),
              tensor::TensorError::Kind::file);
  }
  std::filesystem::remove(pipe);
}

TEST(IO, Float8TensorsLoadAsRawCodes) {
  const std::string path = tempPath("f8.safetensors");
  writeRaw(path, R"({"w":{"dtype":"F8_E4M3","shape":[2],"data_offsets":[0,2]}})", std::string("\x38\xb8", 2));
  io::SafetensorsFile f = io::loadSafetensors(path);
  EXPECT_EQ(f.arrays.at("w").dtype(), uint8);
  EXPECT_EQ(f.arrays.at("w").toVector<int>(), (std::vector<int>{0x38, 0xb8}));
  EXPECT_EQ(io::readSafetensorsHeader(path).tensors[0].fileDtype, "F8_E4M3");
}

TEST(IO, NpyRoundTrip) {
  const std::string path = tempPath("a.npy");
  for (Dtype d : {float32, int32, uint8, float16}) {
    Array a = astype(reshape(arange(6), {3, 2}), d);
    io::saveNpy(path, a);
    Array b = io::loadNpy(path);
    EXPECT_EQ(b.dtype(), d);
    EXPECT_EQ(b.shape(), (Shape{3, 2}));
    EXPECT_EQ(b.toVector<double>(), a.toVector<double>());
  }
  io::saveNpy(path, ones({4}, bfloat16));
  EXPECT_EQ(io::loadNpy(path).dtype(), float32);
  EXPECT_EQ(io::loadNpy(path).shape(), (Shape{4}));
}

// A header's shape is checked against the bytes that follow it before anything is allocated: a
// claim of terabytes, a product that wraps to nothing, or a negative size is a broken file.
TEST(IO, NpyHeadersClaimingMoreThanTheFileHoldsAreRefused) {
  const std::string path = tempPath("claim.npy");
  for (const char* shape :
       {"(1000000000000,)", "(4611686018427387904,)", "(4294967296, 4294967296)", "(-5,)", "(3, x)", "(5,)"}) {
    SCOPED_TRACE(shape);
    std::string header = std::string("{'descr': '<f4', 'fortran_order': False, 'shape': ") + shape + ", }";
    while ((10 + header.size() + 1) % 64 != 0) header.push_back(' ');
    header.push_back('\n');
    std::string file = std::string("\x93NUMPY\x01\x00", 8);
    file.push_back(static_cast<char>(header.size() & 0xff));
    file.push_back(static_cast<char>(header.size() >> 8));
    file += header + std::string(16, '\0');  // four float32 values
    std::ofstream(path, std::ios::binary) << file;
    EXPECT_EQ(testsupport::thrownKind<tensor::TensorError>([&] { io::loadNpy(path); }),
              tensor::TensorError::Kind::file);
  }
}

TEST(IO, ShardListingTakesTheIndexFirstThenTheFolder) {
  using Source = io::SafetensorsShards::Listing::Source;
  struct Case {
    const char* label;
    const char* index;  // nullptr: no index file
    Source source;
    std::vector<std::string> files;
    std::string refused;
  };
  const std::vector<std::string> folder = {"a.safetensors", "b.safetensors"};
  const Case cases[] = {
      {"no index", nullptr, Source::folder, folder, ""},
      {"index, distinct names in order",
       R"({"weight_map":{"x":"sub/z.safetensors","y":"b.safetensors","z":"b.safetensors"}})",
       Source::index,
       {"b.safetensors", "sub/z.safetensors"},
       ""},
      {"empty map", R"({"weight_map":{}})", Source::index, {}, ""},
      {"not JSON", "{nope", Source::folder, folder, ""},
      {"no map", R"({"metadata":{}})", Source::folder, folder, ""},
      {"value not text", R"({"weight_map":{"x":"/etc/passwd","y":1}})", Source::folder, folder, ""},
      {"parent segment",
       R"({"weight_map":{"x":"a.safetensors","y":"sub/../../x.safetensors"}})",
       Source::refused,
       {},
       "sub/../../x.safetensors"},
      {"absolute", R"({"weight_map":{"x":"/etc/passwd"}})", Source::refused, {}, "/etc/passwd"},
      {"empty name", R"({"weight_map":{"x":""}})", Source::refused, {}, ""},
      {"backslash", R"({"weight_map":{"x":"..\\x.safetensors"}})", Source::refused, {}, "..\\x.safetensors"},
  };
  const std::filesystem::path dir = tempPath("shards");
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Only real weight names count: not "._" copies, a writer's hidden temporary, other suffixes
    // or the bare suffix.
    for (const char* name : {"b.safetensors", "a.safetensors", "._a.safetensors", ".a.partial-7-0.safetensors",
                             ".safetensors", "a.safetensors.tmp"})
      std::ofstream(dir / name) << "x";
    if (c.index) std::ofstream(dir / io::SafetensorsShards::indexName) << c.index;
    const auto listing = io::SafetensorsShards::list(dir);
    EXPECT_EQ(listing.source, c.source) << c.label;
    EXPECT_EQ(listing.files, c.files) << c.label;
    EXPECT_EQ(listing.refusedName, c.refused) << c.label;
  }
  EXPECT_TRUE(io::SafetensorsShards::list(dir / "absent").files.empty());
  std::filesystem::remove_all(dir);
}

// Without an index exactly one set of weight files is read, the same whatever order the folder
// lists them in (each folder is written in both orders).
TEST(IO, ShardListingReadsOneSetOfWeights) {
  using Source = io::SafetensorsShards::Listing::Source;
  const struct {
    const char* label;
    std::vector<std::string> present;
    Source source;
    std::vector<std::string> files;
  } cases[] = {
      {"single file beside a float32 series",
       {"model.safetensors", "model.fp32-00001-of-00002.safetensors", "model.fp32-00002-of-00002.safetensors"},
       Source::single,
       {"model.safetensors"}},
      {"a float32 series alone",
       {"model.fp32-00002-of-00002.safetensors", "model.fp32-00001-of-00002.safetensors"},
       Source::series,
       {"model.fp32-00001-of-00002.safetensors", "model.fp32-00002-of-00002.safetensors"}},
      {"a diffusers weight file beside a variant",
       {"diffusion_pytorch_model.fp16.safetensors", "diffusion_pytorch_model.safetensors"},
       Source::single,
       {"diffusion_pytorch_model.safetensors"}},
      {"two complete series: the first by stem",
       {"model.fp32-00001-of-00001.safetensors", "model-00001-of-00002.safetensors",
        "model-00002-of-00002.safetensors"},
       Source::series,
       {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}},
      {"a complete series beside an incomplete one",
       {"a-00001-of-00003.safetensors", "b-00001-of-00001.safetensors"},
       Source::series,
       {"b-00001-of-00001.safetensors"}},
      {"an incomplete series and another file",
       {"model-00001-of-00002.safetensors", "extra.safetensors"},
       Source::folder,
       {"extra.safetensors", "model-00001-of-00002.safetensors"}},
  };
  const std::filesystem::path dir = tempPath("one-set");
  for (const auto& c : cases)
    for (const bool backwards : {false, true}) {
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      std::vector<std::string> order = c.present;
      if (backwards) std::reverse(order.begin(), order.end());
      for (const auto& name : order) std::ofstream(dir / name) << "x";
      const auto listing = io::SafetensorsShards::list(dir);
      EXPECT_EQ(listing.source, c.source) << c.label;
      EXPECT_EQ(listing.files, c.files) << c.label;
    }
  std::filesystem::remove_all(dir);
}

// A diffusers folder keeps its series' index under its own name; the usual index wins beside it.
TEST(IO, ShardListingReadsTheDiffusersIndex) {
  using Shards = io::SafetensorsShards;
  const std::filesystem::path dir = tempPath("diffusers-index");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const char* name : {"diffusion_pytorch_model-00001-of-00002.safetensors", "extra.safetensors"})
    std::ofstream(dir / name) << "x";
  std::ofstream(dir / Shards::diffusersIndexName)
      << R"({"weight_map":{"a":"diffusion_pytorch_model-00001-of-00002.safetensors",)"
         R"("b":"diffusion_pytorch_model-00002-of-00002.safetensors"}})";
  auto listing = Shards::list(dir);
  EXPECT_EQ(listing.source, Shards::Listing::Source::index);
  EXPECT_EQ(listing.index, Shards::diffusersIndexName);
  EXPECT_EQ(listing.files, (std::vector<std::string>{"diffusion_pytorch_model-00001-of-00002.safetensors",
                                                     "diffusion_pytorch_model-00002-of-00002.safetensors"}));
  std::ofstream(dir / Shards::indexName) << R"({"weight_map":{"a":"extra.safetensors"}})";
  listing = Shards::list(dir);
  EXPECT_EQ(listing.index, Shards::indexName);
  EXPECT_EQ(listing.files, (std::vector<std::string>{"extra.safetensors"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tensor
