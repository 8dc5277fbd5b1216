#include "engine/tree_store/page_store/file_backend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <type_traits>

#include "engine/base/internal_failure.h"
#include "engine/base/process_locks.h"
#include "engine/tree_store/page_store/gathered_write.h"

namespace vorn {

namespace {

// How much one gathered write hands the kernel in a call. The page cache sizes the
// folios a write creates by the write's length, and rewriting one page later walks every
// block of the folio that holds it: after a bulk load written in one call, each page a
// later commit writes cost the kernel a walk over megabytes. Calls of 64 KiB keep the
// folios that small, at a call per 16 pages of a long run.
//
// A page longer than that holds one large value and is only ever written whole. Cut
// into 64 KiB calls, it would leave a thousand small folios per 64 MiB for the write to
// fill and the sync to write back, which took half again the time of calls of 2 MiB (a
// huge page's worth); longer calls than that gained nothing.
constexpr GatheredCallLimits GATHERED_CALL_LIMITS{size_t{64} << 10, size_t{2} << 20};

constexpr uint64_t MAX_OFFSET = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

// Byte ranges the kernel cannot address are refused before any call, so an offset
// near 2^64 never wraps into a negative off_t.
bool addressable(uint64_t offset, uint64_t length) {
  return offset <= MAX_OFFSET && length <= MAX_OFFSET - offset;
}

// How much of its range a reservation by writing reads at a time.
constexpr size_t RESERVE_CHUNK = size_t{64} << 10;
// The bounds of the block size a reservation by writing takes for the file system's
// unit of room.
constexpr uint64_t MIN_BLOCK = 512;
constexpr uint64_t MAX_BLOCK = 4096;

bool all_zero(std::span<const uint8_t> bytes) {
  return bytes.empty() || (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

IoError out_of_file_range() {
  return IoError::with_message(IoErrorKind::InvalidInput, "File offset out of range.");
}

// flock(), ftruncate() and fallocate() can be interrupted by a signal before they did
// anything.
template <class Call>
int retry_on_eintr(Call call) {
  int rc;
  do {
    rc = call();
  } while (rc == -1 && errno == EINTR);
  return rc;
}

}  // namespace

// So that the child of a fork() can find the descriptors it inherited. The fork()
// handlers keep the registry locked across the fork, so the child sees it whole: a
// backend is in it from its lock until its descriptor is closed. Constant-initialized and
// never destroyed: a backend may outlive the static destructors at exit.
struct FileBackend::OpenBackends {
  std::mutex mutex;
  FileBackend* first = nullptr;

  void add(FileBackend* backend) {
    backend->next_ = first;
    if (first != nullptr) first->previous_ = backend;
    first = backend;
  }

  void remove(FileBackend* backend) {
    if (backend->previous_ != nullptr) backend->previous_->next_ = backend->next_;
    if (backend->next_ != nullptr) backend->next_->previous_ = backend->previous_;
    if (first == backend) first = backend->next_;
  }
};

constinit FileBackend::OpenBackends FileBackend::open_backends_;

const bool FileBackend::fork_handlers_installed_ =
    install_fork_handlers(ProcessLock::OpenFiles, {[]() noexcept { open_backends_.mutex.lock(); },
                                                   []() noexcept { open_backends_.mutex.unlock(); },
                                                   close_inherited_descriptors});

FileBackend::LockFailure FileBackend::classify_lock_failure(int code) {
  if (code == EWOULDBLOCK || code == EAGAIN) return LockFailure::Held;
  if (code == ENOSYS || code == EOPNOTSUPP || code == ENOTSUP) return LockFailure::Unsupported;
  return LockFailure::Error;
}

Result<std::unique_ptr<FileBackend>, OpenError> FileBackend::lock_and_register(int fd) {
  bool locked = retry_on_eintr([fd] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0;
  if (!locked) {
    const int code = errno;
    switch (classify_lock_failure(code)) {
      case LockFailure::Unsupported: break;
      case LockFailure::Held:
        if (fd >= 0) ::close(fd);
        return Err{OpenError::lock_held()};
      case LockFailure::Error:
        if (fd >= 0) ::close(fd);
        return Err{OpenError(EngineError::io_failure(IoError::from_os(code)))};
    }
  }
  std::unique_ptr<FileBackend> backend(new FileBackend(locked, fd));
  open_backends_.add(backend.get());
  return backend;
}

Result<std::unique_ptr<FileBackend>, OpenError> FileBackend::create(int fd) {
  const std::lock_guard<std::mutex> registry(open_backends_.mutex);
  return lock_and_register(fd);
}

Result<std::unique_ptr<FileBackend>, OpenError> FileBackend::open_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return Err{OpenError(EngineError::io_failure(
        IoError::with_message(IoErrorKind::InvalidInput, "The path contains a NUL byte.")))};
  }
  // Opened under the registry's lock, so that no fork() in between hands a child a
  // descriptor its handler does not know of.
  const std::lock_guard<std::mutex> registry(open_backends_.mutex);
  const int fd =
      retry_on_eintr([&path] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); });
  if (fd < 0) return Err{OpenError(EngineError::io_failure(IoError::from_os(errno)))};
  return lock_and_register(fd);
}

FileBackend::~FileBackend() noexcept {
  static_assert(std::is_trivially_destructible_v<OpenBackends>, "the registry is never destroyed");
  const std::lock_guard<std::mutex> guard(open_backends_.mutex);
  open_backends_.remove(this);
  // Not retried on EINTR: Linux has released the descriptor whatever close() returns.
  if (fd_ >= 0) ::close(fd_);
}

void FileBackend::close_inherited_descriptors() noexcept {
  // Runs in the child before anything else can open a file, so each number still names
  // the inherited copy. close() drops only the child's reference to the shared file
  // description: the parent's lock stays.
  for (FileBackend* backend = open_backends_.first; backend != nullptr; backend = backend->next_) {
    if (backend->fd_ >= 0) ::close(backend->fd_);
    backend->fd_ = -1;
  }
  open_backends_.mutex.unlock();
}

std::string FileBackend::debug_string() const {
  return std::string("FileBackend { lock_supported: ") + (lock_supported_ ? "true" : "false") +
         ", file: " + std::to_string(fd_) + " }";
}

Result<uint64_t, IoError> FileBackend::size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return Err{IoError::from_os(errno)};
  return static_cast<uint64_t>(info.st_size);
}

Result<size_t, IoError> FileBackend::read_up_to(uint64_t offset, std::span<uint8_t> buffer) const {
  size_t done = 0;
  while (done < buffer.size()) {
    const size_t step = std::min(buffer.size() - done, MAX_IO_STEP);
    const ssize_t count = ::pread(fd_, buffer.data() + done, step, static_cast<off_t>(offset + done));
    if (count < 0) {
      if (errno == EINTR) continue;
      return Err{IoError::from_os(errno)};
    }
    // Nothing more will come at the end of the file; waiting for it would never end.
    if (count == 0) break;
    done += static_cast<size_t>(count);
  }
  return done;
}

Result<void, IoError> FileBackend::read_at(uint64_t offset, std::span<uint8_t> buffer) const {
  if (!addressable(offset, buffer.size())) return Err{out_of_file_range()};
  if (VORN_TRY(read_up_to(offset, buffer)) < buffer.size()) {
    return Err{IoError::with_message(IoErrorKind::UnexpectedEof,
                                     "Reached the end of the file before the buffer was full.")};
  }
  return ok();
}

Result<void, IoError> FileBackend::set_size(uint64_t length) {
  if (length > MAX_OFFSET) return Err{out_of_file_range()};
  if (retry_on_eintr([this, length] { return ::ftruncate(fd_, static_cast<off_t>(length)); }) != 0) {
    return Err{IoError::from_os(errno)};
  }
  return ok();
}

Result<void, IoError> FileBackend::reserve(uint64_t offset, uint64_t length) {
  if (!addressable(offset, length)) return Err{out_of_file_range()};
  if (length == 0) return ok();
  // The file system of an open file stays what it is: once it has said it cannot
  // reserve, asking again on every commit only costs a call.
  if (reserves_by_writing_) return reserve_by_writing(offset, length);
  const auto start = static_cast<off_t>(offset);
  const auto count = static_cast<off_t>(length);
  if (retry_on_eintr([this, start, count] { return ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, start, count); }) == 0)
    return ok();
  // A kernel without the call (older than 2.6.23) reserves nothing: the blocks are taken
  // as the pages are written.
  if (errno == ENOSYS) return ok();
  if (errno != EOPNOTSUPP) return Err{IoError::from_os(errno)};
  reserves_by_writing_ = true;
  return reserve_by_writing(offset, length);
}

Result<void, IoError> FileBackend::reserve_by_writing(uint64_t offset, uint64_t length) {
  // A file system that cannot reserve (ext2, say) takes its blocks as they are written.
  // A block holding a byte other than zero has its room already; one that reads as all
  // zeros (a hole, or zeros written) gets zeros written over it, which changes no byte.
  // Pieces no longer than the file system's block and aligned to it are looked at, so
  // that no hole hides behind a written byte of the same piece; a run of zero pieces is
  // written in one call. glibc's posix_fallocate() does the same a byte a block, with a
  // read and a write for each (after a failing fallocate() of its own), which on 1 KiB
  // blocks took two thirds of a session's time. Only the writer reserves or writes, so
  // what was read is still what the file holds when the zeros go over it.
  struct statfs file_system {};
  if (::fstatfs(fd_, &file_system) != 0) return Err{IoError::from_os(errno)};
  // No file system allocates less than 512 bytes at once; above 4 KiB the figure may be
  // the size it prefers for transfers rather than its unit of room.
  const uint64_t piece = file_system.f_bsize <= 0
                             ? MIN_BLOCK
                             : std::clamp(static_cast<uint64_t>(file_system.f_bsize), MIN_BLOCK, MAX_BLOCK);
  const std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[RESERVE_CHUNK]);
  if (chunk == nullptr) return Err{IoError::with_message(IoErrorKind::OutOfMemory, "Could not allocate memory.")};
  const uint64_t end = offset + length;
  for (uint64_t at = offset; at < end;) {
    const std::span<uint8_t> bytes(chunk.get(), static_cast<size_t>(std::min<uint64_t>(end - at, RESERVE_CHUNK)));
    // Past the end of the file the range reads as zeros and is written like a hole,
    // which lengthens the file, as posix_fallocate() does; the store's own ranges all
    // lie inside it.
    const size_t read = VORN_TRY(read_up_to(at, bytes));
    std::fill(bytes.begin() + static_cast<ptrdiff_t>(read), bytes.end(), uint8_t{0});
    size_t run = 0;
    size_t run_length = 0;
    for (size_t from = 0; from < bytes.size();) {
      const size_t to = std::min(bytes.size(), static_cast<size_t>((at + from) / piece * piece + piece - at));
      if (all_zero(bytes.subspan(from, to - from))) {
        if (run_length == 0) run = from;
        run_length += to - from;
      } else if (run_length > 0) {
        VORN_TRY(write_at(at + run, bytes.subspan(run, run_length)));
        run_length = 0;
      }
      from = to;
    }
    if (run_length > 0) VORN_TRY(write_at(at + run, bytes.subspan(run, run_length)));
    at += bytes.size();
  }
  return ok();
}

Result<void, IoError> FileBackend::sync() {
  if (retry_on_eintr([this] { return ::fsync(fd_); }) != 0) return Err{IoError::from_os(errno)};
  return ok();
}

Result<void, IoError> FileBackend::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (!addressable(offset, bytes.size())) return Err{out_of_file_range()};
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t step = std::min(bytes.size() - done, MAX_IO_STEP);
    const ssize_t count = ::pwrite(fd_, bytes.data() + done, step, static_cast<off_t>(offset + done));
    if (count < 0) {
      if (errno == EINTR) continue;
      return Err{IoError::from_os(errno)};
    }
    // A file that takes no bytes now will take none on the next try either.
    if (count == 0) {
      return Err{IoError::with_message(IoErrorKind::WriteZero,
                                       "The file accepted no bytes of the write.")};
    }
    done += static_cast<size_t>(count);
  }
  return ok();
}

Result<void, IoError> FileBackend::write_gathered_at(uint64_t offset,
                                                    std::span<const std::span<const uint8_t>> pieces) {
  uint64_t total = 0;
  for (const std::span<const uint8_t> piece : pieces) {
    if (piece.size() > MAX_OFFSET - total) return Err{out_of_file_range()};
    total += piece.size();
  }
  if (!addressable(offset, total)) return Err{out_of_file_range()};
  return write_gathered(fd_, offset, pieces, GATHERED_CALL_LIMITS);
}

Result<void, IoError> FileBackend::close() {
  // A child of fork() has no descriptor: the lock is the parent's.
  if (!lock_supported_ || fd_ < 0) return ok();
  if (retry_on_eintr([this] { return ::flock(fd_, LOCK_UN); }) != 0) {
    return Err{IoError::from_os(errno)};
  }
  return ok();
}

}  // namespace vorn
