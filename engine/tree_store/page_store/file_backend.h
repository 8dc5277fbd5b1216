#pragma once

// The backend of a database file: an open file descriptor, locked for exclusive use
// with flock() for as long as the backend lives.
//
// The lock belongs to the open file description, so a second open() of the same file
// in this process is kept out just like another process is. A descriptor dup()ed from
// the locked one shares its lock and is not kept out.
//
// A child of fork() would share the description, and with it the lock: each backend's
// copy of the descriptor is closed in the child as fork() returns there (which leaves
// the parent's lock alone), and the child's backend has no file from then on: its reads
// and writes fail with EBADF, and close() releases nothing. The child may open the file
// anew once the parent has let it go.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "engine/error.h"
#include "engine/tree_store/page_store/backend.h"

namespace vorn {

class FileBackend final : public Backend {
 public:
  // How the outcome of a failed flock() is taken, by its errno.
  enum class LockFailure : uint8_t {
    // Another open file description holds the lock: the database is open elsewhere.
    Held,
    // The file system cannot lock: run without a lock.
    Unsupported,
    // Anything else fails the open with the OS error.
    Error,
  };
  static LockFailure classify_lock_failure(int code);

  // Takes ownership of `fd`, which must be open for reading and writing, and locks the
  // whole file without waiting. Fails with OpenError::lock_held() when another holder
  // has the lock, or with the I/O error of any other failure; on failure `fd` is closed
  // before this returns.
  static Result<std::unique_ptr<FileBackend>, OpenError> create(int fd);

  // Opens `path` for reading and writing, creating it (mode 0644) when it is missing and
  // never truncating it, then locks it as create() does. A path holding a NUL byte names
  // another file to the OS and fails with kind InvalidInput.
  static Result<std::unique_ptr<FileBackend>, OpenError> open_path(const std::string& path);

  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;
  // Closes the descriptor (in a child of fork(), it was closed already); the kernel drops
  // the lock with the last descriptor of the file description.
  ~FileBackend() noexcept override;

  // True when the lock was taken (and close() releases it); false on a file system
  // without locking.
  bool lock_supported() const { return lock_supported_; }

  // "FileBackend { lock_supported: true, file: 7 }".
  std::string debug_string() const override;
  Result<uint64_t, IoError> size() const override;
  // A read that meets the end of the file before `buffer` is full fails with kind
  // UnexpectedEof; the bytes already read are left in `buffer`.
  Result<void, IoError> read_at(uint64_t offset, std::span<uint8_t> buffer) const override;
  // ftruncate(), both ways. Growth is sparse: a file that doubles takes no room on the
  // disk until its pages are written (or reserved), so it never needs its new half free
  // at once. Past the process's file-size limit it fails with EFBIG and changes nothing.
  Result<void, IoError> set_size(uint64_t length) override;
  // fallocate() of the range, keeping the file's size, so that even a reservation the
  // disk refuses part way never lengthens the file (ext4 keeps the blocks such a call
  // got; inside the file they read as zeros, like the holes they fill). No space: ENOSPC.
  // Where the file system cannot reserve (EOPNOTSUPP), zeros written over the parts of
  // the range that read as zeros take the blocks instead, changing no byte; a write a
  // full disk refuses fails with ENOSPC. The backend remembers that answer and takes
  // every later reservation of the file that way, without asking fallocate() again. A
  // kernel without fallocate() (ENOSYS) reserves nothing and succeeds.
  Result<void, IoError> reserve(uint64_t offset, uint64_t length) override;
  // fsync: the file's length is metadata, and a commit that grew the file needs it.
  Result<void, IoError> sync() override;
  // A write the OS accepts no bytes of fails with kind WriteZero instead of retrying.
  Result<void, IoError> write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
  // pwritev() with up to 1024 pieces a call; a short write goes on where it stopped, and
  // one the OS accepts no bytes of fails with kind WriteZero.
  Result<void, IoError> write_gathered_at(uint64_t offset,
                                          std::span<const std::span<const uint8_t>> pieces) override;
  // Releases the lock when one was taken; the descriptor stays open until destruction.
  Result<void, IoError> close() override;

 private:
  FileBackend(bool lock_supported, int fd) : lock_supported_(lock_supported), fd_(fd) {}

  // Every live backend of the process, kept for the fork() handlers.
  struct OpenBackends;
  static OpenBackends open_backends_;
  // Its initializer installs the registry's fork() handlers as the program loads.
  static const bool fork_handlers_installed_;
  // create() with the registry of open backends locked.
  static Result<std::unique_ptr<FileBackend>, OpenError> lock_and_register(int fd);
  // The fork() handler of the child: closes every backend's copy of its descriptor.
  static void close_inherited_descriptors() noexcept;
  // Reads into `buffer` from `offset` until it is full or the file ends; the bytes read.
  Result<size_t, IoError> read_up_to(uint64_t offset, std::span<uint8_t> buffer) const;
  // reserve() on a file system that cannot reserve: writes the blocks of the range that
  // hold no byte other than zero with the zeros they hold. Needs a 64 KiB buffer, and
  // fails with OutOfMemory, having done nothing, when there is none.
  Result<void, IoError> reserve_by_writing(uint64_t offset, uint64_t length);

  bool lock_supported_;
  // -1 in a child of fork().
  int fd_;
  // The file system said it cannot reserve (fallocate() gave EOPNOTSUPP). Only the
  // writer reserves, so only it reads or sets this.
  bool reserves_by_writing_ = false;
  // Its neighbours in the registry of open backends, which guards them.
  FileBackend* previous_ = nullptr;
  FileBackend* next_ = nullptr;
};

}  // namespace vorn
