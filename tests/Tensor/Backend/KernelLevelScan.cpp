// A check of the build, not of behaviour: what the compiler made of the kernel levels, read back
// from the built library and programs with objdump. It takes half a minute and gives the same answer
// at every level, so scripts/test runs it once per build instead of with the suite; a build for the
// machine's own processor (SV_NATIVE), whose whole program uses AVX-512, does not make it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace {

// The functions of `file` (a program or a static library) that use AVX-512 (EVEX-encoded
// instructions, zmm or mask registers) outside the kernel levels' namespaces, and (in a library)
// the level objects with static initialisers, which would run on every processor at start-up.
struct WideUse {
  std::set<std::string> outsideLevels;
  std::set<std::string> levelObjectsWithInitialisers;
};

bool inLevelNamespace(const std::string& name, bool wideOnly) {
  for (const char* ns : {"tensor::backend::avx512::", "tensor::backend::avx512_bf16::"})
    if (name.find(ns) != std::string::npos) return true;
  return !wideOnly && name.find("tensor::backend::avx2::") != std::string::npos;
}

WideUse wideUse(const std::string& file) {
  WideUse use;
  FILE* p = ::popen(("objdump -d --insn-width=16 -C '" + file + "'").c_str(), "r");
  if (!p) return use;
  std::string function, object;
  bool levelObject = false, initialiser = false, wideHere = false;
  const bool library = file.size() > 2 && file.compare(file.size() - 2, 2, ".a") == 0;
  auto endObject = [&] {
    if (library && levelObject && initialiser) use.levelObjectsWithInitialisers.insert(object);
    levelObject = initialiser = false;
  };
  std::array<char, 1 << 14> buffer;
  while (std::fgets(buffer.data(), buffer.size(), p)) {
    std::string line(buffer.data());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const size_t format = line.find(":     file format");
    if (format != std::string::npos) {
      endObject();
      object = line.substr(0, format);
      continue;
    }
    if (line.size() > 2 && line.back() == ':' && line[line.size() - 2] == '>' && line.find(" <") != std::string::npos) {
      function = line.substr(line.find(" <") + 2, line.size() - line.find(" <") - 4);
      wideHere = false;
      if (inLevelNamespace(function, false)) levelObject = true;
      if (function.rfind("_GLOBAL__sub_I", 0) == 0) initialiser = true;
      continue;
    }
    // "  address:\tbytes\tinstruction"
    const size_t tab1 = line.find('\t');
    const size_t tab2 = tab1 == std::string::npos ? std::string::npos : line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos || wideHere) continue;
    const std::string bytes = line.substr(tab1 + 1, tab2 - tab1 - 1), text = line.substr(tab2 + 1);
    bool mask = false;
    for (size_t at = text.find("%k"); at != std::string::npos && !mask; at = text.find("%k", at + 1))
      mask = at + 2 < text.size() && text[at + 2] >= '0' && text[at + 2] <= '7';
    const bool evex = bytes.rfind("62 ", 0) == 0 || bytes.rfind("67 62 ", 0) == 0;
    if (evex || mask || text.find("zmm") != std::string::npos || text.find("{vex}") != std::string::npos) {
      wideHere = true;
      if (!inLevelNamespace(function, true)) use.outsideLevels.insert(function);
    }
  }
  endObject();
  ::pclose(p);
  return use;
}

}  // namespace

// The default build runs on every AVX2 processor: AVX-512 code exists only inside the kernel levels'
// namespaces, and no copy of a shared inline function or template that a level object emits (which
// the linker may pick for the whole program) has any. The engines are checked where this build has
// them; the backend's tests stand for a test program, whose level objects hold tests' checks.
TEST(Dispatch, AvxFiveTwelveStaysInsideTheKernelLevels) {
  if (std::system("command -v objdump >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs objdump (binutils)";
  const std::string root = SV_BINARY_DIR;
  for (const std::string& file : {root + "/Tensor/libTensor.a", root + "/sv-image/sv-image",
                                  root + "/sv-audio/sv-audio", std::string(SV_BACKEND_TESTS)}) {
    SCOPED_TRACE(file);
    const bool engine = file.find("/sv-") != std::string::npos;
    if (engine && !std::filesystem::exists(file)) continue;
    ASSERT_TRUE(std::filesystem::exists(file));
    const WideUse use = wideUse(file);
    int shown = 0;
    for (const auto& f : use.outsideLevels)
      if (shown++ < 20) ADD_FAILURE() << "AVX-512 outside the kernel levels: " << f;
    EXPECT_TRUE(use.outsideLevels.empty()) << use.outsideLevels.size() << " functions";
    for (const auto& o : use.levelObjectsWithInitialisers)
      ADD_FAILURE() << "a kernel level's object has a static initialiser: " << o;
  }
}
