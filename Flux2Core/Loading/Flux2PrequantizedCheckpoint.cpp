/*
 * Keeps a quantized module as one safetensors file beside its source weights, so that a later run
 * can fill a module from it without reading the source and quantizing again. Saving stamps the
 * file with metadata from the same helper that validation compares against, which keeps both sides
 * in step. Loading goes through existence, length, the read itself, metadata, and then keys,
 * shapes and types against a structural clone. The target module is touched after the last of
 * these checks has passed. Nothing is remembered between calls: paths and expectations are derived
 * anew from the source folder, quantization and component.
 */
#include "Flux2Core/Loading/Flux2PrequantizedCheckpoint.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "Flux2Core/Loading/QuantizationMode.h"
#include "Flux2Core/Transformer/ShapeText.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Platform/Files/InputFile.h"
#include "Tensor/IO.h"
#include "Tensor/IO/SafetensorsShards.h"
#include "Tensor/NN/Gradients.h"
#include "Tensor/NN/Quantize.h"
#include "Tensor/Transforms.h"

namespace flux2 {

namespace fs = std::filesystem;
using tensor::Array;

namespace {

// Exclusive upper bound of 512 MiB on the header length payloadIsComplete() accepts, so that a
// garbage length field is refused before a buffer of that size is allocated.
constexpr uint64_t kMaxHeader = uint64_t(1) << 29;

// Trailing slashes go first because filename() is empty for a path that ends in one:
// "/models/dev/" must give "dev". The size test leaves a bare "/" alone.
std::string lastComponent(const fs::path& folder) {
  std::string text = folder.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text).filename().string();
}

// The three floating types count as equal to one another, so a bfloat16 or float32 tensor passes
// where the clone expects float16. Outside that group the types must be identical.
bool interchangeable(tensor::Dtype a, tensor::Dtype b) {
  auto floating = [](tensor::Dtype d) { return d == tensor::float16 || d == tensor::bfloat16 || d == tensor::float32; };
  return a == b || (floating(a) && floating(b));
}

// Names at most the first three keys, which keeps the mismatch warning short even when hundreds
// differ.
std::string sample(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  for (size_t i = 0; i < names.size() && i < 3; ++i) out += (i ? ", " : "") + names[i];
  return out;
}

// Used by both save() and validateMetadata(), so changing a value here makes checkpoints already
// on disk fail validation. Each key in kOrder has to be present in this map, since validation
// reads it with at(). The source is recorded by its folder name alone, so moving the parent folder
// causes no mismatch here.
std::map<std::string, std::string> expectedMetadata(const fs::path& source, TransformerQuantization q,
                                                    const std::string& component) {
  return {{"format", Flux2PrequantizedCheckpoint::format},
          {"quantization", q.rawValue()},
          {"bits", std::to_string(q.bits())},
          {"group_size", std::to_string(q.groupSize())},
          {"mode", tensor::quantizationModeName(quantizationMode(q))},
          {"component", component},
          {"source", lastComponent(source)}};
}

// Applied to the clone and to the target alike, so the structure that load() checks is the one the
// target will have. Quantizing the two differently would make that check meaningless.
void quantizeLike(tensor::nn::Module& m, TransformerQuantization q) {
  tensor::nn::quantize(m, static_cast<int>(q.groupSize()), static_cast<int>(q.bits()), quantizationMode(q));
}

}  // namespace

fs::path Flux2PrequantizedCheckpoint::weightsURL(const fs::path& source, TransformerQuantization q,
                                                 const std::string& component) {
  return source / "mlx-prequantized" / q.rawValue() / (component + ".safetensors");
}

bool Flux2PrequantizedCheckpoint::exists(const fs::path& source, TransformerQuantization q,
                                         const std::string& component) {
  // The error_code overload turns a failed lookup into false instead of an exception.
  std::error_code ec;
  return fs::exists(weightsURL(source, q, component), ec);
}

bool Flux2PrequantizedCheckpoint::isSymlinked(const fs::path& source, TransformerQuantization q,
                                              const std::string& component) {
  std::error_code ec;
  // symlink_status() looks at the link itself, so a link whose target is gone is still reported
  // here although exists() says false.
  return fs::is_symlink(fs::symlink_status(weightsURL(source, q, component), ec));
}

void Flux2PrequantizedCheckpoint::remove(const fs::path& source, TransformerQuantization q,
                                         const std::string& component) {
  if (isSymlinked(source, q, component)) return;  // a relocated checkpoint is never deleted through its link
  std::error_code ec;
  fs::remove(weightsURL(source, q, component), ec);
}

std::optional<int64_t> Flux2PrequantizedCheckpoint::fileSize(const fs::path& path) {
  struct stat st;
  // stat() follows links, so a relocated checkpoint yields the size of the real file and not that
  // of the link.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

std::string Flux2PrequantizedCheckpoint::sourceFingerprint(const fs::path& source) {
  std::error_code ec;
  // Opened just to learn whether the folder can be listed; the names themselves come from
  // folderFiles().
  const fs::directory_iterator listable(source, ec);
  if (ec) return "unknown";
  const std::vector<std::string> names = tensor::io::SafetensorsShards::folderFiles(source);
  std::string out;
  for (const auto& name : names) {
    const fs::path path = source / name;
    std::string entry;
    struct stat st;
    if (!fs::exists(path, ec)) {
      // An unreachable file still gets an entry, so the fingerprint changes when it becomes
      // reachable again.
      entry = name + ":unreachable";
    } else if (::stat(path.c_str(), &st) != 0) {  // follows every link to the file itself
      entry = name + ":-1:-1";
    } else {
      int64_t seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
      // A time 1.5 s before the epoch is held as -2 s plus 500000000 ns; adding one gives -1, the
      // value truncation toward zero yields. Later times need no correction.
      if (seconds < 0 && st.st_mtim.tv_nsec > 0) ++seconds;  // the fraction is dropped toward zero
      entry = name + ":" + std::to_string(st.st_size) + ":" + std::to_string(seconds);
    }
    out += (out.empty() ? "" : ",") + entry;
  }
  return out.empty() ? "unknown" : out;
}

// Reads only the header. A safetensors file is an 8-byte little-endian header length, that many
// bytes of JSON, then the tensor data, and data_offsets count from the start of the data. The
// right file length is therefore 8 plus the header length plus the largest end offset.
bool Flux2PrequantizedCheckpoint::payloadIsComplete(const fs::path& url) {
  auto input = platform::files::InputFile::tryOpen(url);
  if (!input) return false;
  std::istream& in = input->stream();
  unsigned char length[8];
  if (!in.read(reinterpret_cast<char*>(length), 8)) return false;
  uint64_t n = 0;
  // Runs from the last byte down because the first is the least significant: 10 01 followed by six
  // zero bytes (hex) gives 0x110, or 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | length[i];
  if (n < 1 || n >= kMaxHeader) return false;
  std::string header(n, '\0');
  if (!in.read(header.data(), static_cast<std::streamsize>(n))) return false;
  // With exceptions switched off, malformed JSON comes back as a discarded value, which the next
  // line turns into false.
  const nlohmann::json j = nlohmann::json::parse(header, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  int64_t largestEnd = 0;
  for (auto e = j.begin(); e != j.end(); ++e) {
    // This entry holds the text metadata, not a tensor, so it has no offsets to check.
    if (e.key() == "__metadata__") continue;
    if (!e->is_object()) return false;
    auto offsets = e->find("data_offsets");
    if (offsets == e->end() || !offsets->is_array() || offsets->size() != 2 || !(*offsets)[0].is_number() ||
        !(*offsets)[1].is_number())
      return false;
    const auto& end = (*offsets)[1];
    // Both range tests must come before the conversion to int64_t below: a larger unsigned value
    // would not survive it, and converting an out-of-range double is undefined. The bound 9.2e18
    // lies just under 2^63.
    if (end.is_number_unsigned() && end.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    if (end.is_number_float() && !(end.get<double>() < 9.2e18 && end.get<double>() > -9.2e18)) return false;
    // Taking the maximum makes the order of entries irrelevant. Without tensors it stays 0, and
    // the file must then end with its header.
    largestEnd = std::max(largestEnd, end.get<int64_t>());
  }
  // A declared size beyond the signed range cannot be a file on disk.
  if (largestEnd > std::numeric_limits<int64_t>::max() - 8 - static_cast<int64_t>(n)) return false;
  // A header of 1000 bytes and a largest end of 4096 declare 5104 bytes. The test above has
  // already ruled out overflow in this sum.
  const int64_t declared = 8 + static_cast<int64_t>(n) + largestEnd;
  // The fallback of -1 can never match, because the declared length is at least 9.
  const int64_t onDisk = fileSize(url).value_or(-1);
  if (onDisk == declared) return true;
  Flux2Debug::warning("Pre-quantized checkpoint payload is incomplete (" + std::to_string(onDisk) +
                      " bytes on disk, header declares " + std::to_string(declared) +
                      ") — the file is truncated or corrupt: " + url.string());
  return false;
}

// Stops at the first difference in the order of kOrder, so one warning names one key, and a
// foreign format is reported before anything else. Entries outside that list and the fingerprint,
// such as created_by, are not compared.
bool Flux2PrequantizedCheckpoint::validateMetadata(const std::map<std::string, std::string>& metadata,
                                                   const fs::path& url, const fs::path& source,
                                                   TransformerQuantization q, const std::string& component) {
  static const char* kOrder[] = {"format", "quantization", "bits", "group_size", "mode", "component", "source"};
  const auto expected = expectedMetadata(source, q, component);
  for (const char* key : kOrder) {
    auto stored = metadata.find(key);
    const std::string& want = expected.at(key);
    if (stored != metadata.end() && stored->second == want) continue;
    Flux2Debug::warning("Pre-quantized checkpoint metadata mismatch (" + std::string(key) + ": " +
                        (stored == metadata.end() ? std::string("nil") : stored->second) + " ≠ " + want +
                        ") — falling back to standard load: " + url.string());
    return false;
  }
  // Compared last and separately, since it needs a fresh scan of the source folder and has its own
  // advice in the warning. A missing fingerprint counts as stale.
  auto fingerprint = metadata.find("source_fingerprint");
  if (fingerprint != metadata.end() && fingerprint->second == sourceFingerprint(source)) return true;
  Flux2Debug::warning(
      "Pre-quantized checkpoint is stale (source weights changed since export — re-download or update?) — falling "
      "back to standard load. Export the pre-quantized checkpoint again with force to refresh: " +
      url.string());
  return false;
}

bool Flux2PrequantizedCheckpoint::isValid(const fs::path& source, TransformerQuantization q,
                                          const std::string& component) {
  const fs::path url = weightsURL(source, q, component);
  if (!exists(source, q, component) || !payloadIsComplete(url)) return false;
  std::map<std::string, std::string> metadata;
  try {
    // The length check has passed by now, but the header may still be unreadable to the library;
    // that too means an invalid checkpoint, not an error for the caller.
    metadata = tensor::io::readSafetensorsHeader(url.string()).metadata;
  } catch (const std::exception&) {
    return false;
  }
  return validateMetadata(metadata, url, source, q, component);
}

fs::path Flux2PrequantizedCheckpoint::save(const Module& model, const fs::path& source, TransformerQuantization q,
                                           const std::string& component, bool loRABaked) {
  if (q == TransformerQuantization::bf16) {
    throw Flux2Error::invalidConfiguration(
        "Pre-quantized export requires a quantized model (got bf16). Use the original checkpoint instead.");
  }
  const auto params = model.parameters();
  std::vector<Array> all;
  for (const auto& [key, array] : params) all.push_back(array);
  // Evaluated before any folder is created, so a failure while computing the parameters leaves the
  // disk untouched.
  tensor::eval(all);

  const fs::path url = weightsURL(source, q, component);
  fs::create_directories(url.parent_path());
  auto metadata = expectedMetadata(source, q, component);
  metadata["source_fingerprint"] = sourceFingerprint(source);
  metadata["created_by"] = "Veltrane";
  // Written only when true. load() warns about the entry but still accepts the checkpoint.
  if (loRABaked) metadata["lora_baked"] = "true";

  // Placed in the same folder so that the rename stays within one file system and can replace the
  // old checkpoint in a single step. A leftover from an interrupted save is cleared first.
  const fs::path temporary = url.parent_path() / (".tmp-" + url.filename().string());
  std::error_code ec;
  fs::remove(temporary, ec);
  try {
    tensor::io::saveSafetensors(temporary.string(), params, metadata);
    fs::rename(temporary, url);
  } catch (...) {
    // Uses the error_code form so that a failed cleanup cannot replace the exception being
    // rethrown.
    fs::remove(temporary, ec);
    throw;
  }
  const double gigabytes = static_cast<double>(fileSize(url).value_or(0)) / 1e9;
  char size[32];
  std::snprintf(size, sizeof size, "%.1f", gigabytes);
  Flux2Debug::info("Pre-quantized checkpoint saved: " + url.string() + " (" + std::to_string(params.size()) +
                   " tensors, " + size + " GB" + (loRABaked ? ", LoRA-baked" : "") + ")");
  return url;
}

bool Flux2PrequantizedCheckpoint::load(Module& into, const StructureClone& makeStructureClone, const fs::path& source,
                                       TransformerQuantization q, const std::string& component) {
  const fs::path url = weightsURL(source, q, component);
  if (!exists(source, q, component)) return false;
  if (!payloadIsComplete(url)) return false;
  tensor::io::SafetensorsFile file;
  try {
    file = tensor::io::loadSafetensors(url.string());
  } catch (const std::bad_alloc&) {
    throw;  // no room for the file: the standard load, which maps the larger source, has none either
  } catch (const std::exception& e) {
    Flux2Debug::warning(std::string("Pre-quantized checkpoint unreadable (") + e.what() +
                        ") — falling back to standard load: " + url.string());
    return false;
  }
  // Checks the metadata that came with the loaded arrays, so the verdict applies to the very
  // content about to be used.
  if (!validateMetadata(file.metadata, url, source, q, component)) return false;
  if (auto baked = file.metadata.find("lora_baked"); baked != file.metadata.end() && baked->second == "true") {
    Flux2Debug::warning(
        "Pre-quantized checkpoint has LoRA weights BAKED IN — every generation of this model/quant will carry that "
        "LoRA's style. Delete " +
        url.parent_path().string() + " if this is not intended.");
  }

  // The expected structure: the clone's parameters as float16, quantized as the standard load does.
  tensor::nn::Parameters expected;
  {
    // The clone lives only inside this block; its parameter map is read after quantizing, because
    // that step may change names, shapes and types.
    std::shared_ptr<Module> clone = makeStructureClone();
    tensor::nn::Parameters halves;
    for (const auto& [key, array] : clone->parameters()) halves[key] = tensor::astype(array, tensor::float16);
    clone->update(halves, tensor::nn::Verify::None);
    quantizeLike(*clone, q);
    expected = clone->parameters();
  }
  // Differences are gathered in both directions. The final update runs with Verify::None, so the
  // comparisons from here on are what guards it.
  std::vector<std::string> missing, extra;
  for (const auto& [key, array] : expected)
    if (!file.arrays.count(key)) missing.push_back(key);
  for (const auto& [key, array] : file.arrays)
    if (!expected.count(key)) extra.push_back(key);
  if (!missing.empty() || !extra.empty()) {
    Flux2Debug::warning("Pre-quantized checkpoint key set mismatch (missing " + std::to_string(missing.size()) +
                        ", extra " + std::to_string(extra.size()) + "; e.g. " + sample(missing) + " / " +
                        sample(extra) + ") — falling back to standard load: " + url.string());
    return false;
  }
  for (const auto& [key, want] : expected) {
    // at() cannot throw here, because the key sets have just been found equal.
    const Array& got = file.arrays.at(key);
    if (got.shape() == want.shape() && interchangeable(got.dtype(), want.dtype())) continue;
    Flux2Debug::warning("Pre-quantized checkpoint tensor mismatch at " + key + " (shape " + shapeText(got) + " dtype " +
                        tensor::dtypeName(got.dtype()) + " ≠ expected " + shapeText(want) + " " +
                        tensor::dtypeName(want.dtype()) + ") — falling back to standard load: " + url.string());
    return false;
  }
  expected.clear();

  // First change to the target: each return of false lies above this line, which is what keeps a
  // rejected load free of side effects. Quantizing must precede the update so that the module has
  // the structure the file's keys refer to.
  quantizeLike(into, q);
  into.update(file.arrays, tensor::nn::Verify::None);
  const std::vector<Array> all = tensor::nn::treeArrays(into.parameters());
  // Evaluated before returning, so pending work on the parameters is finished here and not during
  // their first use.
  tensor::eval(all);
  tensor::io::populateMappedPages(all);
  Flux2Debug::info("Loaded pre-quantized " + component + " (" + q.rawValue() + ", " +
                   std::to_string(file.arrays.size()) + " tensors) — skipped source read and quantize pass");
  return true;
}

}  // namespace flux2
