#pragma once
// Safetensors and .npy files.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Tensor/Array.h"

namespace tensor::io {

struct TensorInfo {
  std::string name;
  Dtype dtype;
  Shape shape;
  uint64_t offset;  // from the start of the data section
  uint64_t nbytes;
  std::string fileDtype;  // as written in the header: "BF16", "F32", "F8_E4M3"...
};

// The header of a safetensors file, read without touching the tensor data.
struct SafetensorsHeader {
  std::vector<TensorInfo> tensors;  // by name
  std::map<std::string, std::string> metadata;
  uint64_t dataOffset = 0;  // 8 + header length
};
// Throws TensorError::file naming the file for a missing/short file, a bad header length, malformed JSON,
// unknown dtypes, or offsets outside the file.
SafetensorsHeader readSafetensorsHeader(const std::string& path);

struct SafetensorsFile {
  std::map<std::string, Array> arrays;  // memory-mapped, no copy
  std::map<std::string, std::string> metadata;
};
// F8_E4M3 / F8_E5M2 tensors load as uint8 arrays holding the raw codes.
SafetensorsFile loadSafetensors(const std::string& path);
// Page control for the memory-mapped arrays of loadSafetensors, which count toward the resident
// size once read. populate reads the arrays' pages in now (from the page cache, or from disk when
// it lacks them); release drops them from this process (the page cache keeps them, and a later
// read maps them again). Arrays whose data is not a file mapping are left alone.
void populateMappedPages(const std::vector<Array>& arrays);
void releaseMappedPages(const std::vector<Array>& arrays);
// A read-only file mapping made elsewhere (a checkpoint reader's) of the file at `path`, open as
// `descriptor`, whose arrays then take part in the page control above and the checks below:
// registered once mapped, unregistered before it is unmapped.
void registerFileMapping(const void* data, size_t size, const std::string& path, int descriptor);
void unregisterFileMapping(const void* data, size_t size);

// The files of the live mappings against the files that were mapped. A file cut short under its
// mapping makes a read past its new end no SIGBUS but zeros (see Tensor/IO/FileMappings.cpp). Each
// change is told once: whoever is told lets go of what reads the mapping (a failed request drops
// its models, for the next one to load them again).
//
// The first mapping whose bytes may no longer be the ones first read: "<path> changed size while
// it was read" (a read met the file's end, or it is shorter), or "<path> changed while it was
// read" (written since).
std::optional<std::string> changedMappedFile();
// Whether a mapping's bytes changed, or its name leads to another file or to none now (the mapping
// then still holds the old file whole): the models over them are to be loaded again. Tells all.
bool mappedFilesChanged();
// Throws TensorError::mappedFileChanged, the failure of work whose mapped file changed under it,
// when changedMappedFile() tells a file.
void checkMappedFiles();
// Written to a temporary file beside `path` and renamed over it; the arrays are evaluated
// together first, so that a graph they share is computed once.
void saveSafetensors(const std::string& path, const std::map<std::string, Array>& arrays,
                     const std::map<std::string, std::string>& metadata = {});
// Told the bytes of each tensor once they are written.
using WriteProgress = std::function<void(uint64_t bytes)>;
// The same file, for arrays that need not all be in memory at once: the header goes first, from
// their shapes and dtypes, then each array in turn is evaluated, written and let go of (its handle
// in `arrays` reset, the pages of mapped files it was read from given back) before the next. What
// is held is about the largest array, when no other handle holds the arrays.
void streamSafetensors(const std::string& path, std::map<std::string, Array>&& arrays,
                       const WriteProgress& progress = {});

void saveNpy(const std::string& path, const Array& a);
Array loadNpy(const std::string& path);

}  // namespace tensor::io
