// The read-only file mappings that arrays are views of (safetensors files, a checkpoint reader's):
// their registry, the page advice given for their arrays, the guard against a file cut short under
// its mapping, and the check of their files against what was mapped.
//
// A file truncated while mapped (cp over it writes in place) makes every read of a page past its
// new end a SIGBUS, which would end the process. The guard's handler recognises a fault inside a
// registered mapping, maps zero pages over the rest of it (MAP_FIXED, so the read that faulted
// goes on) and marks the mapping: the work reads zeros until its owner's next check, which fails
// it, naming the file. The handler reads a table of fixed slots that it never allocates or locks
// for; a slot being filled is never given up before the handler is done with it, so that no zero
// pages land where the mapping was once it is unmapped.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>

#include "Tensor/Core/Node.h"
#include "Tensor/IO.h"

namespace tensor::io {

namespace {

enum SlotState : int { kFree, kLive, kFilling, kClosing };

struct GuardSlot {
  std::atomic<uintptr_t> begin{0}, end{0};
  std::atomic<int> state{kFree};
  std::atomic<bool> faulted{false};
};

// More live mappings than this go unguarded (every network's files together are tens).
constexpr int kGuardSlots = 1024;
GuardSlot guardSlots[kGuardSlots];
uintptr_t pageSize = 4096;
struct sigaction previousBusAction {};

void onBusError(int signal, siginfo_t* info, void* context) {
  const int saved = errno;
  const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  // BUS_ADRERR: a page past the end of the file a mapping shows.
  if (info->si_code == BUS_ADRERR) {
    for (GuardSlot& slot : guardSlots) {
      const int state = slot.state.load();
      if (state != kLive && state != kFilling) continue;
      const uintptr_t begin = slot.begin.load(), end = slot.end.load();
      if (address < begin || address >= end) continue;
      int expected = kLive;
      if (!slot.state.compare_exchange_strong(expected, kFilling)) {
        // Another thread fills it: the read is tried again, and faults again until it has.
        if (expected == kFilling) {
          errno = saved;
          return;
        }
        break;
      }
      const uintptr_t from = address & ~(pageSize - 1);
      void* zeros =
          ::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      slot.faulted.store(true);
      slot.state.store(kLive);
      if (zeros == MAP_FAILED) break;
      errno = saved;
      return;
    }
  }
  // Not a mapping of ours: as the process would have had it.
  const struct sigaction& before = previousBusAction;
  if (before.sa_flags & SA_SIGINFO) {
    if (before.sa_sigaction != nullptr) before.sa_sigaction(signal, info, context);
    return;
  }
  if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
    before.sa_handler(signal);
    return;
  }
  if (before.sa_handler == SIG_IGN && info->si_code <= 0) return;  // sent, and ignored
  // The default ends the process: a fault comes again as the read is tried again, a signal that
  // was sent is sent again.
  ::signal(SIGBUS, SIG_DFL);
  if (info->si_code <= 0) ::raise(SIGBUS);
}

void installGuard() {
  static std::once_flag once;
  std::call_once(once, [] {
    pageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    if (::sigaction(SIGBUS, nullptr, &previousBusAction) != 0) return;
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
  });
}

struct Mapped {
  uintptr_t end = 0;
  std::string path;
  struct stat identity {};  // of the file as it was mapped
  // The file itself, held open so that it is seen cut short or written after it was renamed or
  // removed (a converter's unpacked scratch copy is); -1 when no descriptor was left.
  int file = -1;
  int slot = -1;      // its guard slot, -1 without one
  bool told = false;  // that it changed
};

// The live mappings by their first byte.
struct Registry {
  std::mutex lock;
  std::map<uintptr_t, Mapped> mappings;
  static Registry& shared() {
    static Registry* registry = new Registry;  // outlives every mapping
    return *registry;
  }
};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool sameContents(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Applies `advice` to the whole pages inside each file-mapped array's data; other arrays are skipped.
void advisePages(const std::vector<Array>& arrays, int advice) {
  auto& r = Registry::shared();
  std::lock_guard<std::mutex> hold(r.lock);
  for (const auto& a : arrays) {
    if (a.isNull() || !a.node()->evaluated) continue;
    const auto& buffer = a.node()->buffer;
    if (!buffer || !buffer->owner || !buffer->ptr) continue;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(buffer->ptr), end = begin + buffer->size;
    auto it = r.mappings.upper_bound(begin);
    if (it == r.mappings.begin()) continue;
    --it;
    if (begin < it->first || end > it->second.end) continue;
    // Whole pages only for DONTNEED: a neighbour may share the edge pages. Populating rounds out.
    const bool inner = advice == MADV_DONTNEED;
    const uintptr_t lo = inner ? (begin + pageSize - 1) / pageSize * pageSize : begin / pageSize * pageSize;
    const uintptr_t hi =
        inner ? end / pageSize * pageSize : std::min(it->second.end, (end + pageSize - 1) / pageSize * pageSize);
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, advice);
  }
}

}  // namespace

void populateMappedPages(const std::vector<Array>& arrays) {
#ifdef MADV_POPULATE_READ
  advisePages(arrays, MADV_POPULATE_READ);
#else
  advisePages(arrays, MADV_WILLNEED);
#endif
}

void releaseMappedPages(const std::vector<Array>& arrays) { advisePages(arrays, MADV_DONTNEED); }

void registerFileMapping(const void* data, size_t size, const std::string& path, int descriptor) {
  installGuard();
  Mapped mapped;
  mapped.end = reinterpret_cast<uintptr_t>(data) + size;
  mapped.path = path;
  ::fstat(descriptor, &mapped.identity);
  mapped.file = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
  auto& r = Registry::shared();
  std::lock_guard<std::mutex> hold(r.lock);
  for (int i = 0; i < kGuardSlots; ++i) {
    GuardSlot& slot = guardSlots[i];
    if (slot.state.load() != kFree) continue;  // only changed from kFree under the lock
    slot.state.store(kClosing);
    slot.begin.store(reinterpret_cast<uintptr_t>(data));
    slot.end.store(mapped.end);
    slot.faulted.store(false);
    slot.state.store(kLive);
    mapped.slot = i;
    break;
  }
  r.mappings[reinterpret_cast<uintptr_t>(data)] = std::move(mapped);
}

void unregisterFileMapping(const void* data, size_t) {
  auto& r = Registry::shared();
  std::lock_guard<std::mutex> hold(r.lock);
  const auto it = r.mappings.find(reinterpret_cast<uintptr_t>(data));
  if (it == r.mappings.end()) return;
  if (const int i = it->second.slot; i >= 0) {
    GuardSlot& slot = guardSlots[i];
    // A handler filling it is let finish first: the mapping goes once this returns.
    for (int expected = kLive; !slot.state.compare_exchange_weak(expected, kClosing); expected = kLive) sched_yield();
    slot.begin.store(0);
    slot.end.store(0);
    slot.state.store(kFree);
  }
  if (it->second.file >= 0) ::close(it->second.file);
  r.mappings.erase(it);
}

std::optional<std::string> changedMappedFile() {
  auto& r = Registry::shared();
  std::lock_guard<std::mutex> hold(r.lock);
  for (auto& [begin, mapped] : r.mappings) {
    if (mapped.told) continue;
    const bool faulted = mapped.slot >= 0 && guardSlots[mapped.slot].faulted.load();
    struct stat now {};
    const bool seen = mapped.file >= 0 ? ::fstat(mapped.file, &now) == 0
                                       : ::stat(mapped.path.c_str(), &now) == 0 && sameFile(now, mapped.identity);
    if (!faulted && !(seen && !sameContents(now, mapped.identity))) continue;
    mapped.told = true;
    const bool shrank = faulted || now.st_size < mapped.identity.st_size;
    return mapped.path + (shrank ? " changed size while it was read" : " changed while it was read");
  }
  return std::nullopt;
}

bool mappedFilesChanged() {
  bool changed = false;
  while (changedMappedFile()) changed = true;
  auto& r = Registry::shared();
  std::lock_guard<std::mutex> hold(r.lock);
  for (auto& [begin, mapped] : r.mappings) {
    struct stat now {};
    if (mapped.told || (::stat(mapped.path.c_str(), &now) == 0 && sameFile(now, mapped.identity))) continue;
    mapped.told = true;
    changed = true;
  }
  return changed;
}

void checkMappedFiles() {
  if (const auto change = changedMappedFile()) throw TensorError::mappedFileChanged(*change);
}

}  // namespace tensor::io
