/*
 * Builds a picture of system memory from the kernel's meminfo text and converts it to and from
 * JSON. Parsing first collects the readable lines in a map, then derives each field from one or
 * more entries. Required figures and optional ones are kept apart throughout, so that an unknown
 * swap or availability figure is not mistaken for zero.
 */
#include "MLXProfiler/SystemMemorySnapshot.h"

#include <map>
#include <sstream>

#include "MLXProfiler/RecordJson.h"

namespace mlxprofiler {

std::optional<double> SystemMemorySnapshot::swapUsedMB() const {
  if (!swapUsedBytes) return std::nullopt;
  return double(*swapUsedBytes) / 1048576.0;
}

// Stored over occupied: 300 MB held in 100 MB gives 3.0. An empty pool has no ratio, which also
// avoids dividing by zero.
std::optional<double> SystemMemorySnapshot::compressionRatio() const {
  if (compressorOccupiedBytes <= 0) return std::nullopt;
  return double(compressorStoredBytes) / double(compressorOccupiedBytes);
}

std::optional<SystemMemorySnapshot> SystemMemorySnapshot::fromMeminfo(const std::string& text) {
  // "Name:   1234 kB" per line; the figures are KiB.
  std::map<std::string, int64_t> kib;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    try {
      // stoll skips the leading blanks and stops before "kB". It throws on text without a number
      // or one out of range, and that line is then ignored; the right side is evaluated first, so
      // no zero entry is left behind.
      kib[line.substr(0, colon)] = std::stoll(line.substr(colon + 1));
    } catch (const std::exception&) {
    }
  }
  const auto bytes = [&](const char* name) -> std::optional<int64_t> {
    const auto it = kib.find(name);
    if (it == kib.end()) return std::nullopt;
    return it->second * 1024;
  };
  const auto total = bytes("MemTotal");
  if (!total) return std::nullopt;
  // Names the kernel does not list count as 0, so a sum such as the wired figure still works with
  // some of its parts absent.
  const auto value = [&](const char* name) { return bytes(name).value_or(0); };

  SystemMemorySnapshot s;
  s.anonymousBytes = value("AnonPages");
  s.compressorOccupiedBytes = value("Zswap");
  s.compressorStoredBytes = value("Zswapped");
  s.wiredBytes = value("Unevictable") + value("SUnreclaim") + value("KernelStack") + value("PageTables");
  s.fileBackedBytes = value("Active(file)") + value("Inactive(file)");
  s.freeBytes = value("MemFree");
  // Without a SwapTotal line both swap fields stay absent; a total of 0 is a real reading and is
  // kept.
  if (const auto swapTotal = bytes("SwapTotal")) {
    s.swapTotalBytes = *swapTotal;
    s.swapUsedBytes = *swapTotal - value("SwapFree");
  }
  if (const auto available = bytes("MemAvailable"); available && *total > 0) {
    // Multiplying before the integer division keeps the percentage: 6 GiB of 16 GiB gives 37, with
    // the fraction dropped.
    s.memoryStatusLevel = *available * 100 / *total;
  }
  return s;
}

nlohmann::json SystemMemorySnapshot::toJson() const {
  auto o = nlohmann::json::object();
  o["anonymousBytes"] = anonymousBytes;
  o["compressorOccupiedBytes"] = compressorOccupiedBytes;
  o["compressorStoredBytes"] = compressorStoredBytes;
  o["wiredBytes"] = wiredBytes;
  o["fileBackedBytes"] = fileBackedBytes;
  o["speculativeBytes"] = speculativeBytes;
  o["freeBytes"] = freeBytes;
  json::putOptional(o, "swapUsedBytes", swapUsedBytes);
  json::putOptional(o, "swapTotalBytes", swapTotalBytes);
  json::putOptional(o, "memoryStatusLevel", memoryStatusLevel);
  return o;
}

std::optional<SystemMemorySnapshot> SystemMemorySnapshot::fromJson(const nlohmann::json& o) {
  if (!o.is_object()) return std::nullopt;
  SystemMemorySnapshot s;
  // Pairs each key with the address of its field in s. The keys must match those written by
  // toJson.
  const std::pair<const char*, int64_t*> counts[] = {{"anonymousBytes", &s.anonymousBytes},
                                                     {"compressorOccupiedBytes", &s.compressorOccupiedBytes},
                                                     {"compressorStoredBytes", &s.compressorStoredBytes},
                                                     {"wiredBytes", &s.wiredBytes},
                                                     {"fileBackedBytes", &s.fileBackedBytes},
                                                     {"speculativeBytes", &s.speculativeBytes},
                                                     {"freeBytes", &s.freeBytes}};
  for (const auto& [key, field] : counts) {
    const auto v = json::required<int64_t>(o, key);
    // One unreadable count rejects the whole object, so a partly filled snapshot is not returned.
    if (!v) return std::nullopt;
    *field = *v;
  }
  // Optional figures of another type read as absent, as a missing or null key does.
  json::optional(o, "swapUsedBytes", s.swapUsedBytes);
  json::optional(o, "swapTotalBytes", s.swapTotalBytes);
  json::optional(o, "memoryStatusLevel", s.memoryStatusLevel);
  return s;
}

}  // namespace mlxprofiler
