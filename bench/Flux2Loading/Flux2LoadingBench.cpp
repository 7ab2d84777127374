// Loads a real-size FLUX.2 klein 4B transformer file (random bf16 weights, written once into the
// build tree) as bf16 and as qint8, and times each load against reading the file once with
// `cat file > /dev/null`, cold (the file evicted from the page cache) and warm, in the same run.
// Every load runs in a child process of its own, so that its peak resident size (VmHWM, file
// pages included) is its own and the parent never starts the thread pool before forking.
//
//   flux2-loading-bench [--bfl] [--runs N]
//
// Without --bfl the file is in the Diffusers layout (weights stay views of the file), with it in
// the model maker's BFL layout (bf16 tensors become float16 on the way).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/BenchCommandLine.h"
#include "Flux2Core/Loading/Flux2WeightLoader.h"
#include "Flux2Core/Transformer/Flux2Transformer2DModel.h"
#include "Tensor/Backend/Kernels.h"
#include "Tensor/Tensor.h"
#include "tests/Support/BFLLayout.h"
#include "tools/KleinDemoModel/KleinDemoModel.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string procField(const char* file, const std::string& field) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return line.substr(field.size());
  return "";
}

int64_t statusKB(const std::string& field) { return std::atoll(procField("/proc/self/status", field + ":").c_str()); }

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

// The file's tensors in its layout, with their shapes, from a lazily built network (no weights).
std::map<std::string, tensor::Shape> layoutShapes(bool bfl) {
  flux2::Flux2Transformer2DModel model(flux2::Flux2TransformerConfig::klein4B(),
                                       flux2::MemoryOptimizationConfig::disabled);
  std::map<std::string, tensor::Shape> shapes;
  if (bfl) {
    for (const auto& [key, a] : flux2::testing::bflCheckpoint(model.parameters())) shapes[key] = a.shape();
  } else {
    for (const auto& [path, a] : model.parameters()) shapes[flux2::demo::diffusersTransformerKey(path)] = a.shape();
  }
  return shapes;
}

// Writes the safetensors file tensor by tensor (the whole model is never in memory): random
// bf16 values within ±0.05, norm scales near 1.
void writeRandomCheckpoint(const fs::path& file, const std::map<std::string, tensor::Shape>& shapes) {
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  uint64_t offset = 0;
  for (const auto& [key, shape] : shapes) {
    uint64_t n = 2;
    for (int64_t d : shape) n *= static_cast<uint64_t>(d);
    header[key] = {{"dtype", "BF16"}, {"shape", shape}, {"data_offsets", {offset, offset + n}}};
    offset += n;
  }
  std::string text = header.dump();
  while ((8 + text.size()) % 8 != 0) text.push_back(' ');
  const fs::path partial = file.string() + ".partial";
  std::ofstream out(partial, std::ios::binary | std::ios::trunc);
  uint64_t length = text.size();
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>((length >> (8 * i)) & 0xff));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::vector<uint16_t> buffer;
  uint64_t index = 0;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (const auto& [key, shape] : shapes) {
    size_t n = 1;
    for (int64_t d : shape) n *= static_cast<size_t>(d);
    buffer.resize(n);
    const bool norm = key.find("norm") != std::string::npos || key.find("scale") != std::string::npos;
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        uint64_t s = (index + 1) * 0x9E3779B97F4A7C15ull + t * 0xD1B54A32D192ED03ull;
        for (size_t i = t; i < n; i += threads) {
          s ^= s << 13;
          s ^= s >> 7;
          s ^= s << 17;
          const float u = static_cast<float>(s >> 40) / static_cast<float>(1 << 24) * 0.1f - 0.05f;
          buffer[i] = tensor::bfloat16_t(norm ? 1.0f + u : u).bits;
        }
      });
    }
    for (auto& th : pool) th.join();
    out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(n * 2));
    ++index;
  }
  out.close();
  if (!out) throw std::runtime_error("could not write " + partial.string());
  fs::rename(partial, file);
}

void evict(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

double catSeconds(const fs::path& file) {
  const auto t0 = Clock::now();
  const std::string command = "cat '" + file.string() + "' > /dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cat failed");
  return since(t0);
}

// Writes `bytes` of freshly mapped memory once, on every thread: the floor of a load that must
// create that much memory of its own (the first touch of a page costs more than later writes,
// a lot more on a virtual machine whose host backs guest memory lazily).
double freshWriteSeconds(size_t bytes) {
  char* p = static_cast<char*>(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (p == MAP_FAILED) throw std::runtime_error("cannot map memory");
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] { std::memset(p + bytes / threads * t, 1, bytes / threads); });
  for (auto& th : pool) th.join();
  const double s = since(t0);
  ::munmap(p, bytes);
  return s;
}

struct LoadResult {
  double seconds = 0;
  double peakGB = 0;
  double rssGB = 0;
  std::string isa;
};

// The child: builds the transformer, loads, evaluates every parameter as the pipeline does.
int child(const std::string& file, const std::string& quant) {
  auto q = flux2::TransformerQuantization::fromRawValue(quant);
  flux2::Flux2Transformer2DModel model(flux2::Flux2TransformerConfig::klein4B(),
                                       flux2::MemoryOptimizationConfig::disabled);
  const auto t0 = Clock::now();
  flux2::Flux2WeightLoader::loadTransformer(file, model, *q);
  std::vector<tensor::Array> all;
  for (const auto& [key, a] : model.parameters()) all.push_back(a);
  tensor::eval(all);
  const double seconds = since(t0);
  std::printf("RESULT %.4f %lld %lld %s\n", seconds, static_cast<long long>(statusKB("VmHWM")),
              static_cast<long long>(statusKB("VmRSS")), tensor::backend::isaName());
  return 0;
}

LoadResult runChild(const fs::path& self, const fs::path& file, const std::string& quant) {
  const std::string command = "'" + self.string() + "' --child '" + file.string() + "' " + quant;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot start the child");
  LoadResult r;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    char isa[128] = {0};
    long long hwm = 0, rss = 0;
    if (std::sscanf(line, "RESULT %lf %lld %lld %127s", &r.seconds, &hwm, &rss, isa) == 4) {
      r.peakGB = hwm / 1048576.0;
      r.rssGB = rss / 1048576.0;
      r.isa = isa;
    }
  }
  if (::pclose(p) != 0 || r.seconds == 0) throw std::runtime_error("the child load failed");
  return r;
}

}  // namespace

const bench::Usage usage{
    .synopsis = "flux2-loading-bench [--bfl] [--runs N]",
    .description =
        "Loads a real-size FLUX.2 klein 4B transformer file (random bf16 weights, written once beside\n"
        "the program in the build folder) as bf16 and as qint8, each load in a child process of its\n"
        "own, against reading the file once, cold and warm. --bfl takes the model maker's layout\n"
        "instead of the Diffusers one; --runs the loads of each kind (3).\n",
    .threads = false};

int main(int argc, char** argv) {
  const auto args = bench::arguments(argc, argv, usage);
  if (args.size() == 3 && args[0] == "--child") return child(args[1], args[2]);
  bool bfl = false;
  int runs = 3;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--bfl") bfl = true;
    if (args[i] == "--runs" && i + 1 < args.size()) runs = std::max(1, std::atoi(args[++i].c_str()));
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path file = self.parent_path() / (bfl ? "klein4b-bfl" : "klein4b-diffusers") /
                        (bfl ? "flux-2-klein-4b.safetensors" : "diffusion_pytorch_model.safetensors");
  if (!fs::exists(file)) {
    fs::create_directories(file.parent_path());
    std::printf("writing %s once (random bf16 weights)...\n", file.c_str());
    std::fflush(stdout);
    const auto t0 = Clock::now();
    writeRandomCheckpoint(file, layoutShapes(bfl));
    std::printf("  written in %.1f s\n", since(t0));
  }
  const double fileGB = static_cast<double>(fs::file_size(file)) / (1 << 30);
  std::printf("processor: %s, %u threads\n", procField("/proc/cpuinfo", "model name\t: ").c_str(),
              std::thread::hardware_concurrency());
  std::printf("file: %s layout, %.2f GiB\n", bfl ? "BFL" : "Diffusers", fileGB);

  // Cold: the file evicted before the read and before each load.
  evict(file);
  const double coldCat = catSeconds(file);
  double bestWarmCat = 1e30;
  std::map<std::string, LoadResult> cold, best;
  for (const std::string quant : {"bf16", "qint8"}) {
    evict(file);
    cold[quant] = runChild(self, file, quant);
  }
  // Warm: each load alternates with a warm read, best of the runs.
  for (int r = 0; r < runs; ++r) {
    for (const std::string quant : {"bf16", "qint8"}) {
      bestWarmCat = std::min(bestWarmCat, catSeconds(file));
      LoadResult l = runChild(self, file, quant);
      if (!best.count(quant) || l.seconds < best[quant].seconds) best[quant] = l;
    }
  }
  const size_t packedBytes = static_cast<size_t>(best["qint8"].rssGB * (1 << 30));
  const double fresh = freshWriteSeconds(packedBytes);
  std::printf("kernels %s, oneDNN ISA %s, load average %s\n", tensor::backend::kernelLevel(), best["bf16"].isa.c_str(),
              loadAverage().c_str());
  std::printf("yardstick: cat file > /dev/null   cold %.2f s (%.2f GiB/s)   warm %.2f s (%.2f GiB/s)\n", coldCat,
              fileGB / coldCat, bestWarmCat, fileGB / bestWarmCat);
  std::printf("           first write of %.2f GiB fresh memory (the qint8 model's size), %u threads: %.2f s\n\n",
              best["qint8"].rssGB, std::thread::hardware_concurrency(), fresh);
  std::printf("%-8s %10s %10s %12s %10s %10s %12s\n", "load", "cold s", "warm s", "warm / cat", "peak GiB", "peak/file",
              "end RSS GiB");
  for (const std::string quant : {"bf16", "qint8"}) {
    const auto& w = best[quant];
    std::printf("%-8s %10.2f %10.2f %12.2f %10.2f %10.2f %12.2f\n", quant.c_str(), cold[quant].seconds, w.seconds,
                w.seconds / bestWarmCat, w.peakGB, w.peakGB / fileGB, w.rssGB);
  }
  return 0;
}
