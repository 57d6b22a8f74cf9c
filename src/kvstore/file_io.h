// The one door of the store to the file system. Every read, write, sync, size change, lock and
// mapping goes through File, so tests can substitute an in-memory file that fails any operation
// on demand or forgets writes that were never synced (see mem_io.h).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace korvo::kvstore {

// An open file. Not safe for concurrent use except where noted; the store serialises its calls.
class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes at offset off; returns how many were read (short only at the end of the
  // file). Safe to call from several threads.
  virtual StatusOr<size_t> ReadAt(void* buf, size_t n, uint64_t off) = 0;
  // Writes all n bytes at offset off.
  virtual Status WriteAt(const void* buf, size_t n, uint64_t off) = 0;
  // Writes the pieces one after another from offset off, as one write.
  virtual Status WriteAtV(const struct iovec* pieces, int count, uint64_t off) = 0;
  virtual StatusOr<uint64_t> Size() = 0;
  // Sets the file length (the store only ever extends; new bytes read as zero).
  virtual Status Truncate(uint64_t size) = 0;
  virtual Status Sync() = 0;      // data and metadata (fsync)
  virtual Status DataSync() = 0;  // data (fdatasync)
  // Tries to take the whole-file lock without waiting: true when taken, false when another holder
  // has it. A shared lock may be held by several files at once, never beside an exclusive one.
  virtual StatusOr<bool> TryLock(bool shared) = 0;
  virtual Status Unlock() = 0;
  // Maps the first size bytes read-only and shared: later writes through WriteAt are visible in
  // the mapping. Bytes beyond the end of the file must not be read. Several mappings may exist
  // at once (an old one stays while readers still use it); each ends with Unmap.
  virtual StatusOr<const uint8_t*> Map(size_t size) = 0;
  virtual Status Unmap(const uint8_t* addr, size_t size) = 0;
  virtual Status Close() = 0;
};

class FileIO {
 public:
  virtual ~FileIO() = default;
  // Opens path for reading and writing, creating it with mode (less the umask) when missing.
  virtual StatusOr<std::unique_ptr<File>> Open(const std::string& path, mode_t mode) = 0;
  // Opens an existing file for reading only; it is never created, and writing through it fails.
  virtual StatusOr<std::unique_ptr<File>> OpenReadOnly(const std::string& path) = 0;
  // The page size of the system, used for new files.
  virtual uint32_t PageSize() = 0;
};

// The real file system (POSIX calls, mmap, flock). Process-wide, never destroyed.
FileIO* DefaultFileIO();

}  // namespace korvo::kvstore
