/*
 * Computes SHA-256 through OpenSSL's EVP interface. One context lives as long as its object and is
 * initialised again after each digest, so an object can hash several inputs in turn. Files go
 * through a local hasher, one buffer at a time.
 */
#include "Platform/Hub/Sha256.h"

#include <openssl/evp.h>

#include <new>
#include <vector>

#include "Platform/Files/FileError.h"
#include "Platform/Files/InputFile.h"

namespace platform::hub {

namespace {

EVP_MD_CTX* contextOf(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_) throw std::bad_alloc();
  reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(contextOf(context_)); }

void Sha256::reset() { EVP_DigestInit_ex(contextOf(context_), EVP_sha256(), nullptr); }

void Sha256::update(const void* data, size_t size) {
  if (size > 0) EVP_DigestUpdate(contextOf(context_), data, size);
}

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(contextOf(context_), digest, &length);
  // A finalised context takes no more data until it is initialised again.
  reset();
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first: 0xAF becomes "af".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::optional<std::string> Sha256::ofFile(const std::filesystem::path& file) {
  auto in = files::InputFile::tryOpen(file.string());
  if (!in) return std::nullopt;
  Sha256 hasher;
  std::vector<char> buffer(4 << 20);
  try {
    for (size_t got; (got = in->read(buffer.data(), buffer.size())) > 0;) hasher.update(buffer.data(), got);
  } catch (const files::FileError&) {
    // A failed read gives no digest at all, not that of the bytes read so far.
    return std::nullopt;
  }
  return hasher.hexDigest();
}

}  // namespace platform::hub
