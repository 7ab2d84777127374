/*
 * Opens a path for reading and offers one descriptor in several forms: raw reads, the rest as a
 * string, a C++ stream, a C stream, or the bare descriptor. The constructor opens first and checks
 * the type on the open descriptor, so the check concerns the very file that is then read. The
 * stream objects are made on demand and use that descriptor or a duplicate of it, so all forms
 * move a single file position and should not be mixed. Closing and releasing both drop the streams
 * before the descriptor goes.
 */
#include "Platform/Files/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <streambuf>

#include "Platform/Files/FileError.h"

namespace platform::files {
namespace {

// A read buffer over a descriptor that the stream does not own; seeking moves the descriptor.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int descriptor) : descriptor_(descriptor) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    for (;;) {
      const ssize_t got = ::read(descriptor_, buffer_, sizeof buffer_);
      if (got < 0 && errno == EINTR) continue;
      // A failed read ends the stream; the istream sees the end, and its caller a short read.
      if (got <= 0) return traits_type::eof();
      setg(buffer_, buffer_, buffer_ + got);
      return traits_type::to_int_type(*gptr());
    }
  }

  // A relative seek is turned into an absolute one, since the descriptor runs ahead of the reader.
  // With 65536 bytes buffered from the start and 100 consumed, 65436 remain, so the reader is at
  // 65536 - 65436 = 100, and a seek by 10 goes to 110. An offset of 0 only asks for the position
  // and keeps the buffer.
  pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode) override {
    off_t at = 0;
    if (way == std::ios_base::cur) {
      // The descriptor stands at the end of what the buffer holds.
      const off_t here = ::lseek(descriptor_, 0, SEEK_CUR);
      if (here < 0) return pos_type(off_type(-1));
      at = here - static_cast<off_t>(egptr() - gptr()) + static_cast<off_t>(offset);
      if (offset == 0) return pos_type(static_cast<off_type>(at));
      way = std::ios_base::beg;
      offset = static_cast<off_type>(at);
    }
    const off_t moved = ::lseek(descriptor_, static_cast<off_t>(offset), way == std::ios_base::beg ? SEEK_SET : SEEK_END);
    if (moved < 0) return pos_type(off_type(-1));
    // Empties the buffer so that the next read calls underflow() at the new position; a failed
    // seek returns earlier and keeps the buffered bytes.
    setg(buffer_, buffer_, buffer_);
    return pos_type(static_cast<off_type>(moved));
  }

  pos_type seekpos(pos_type position, std::ios_base::openmode mode) override {
    return seekoff(off_type(position), std::ios_base::beg, mode);
  }

 private:
  int descriptor_;
  char buffer_[1 << 16];
};

}  // namespace

// Kept on the heap so that `stream`'s pointer to `buffer` stays valid when the InputFile moves.
// `buffer` is declared first because it must outlive `stream`.
struct InputFile::Streams {
  explicit Streams(int descriptor) : buffer(descriptor), stream(&buffer) {}
  DescriptorBuffer buffer;
  std::istream stream;
  FILE* c = nullptr;
  ~Streams() {
    if (c != nullptr) std::fclose(c);
  }
};

InputFile::InputFile(const std::string& path) : path_(path) {
  if (path.empty() || path.find('\0') != std::string::npos) throw FileError(FileError::Kind::badPath, path, 0);
  // Not blocking, so that opening a named pipe without a writer returns at once.
  descriptor_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor_ < 0) throw FileError(FileError::Kind::open, path, errno);
  struct stat info {};
  if (::fstat(descriptor_, &info) != 0 || !S_ISREG(info.st_mode)) {
    // `info` starts zeroed, so a failed fstat gives 0 here and the error's own wording.
    const int error = S_ISDIR(info.st_mode) ? EISDIR : 0;
    // The destructor does not run when the constructor throws, so the descriptor is closed here.
    close();
    throw FileError(FileError::Kind::notOrdinaryFile, path, error);
  }
  size_ = static_cast<uint64_t>(info.st_size);
  ::fcntl(descriptor_, F_SETFL, ::fcntl(descriptor_, F_GETFL) & ~O_NONBLOCK);
}

std::optional<InputFile> InputFile::tryOpen(const std::string& path) {
  try {
    return InputFile(path);
  } catch (const FileError&) {
    return std::nullopt;
  }
}

InputFile::~InputFile() { close(); }

InputFile::InputFile(InputFile&& other) noexcept
    : path_(std::move(other.path_)),
      descriptor_(other.descriptor_),
      size_(other.size_),
      streams_(std::move(other.streams_)) {
  other.descriptor_ = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    descriptor_ = other.descriptor_;
    size_ = other.size_;
    streams_ = std::move(other.streams_);
    other.descriptor_ = -1;
  }
  return *this;
}

void InputFile::close() noexcept {
  streams_.reset();
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

// Short reads are gathered until `size` is reached. After a throw, the position may already have
// advanced.
size_t InputFile::read(void* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(descriptor_, static_cast<char*>(data) + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw FileError(FileError::Kind::read, path_, errno);
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

std::string InputFile::readRest() {
  // The size is a hint only: the file may have grown or shrunk since it was opened.
  std::string text;
  const off_t at = ::lseek(descriptor_, 0, SEEK_CUR);
  const uint64_t expected = at >= 0 && static_cast<uint64_t>(at) < size_ ? size_ - static_cast<uint64_t>(at) : 0;
  // The spare byte lets an unchanged file finish in one pass: 10 bytes expected, 11 asked for, 10
  // received. If it grew to 30, the text doubles to 22, then 44, and is trimmed to 30.
  text.resize(static_cast<size_t>(expected) + 1);
  size_t done = 0;
  for (;;) {
    done += read(text.data() + done, text.size() - done);
    if (done < text.size()) break;
    text.resize(text.size() * 2);
  }
  text.resize(done);
  return text;
}

std::istream& InputFile::stream() {
  if (!streams_) streams_ = std::make_unique<Streams>(descriptor_);
  return streams_->stream;
}

FILE* InputFile::cStream() {
  if (!streams_) streams_ = std::make_unique<Streams>(descriptor_);
  if (streams_->c == nullptr) {
    // Its own descriptor, closed with the stream; both share the file position.
    const int copy = ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw FileError(FileError::Kind::open, path_, errno);
    streams_->c = ::fdopen(copy, "rb");
    if (streams_->c == nullptr) {
      const int error = errno;
      ::close(copy);
      throw FileError(FileError::Kind::open, path_, error);
    }
  }
  return streams_->c;
}

// Bytes that stream() had buffered but not handed out are lost, and the descriptor stays past
// them.
int InputFile::release() {
  streams_.reset();
  const int descriptor = descriptor_;
  descriptor_ = -1;
  return descriptor;
}

std::string InputFile::readText(const std::string& path) { return InputFile(path).readRest(); }

// A read that fails midway gives none, not partial text.
std::optional<std::string> InputFile::tryReadText(const std::string& path) {
  try {
    return readText(path);
  } catch (const FileError&) {
    return std::nullopt;
  }
}

}  // namespace platform::files
