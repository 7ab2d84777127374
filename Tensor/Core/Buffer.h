#pragma once
// A block of array data: allocated by the library's allocator (returned to its cache when the last
// array using it goes away) or external memory kept alive by an owner.
#include <cstddef>
#include <memory>

namespace tensor::detail {

struct Buffer {
  void* ptr = nullptr;
  size_t size = 0;                    // bytes requested
  size_t capacity = 0;                // bytes held (allocator size class)
  std::shared_ptr<const void> owner;  // set for external memory, which the allocator never frees

  Buffer() = default;
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
};

// A buffer of at least `bytes` from the allocator (64-byte aligned).
std::shared_ptr<Buffer> allocate(size_t bytes);
std::shared_ptr<Buffer> wrapExternal(const void* data, size_t bytes, std::shared_ptr<const void> owner);

}  // namespace tensor::detail
