// The open database file and its shared read-write mapping.
//
// Owns: the file descriptor with its exclusive advisory lock, and the mapping.
// Opening is split into steps (open_locked, map, unmap, set_length) so that
// the engine can look at the file as it is, mapped at its current length,
// before it changes anything; every step throws std::runtime_error with the
// engine's fixed messages. A failed opening calls abandon(), which also
// removes the file if open_locked created it. Instead of a file, a
// MappedFile may wrap a caller's buffer (over_buffer): flushes do nothing.
//
// Shared mode (open_locked with shared): the lock is flock(LOCK_SH) instead
// of LOCK_EX, so the two modes refuse each other; a second descriptor holds
// the write and session locks (file/shared_lock.h). In both modes the file
// is mapped once over a large reservation of address space (kReserve,
// beyond the file's end), so that the base never moves while the file grows
// (grow_to, or another process): size() is the bound of the pages that
// exist, raised by follow_growth() after an fstat confirms a larger length.
//
// Fork: a forked child gets a mapping of the same pages through a file
// description of its own and no descriptor (forget_files_in_forked_child),
// so it never keeps the database locked after the parent closes it; its
// copy is not the owner (owned_here() is false). The descriptor is
// close-on-exec.
//
// Thread safety: the opening steps and the destructor run while nothing else
// uses the object. flush() may be called from any thread once mapped, also
// while another thread runs release(): the descriptor is read and given up
// under descriptor_lock_ (flush shared, release exclusive; a waiting release
// holds back new flushes).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/rw_lock.h"
#include "file/shared_lock.h"

namespace quarnel {

void forget_files_in_forked_child();

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Opens path read-write (creating it empty), close-on-exec, and takes an
  // exclusive lock on it so that no second engine opens it for writing; a
  // lock that is taken is asked for again for a quarter of a second (a
  // killed holder's lock can outlive it briefly). Throws "CreateFile
  // failed: " + path + ": " + the reason (the system's error text, or
  // "locked by another engine", or "removed or replaced while opened" when
  // the path kept naming another file than the one locked).
  void open_locked(const std::string& path, bool shared = false);
  bool shared() const { return shared_; }
  SharedFileLocks& locks() { return locks_; }

  // True when open_locked created the file.
  bool created() const { return created_; }

  // Gives up the file after a failed opening: unmaps it, removes it when
  // open_locked created it (and path still names it), and closes it.
  void abandon(const std::string& path);

  // Current length of the open file in bytes.
  uint64_t length() const;

  // Sets the file's length to exactly size bytes; space added is reserved on
  // the disk so that stores into the mapping never meet a full disk.
  // Throws "SetEndOfFile failed" (the file is left as it was).
  void set_length(uint64_t size);

  // Maps the first size bytes read-write, shared with the file (in shared
  // mode inside the reservation). Throws "CreateFileMapping failed" for
  // size 0, "MapViewOfFile failed".
  void map(uint64_t size);

  // Raises size() to min(file_size, the file's length, the reservation)
  // when file_size (another process's growth) exceeds it. One fstat per
  // growth seen, none otherwise.
  void follow_growth(uint64_t file_size) const;

  // Sets the file's length to size bytes (set_length) and maps the added
  // pages, without moving the base: in shared mode inside the reservation,
  // else by extending the mapping in place. Throws "SetEndOfFile failed" or
  // "Cannot grow the mapping in place: open the file again with the larger
  // size" (the file is left at its length).
  void grow_to(uint64_t size);

  // The device and inode of the open file.
  uint64_t device() const { return device_; }
  uint64_t inode() const { return inode_; }
  // True unless path still names the open file.
  bool replaced(const std::string& path) const;

  // Undoes map(); nothing is written.
  void unmap();

  // Gives the file up (its lock with it) but keeps the pages mapped, now
  // private to this process and detached from the file, until destruction:
  // views into the mapping never dangle, and nothing written through them
  // reaches the file. Waits for the flushes under way; flush() does nothing
  // afterwards.
  void release();

  // Uses buffer[0..size) as the database instead of a file.
  void over_buffer(uint8_t* buffer, uint64_t size);

  // Writes [offset, offset+length) of the mapping back and waits until the
  // file's data are on the disk. Results are ignored.
  void flush(uint64_t offset, uint64_t length) const;

  uint8_t* base() const { return base_; }
  uint64_t size() const { return size_.load(std::memory_order_acquire); }
  // The atomic behind size(), for Regions over the mapping.
  const std::atomic<uint64_t>* bound() const { return &size_; }

  // False in a process forked from the one that opened the file.
  bool owned_here() const;

 private:
  friend void forget_files_in_forked_child();

  uint8_t* base_ = nullptr;
  mutable std::atomic<uint64_t> size_{0};  // the bound: the mapped pages that exist
  uint64_t reserved_ = 0;          // the length of the address range mapped
  uint64_t device_ = 0, inode_ = 0;
  bool shared_ = false;
  SharedFileLocks locks_;
  int fd_ = -1;  // changed after opening only by release(), holding descriptor_lock_
  mutable RwLock descriptor_lock_;  // prefers writers: syncs never hold off a close
  int owner_pid_ = 0;  // 0 for a heap buffer
  bool mapped_ = false;
  bool created_ = false;
};

}  // namespace quarnel
