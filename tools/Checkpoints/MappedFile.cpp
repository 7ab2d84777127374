#include "tools/Checkpoints/MappedFile.h"

#include <sys/mman.h>

#include <optional>

#include "Platform/Files/FileError.h"
#include "Platform/Files/InputFile.h"
#include "Tensor/IO.h"
#include "tools/Checkpoints/ConversionError.h"

namespace checkpoints {

std::shared_ptr<const MappedFile> MappedFile::open(const std::string& path) {
  std::optional<platform::files::InputFile> file;
  try {
    file.emplace(path);
  } catch (const platform::files::FileError& e) {
    throw ConversionError::badFile(path, "cannot open the file: " + e.reason());
  }
  std::shared_ptr<MappedFile> f(new MappedFile());
  f->path_ = path;
  f->size_ = static_cast<size_t>(file->size());
  if (f->size_ > 0) {
    void* p = ::mmap(nullptr, f->size_, PROT_READ, MAP_PRIVATE, file->descriptor(), 0);
    if (p == MAP_FAILED) throw ConversionError::badFile(path, "cannot map the file");
    f->data_ = static_cast<const unsigned char*>(p);
    // So that a converter can give back the pages of the tensors it has written, and a file cut
    // short under it is told as such.
    tensor::io::registerFileMapping(p, f->size_, path, file->descriptor());
  }
  return f;
}

MappedFile::~MappedFile() {
  if (!data_) return;
  tensor::io::unregisterFileMapping(data_, size_);
  ::munmap(const_cast<unsigned char*>(data_), size_);
}

}  // namespace checkpoints
