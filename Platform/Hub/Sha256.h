#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::hub {

// SHA-256 fed piece by piece, given as 64 lower-case hexadecimal digits: the digest model hubs
// list for their large files, checked against what a download wrote.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  // The digest of everything fed since the start or the last reset; the hasher starts afresh.
  std::string hexDigest();
  void reset();

  // The digest of a file read in 4 MiB pieces, never whole; none when it cannot be opened. A read
  // that fails ends the input there.
  static std::optional<std::string> ofFile(const std::filesystem::path& file);

 private:
  void* context_;
};

}  // namespace platform::hub
