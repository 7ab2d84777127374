// The checkpoint containers: PyTorch zip files with pickled state dictionaries, and tar archives.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <functional>

#include "Tensor/Ops.h"
#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/Support/ThrownError.h"
#include "tests/tools/HostileCheckpoints.h"
#include "tools/Checkpoints/ConversionError.h"
#include "tools/Checkpoints/MappedFile.h"
#include "tools/Checkpoints/Pickle.h"
#include "tools/Checkpoints/TarArchive.h"
#include "tools/Checkpoints/TorchCheckpoint.h"
#include "tools/Checkpoints/ZipArchive.h"

namespace fs = std::filesystem;
using checkpoints::ConversionError;
using checkpoints::PyValue;
using testsupport::thrownKind;
constexpr auto kBadFile = ConversionError::Kind::badFile;

namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

checkpoints::PyRef unpickle(const std::string& data, const checkpoints::PickleHooks& hooks = {}) {
  return checkpoints::unpickle(reinterpret_cast<const unsigned char*>(data.data()), data.size(), hooks, "test.pkl");
}

}  // namespace

TEST(TorchCheckpoint, StateDictionariesRoundTrip) {
  fixtures::TempDir dir;
  const auto a = tensor::Array::fromVector(std::vector<float>{1, -2, 3.5f, 4, 5, 6}, {2, 3});
  const auto h = tensor::astype(a, tensor::float16);
  const auto n = tensor::Array::fromVector(std::vector<int64_t>{7}, {});
  checkpoints::saveTorchStateDict(dir / "m.ckpt", {{"layer.weight", a}, {"half", h}, {"count", n}});
  const auto back = checkpoints::loadTorchStateDict(dir / "m.ckpt");
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back.at("layer.weight").shape(), (tensor::Shape{2, 3}));
  EXPECT_EQ(back.at("layer.weight").toVector<float>(), a.toVector<float>());
  EXPECT_EQ(back.at("half").dtype(), tensor::float16);
  EXPECT_EQ(back.at("count").item<int64_t>(), 7);

  // The zip members are stored, each on a 64-byte boundary, and their checksums hold.
  checkpoints::ZipReader zip(checkpoints::MappedFile::open(dir / "m.ckpt"));
  ASSERT_TRUE(zip.has("archive/data/0"));
  const auto& m = zip.member("archive/data/0");
  EXPECT_EQ(m.offset % 64, 0u);
  EXPECT_EQ(m.size, 24u);
  EXPECT_EQ(thrownKind<ConversionError>([&] { zip.member("archive/data/9"); }), kBadFile);
  std::ofstream(dir / "not.zip") << "plain text that is no archive";
  EXPECT_EQ(thrownKind<ConversionError>([&] { checkpoints::loadTorchStateDict(dir / "not.zip"); }), kBadFile);
}

TEST(Pickle, RebuildsTheValuesCheckpointsUse) {
  // {"n": -2 (LONG1), "f": 1.5 (BINFLOAT), "t": (True, None) memoised and fetched twice}
  const std::string data = bytes({0x80, 0x02, '}', 'q',  0x00, '(',  0x8c, 0x01, 'n',  0x8a, 0x01, 0xfe, 0x8c,
                                  0x01, 'f',  'G', 0x3f, 0xf8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x8c, 0x01,
                                  't',  0x88, 'N', 0x86, 'q',  0x01, 0x8c, 0x01, 'u',  'h',  0x01, 'u',  '.'});
  const auto root = unpickle(data);
  ASSERT_EQ(root->kind, PyValue::Kind::dict);
  const auto entries = root->entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].second->integer, -2);
  EXPECT_DOUBLE_EQ(entries[1].second->floating, 1.5);
  EXPECT_EQ(entries[2].second->items.size(), 2u);
  EXPECT_EQ(entries[3].second, entries[2].second);  // the memo hands back the same value

  try {
    unpickle(bytes({0x80, 0x02, 'I', '1', '\n', '.'}));
    FAIL();
  } catch (const ConversionError& e) {
    EXPECT_EQ(e.kind(), kBadFile);
    EXPECT_STREQ(e.what(), "test.pkl: unsupported pickle opcode 0x49");
  }
  EXPECT_EQ(thrownKind<ConversionError>([] {
              unpickle(bytes({0x80, 0x02, 'X', 0xff, 0x00, 0x00, 0x00, 'a'}));
            }),
            kBadFile);
  EXPECT_EQ(thrownKind<ConversionError>([] { unpickle(bytes({'a', '.'})); }), kBadFile);  // append to nothing
}

// Float64 values arrive as float32, converted once for all the tensors over their storage: a
// slice and a transposed view of one storage of six values, each record naming it again.
TEST(TorchCheckpoint, Float64StoragesArriveAsFloat32) {
  namespace hc = hostilecheckpoints;
  hc::Pickle p;
  p.op('}').op('(').text("head").tensor(6, 1, {2}, {1}, "DoubleStorage");
  p.text("transposed").tensor(6, 0, {3, 2}, {1, 3}, "DoubleStorage").op('u');
  std::string storage;
  for (double v : {0.5, 1.5, 2.5, 3.5, 4.5, 5.5}) storage.append(reinterpret_cast<const char*>(&v), 8);
  fixtures::TempDir dir;
  const std::string file = dir / "f64.ckpt";
  checkpoints::ZipWriter zip;
  zip.add("archive/data.pkl", p.stop());
  zip.add("archive/data/0", storage);
  zip.write(file);
  const auto tensors = checkpoints::loadTorchStateDict(file);
  EXPECT_EQ(tensors.at("head").dtype(), tensor::float32);
  EXPECT_EQ(tensors.at("head").toVector<float>(), (std::vector<float>{1.5f, 2.5f}));
  EXPECT_EQ(tensors.at("transposed").toVector<float>(), (std::vector<float>{0.5f, 3.5f, 1.5f, 4.5f, 2.5f, 5.5f}));
}

// Checkpoints made to break the reader: each is a broken checkpoint, said in so many words, never a
// crash (each runs in a child, so a crash fails its own case), a wrong read or a huge allocation
// (the child's memory is capped).
TEST(TorchCheckpoint, HostileFilesAreRefusedAsBrokenCheckpoints) {
  namespace hc = hostilecheckpoints;
  constexpr uint64_t kWrapping = ~uint64_t{0};
  // A pickle that never stops: read past its member's end, it would run off the mapped file.
  const std::string endless = hc::Pickle().op('N').op('N').op('N').bytes;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
    const char* reason;  // after "<file>: "
  };
  const auto zip = [](const std::string& bytes) {
    return [bytes](const std::string& file) { std::ofstream(file, std::ios::binary) << bytes; };
  };
  const auto checkpoint = [](const std::string& pickle) {
    return [pickle](const std::string& file) { hc::writeCheckpoint(file, pickle); };
  };
  const Case cases[] = {
      {"tuples nested a million levels", checkpoint(hc::nestedTuples(1'000'000)),
       "the checkpoint does not hold a dictionary"},
      // Their keys joined make a name longer than any tensor's long before a thousand levels.
      {"dictionaries nested 200000 levels", checkpoint(hc::nestedDictionaries(200'000)),
       "a tensor name of 1025 bytes (names of at most 1024 are read)"},
      {"a dictionary that holds itself", checkpoint(hc::selfHoldingDictionary()),
       "a tensor name of 1025 bytes (names of at most 1024 are read)"},
      {"dictionaries nested 200000 levels under empty keys", checkpoint(hc::nestedDictionaries(200'000, "")),
       "the dictionaries nest deeper than 1000 levels"},
      {"a tuple of values below the mark", checkpoint(hc::Pickle().op('N').op('N').op('(').op(0x86).op('t').stop()),
       "tuple of missing values"},
      {"a local header offset that wraps", zip(hc::zip64Member("archive/data.pkl", endless, kWrapping - 1, 0)),
       "zip structure runs past the end"},
      {"a member size that wraps", zip(hc::zip64Member("archive/data.pkl", endless, 0, kWrapping - 15)),
       "zip member archive/data.pkl runs past the end"},
      // Eight float32 values: sizes whose products wrap, a negative stride, and a zero stride that
      // would repeat them into terabytes.
      {"sizes whose reach wraps", checkpoint(hc::tensorRecord(8, 0, {int64_t(1) << 62, 4}, {4, 1})),
       "a tensor's sizes are too large"},
      {"a negative stride", checkpoint(hc::tensorRecord(8, 7, {8}, {-1})), "a tensor has a negative size or stride"},
      {"a storage repeated into terabytes", checkpoint(hc::tensorRecord(8, 0, {int64_t(1) << 40}, {0})),
       "a tensor repeats its storage to 1099511627776 elements"},
      {"a reach past the storage", checkpoint(hc::tensorRecord(8, 4, {2, 3}, {3, 1})),
       "a tensor reaches outside its storage"},
      {"a name of 200000 bytes", checkpoint(hc::tensorRecord(8, 0, {8}, {1}, std::string(200'000, 'w'))),
       "a tensor name of 200000 bytes (names of at most 1024 are read)"},
      // Bytes the reader's own work would make out of a few: a global joined from the one before
      // 36 times over (64 GiB), 2^24 paths through 24 dictionaries that each hold the one below
      // twice (a name of 900 bytes for each), a storage of 8 values repeated into a thousand
      // tensors of 256 MiB.
      {"a global joined with itself 36 times", checkpoint(hc::doublingGlobal(36)),
       "a global's module and name are not strings"},
      {"a global of a 300-byte module", checkpoint(hc::Pickle().global(std::string(300, 'm'), "f").stop()),
       "a global's module or name runs past 256 bytes"},
      {"a global of a 300-byte name", checkpoint(hc::Pickle().text("m").text(std::string(300, 'f')).op(0x93).stop()),
       "a global's module or name runs past 256 bytes"},
      {"24 dictionaries each holding the one below twice", checkpoint(hc::sharedDictionaries(24, 36)),
       "the names of the dictionaries' entries take more than 67108864 bytes"},
      {"a storage repeated into a thousand tensors", checkpoint(hc::repeatedStorage(1000, int64_t(1) << 26)),
       "the tensors copied out of their storages take more than 268435456 bytes beyond the file's size"},
      // A byte or a few of stream for each value, place or entry the reader would keep: some 200
      // bytes each, gigabytes for a stream of a few megabytes.
      {"three million values kept in a list", checkpoint(hc::repeated("]", "Na", 3'000'000)),
       "the pickle stream holds more than 524288 values at once"},
      {"three million places on the stack", checkpoint(hc::repeated("N", "2", 3'000'000)),
       "the pickle stack holds more than 524288 values"},
      {"three million marks", checkpoint(hc::repeated("", "(", 3'000'000)),
       "the pickle stream marks more than 524288 places at once"},
      {"three million memo entries", checkpoint(hc::repeated("N", "\x94", 3'000'000)),
       "the pickle memo holds more than 524288 entries"},
      {"one value put into a list three million times",
       checkpoint(hc::repeated("]N\x94" "a", std::string("h\0a", 3), 3'000'000)),
       "the pickle stream puts more than 2097152 values into its lists, tuples and dictionaries"},
  };
  fixtures::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / "hostile.ckpt";
    c.write(file);
    const int verdict = hc::inChild([&] {
      try {
        checkpoints::loadTorchStateDict(file);
        return 1;
      } catch (const ConversionError& e) {
        return e.kind() == kBadFile && std::string(e.what()) == file + ": " + c.reason ? 0 : 2;
      } catch (...) {
        return 3;
      }
    });
    EXPECT_EQ(verdict, 0) << "1: loaded, 2: another message, 3: another exception, above 128: a signal";
  }
  // The same record with sizes that fit its storage loads.
  const std::string fitting = dir / "fitting.ckpt";
  hc::writeCheckpoint(fitting, hc::tensorRecord(8, 2, {2, 3}, {3, 1}));
  EXPECT_EQ(checkpoints::loadTorchStateDict(fitting).at("weight").shape(), (tensor::Shape{2, 3}));
}

// Values that hold each other are given back once the root goes, and when the stream or the load
// fails after making them: a list appended to itself, a dictionary set into itself. Values the
// stream drops are given back as it goes.
TEST(Pickle, ValuesThatHoldThemselvesAreGivenBack) {
  namespace hc = hostilecheckpoints;
  const std::string selfHoldingList = bytes({0x80, 0x02, ']', 'q', 0x00, 'h', 0x00, 'a'});
  std::string dropped = bytes({0x80, 0x02});
  for (int i = 0; i < 100'000; ++i) dropped += "N0";
  size_t heldAtTheEnd = 0;
  checkpoints::PickleHooks counting;
  counting.persistentLoad = [&](const checkpoints::PyRef& id) {
    heldAtTheEnd = PyValue::liveForTests();
    return id;
  };
  fixtures::TempDir dir;
  const std::string loads = dir / "loads.ckpt", refused = dir / "refused.ckpt";
  hc::writeCheckpoint(loads, hc::dictionaryHoldingItselfBesideATensor());
  hc::writeCheckpoint(refused, hc::selfHoldingDictionary());
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a list that holds itself",
       [&] {
         const auto root = unpickle(selfHoldingList + ".");
         ASSERT_EQ(root->items.size(), 1u);
         EXPECT_EQ(root->items[0].get(), root.get());
       }},
      {"a stream that fails after one",
       [&] { EXPECT_EQ(thrownKind<ConversionError>([&] { unpickle(selfHoldingList + "I"); }), kBadFile); }},
      {"a checkpoint whose dictionary holds itself beside a tensor",
       [&] { EXPECT_EQ(checkpoints::loadTorchStateDict(loads).count("w"), 1u); }},
      {"a checkpoint refused for its dictionary that holds itself",
       [&] { EXPECT_EQ(thrownKind<ConversionError>([&] { checkpoints::loadTorchStateDict(refused); }), kBadFile); }},
      {"a hundred thousand values made and dropped",
       [&] {
         const size_t before = PyValue::liveForTests();
         unpickle(dropped + "NQ.", counting);
         EXPECT_LT(heldAtTheEnd - before, 10'000u);
       }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    const size_t before = PyValue::liveForTests();
    run();
    EXPECT_EQ(PyValue::liveForTests(), before);
  }
}

TEST(TarArchive, ExtractsOnlyPlainFilesUnderTheirBaseNames) {
  fixtures::TempDir dir;
  {
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(a.get());
    archive_write_open_filename(a.get(), (dir / "t.tar").c_str());
    const auto add = [&](const char* name, int type, const std::string& body) {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, name);
      archive_entry_set_filetype(e, static_cast<unsigned>(type));
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
      if (type == AE_IFLNK) archive_entry_set_symlink(e, "/etc/passwd");
      archive_write_header(a.get(), e);
      archive_write_data(a.get(), body.data(), body.size());
      archive_entry_free(e);
    };
    add("./model_config.yaml", AE_IFREG, "a: 1\n");
    add("../../escape.txt", AE_IFREG, "x");
    add("link", AE_IFLNK, "");
    add("sub/", AE_IFDIR, "");
    archive_write_close(a.get());
  }
  const auto written = checkpoints::extractTarFiles(dir / "t.tar", dir.path() / "out");
  EXPECT_EQ(written, (std::vector<std::string>{"model_config.yaml", "escape.txt"}));
  EXPECT_TRUE(fs::exists(dir.path() / "out" / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "link"));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.txt"));
  std::ofstream(dir / "bad.tar") << "no tar";
  EXPECT_EQ(thrownKind<ConversionError>([&] { checkpoints::extractTarFiles(dir / "bad.tar", dir.path() / "out2"); }),
            ConversionError::Kind::notATarArchive);
}

// 256 MiB of zeros gzip to a quarter of a megabyte: such a .nemo would fill the disk it unpacks to.
TEST(TarArchive, AnArchiveThatUnpacksFarBeyondItsSizeIsRefused) {
  fixtures::TempDir dir;
  {
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(a.get());
    archive_write_add_filter_gzip(a.get());
    archive_write_open_filename(a.get(), (dir / "bomb.nemo").c_str());
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "./model_weights.ckpt");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    const std::string zeros(1 << 20, '\0');
    archive_entry_set_size(e, la_int64_t{256} * static_cast<la_int64_t>(zeros.size()));
    archive_write_header(a.get(), e);
    for (int i = 0; i < 256; ++i) archive_write_data(a.get(), zeros.data(), zeros.size());
    archive_entry_free(e);
    archive_write_close(a.get());
  }
  ASSERT_LT(fs::file_size(dir / "bomb.nemo"), uintmax_t{1} << 20);
  try {
    checkpoints::extractTarFiles(dir / "bomb.nemo", dir.path() / "out");
    ADD_FAILURE() << "unpacked";
  } catch (const ConversionError& e) {
    EXPECT_EQ(e.kind(), kBadFile);
    EXPECT_NE(std::string(e.what()).find("not a checkpoint"), std::string::npos) << e.what();
  }
  EXPECT_LE(fs::file_size(dir.path() / "out" / "model_weights.ckpt"), uintmax_t{65} << 20);
}
