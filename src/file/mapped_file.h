// The open database file and its shared read-write mapping.
//
// Owns: the file descriptor with its exclusive advisory lock, and the mapping.
// Opening is split into steps (open_locked, map, unmap, set_length) so that
// the engine can look at the file as it is, mapped at its current length,
// before it changes anything; every step throws std::runtime_error with the
// engine's fixed messages, and the destructor releases whatever was acquired
// (unmap, then close, which also drops the lock). An opening that fails
// calls abandon(), which also removes the file if open_locked created it.
//
// A MappedFile may instead wrap a caller's heap buffer (over_buffer): no file,
// flushes do nothing. Tests and the fuzz target use it so that the memory
// checkers see the exact bounds of the database.
//
// Fork: a child process made by fork() shares the parent's open file
// description, and with it the lock, through both the descriptor and the
// mapping. Every open file is registered; in a forked child the mapping is
// replaced in place by one of the same pages through the child's own file
// description and the inherited descriptor is closed, so a child never keeps
// a database locked after the parent closes it (and can still read it). The
// child's copy of the engine is not the owner of the file (owned_here() is
// false) and must not write its header when it goes away. The descriptor is
// opened close-on-exec, so an exec'd program never inherits it either.
//
// Thread safety: the steps and the destructor run while nothing else uses the
// object; flush() may be called from any thread once mapped.
#pragma once

#include <cstdint>
#include <string>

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
  void open_locked(const std::string& path);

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

  // Maps the first size bytes read-write, shared with the file.
  // Throws "CreateFileMapping failed" for size 0, "MapViewOfFile failed".
  void map(uint64_t size);

  // Undoes map(); nothing is written.
  void unmap();

  // Gives the file up (its lock with it) but keeps the pages mapped, now
  // private to this process and detached from the file, until destruction:
  // views into the mapping never dangle, and nothing written through them
  // reaches the file. flush() does nothing afterwards.
  void release();

  // Uses buffer[0..size) as the database instead of a file.
  void over_buffer(uint8_t* buffer, uint64_t size);

  // Writes [offset, offset+length) of the mapping back and waits until the
  // file's data are on the disk. Results are ignored.
  void flush(uint64_t offset, uint64_t length) const;

  uint8_t* base() const { return base_; }
  uint64_t size() const { return size_; }

  // False in a process forked from the one that opened the file.
  bool owned_here() const;

 private:
  friend void forget_files_in_forked_child();

  uint8_t* base_ = nullptr;
  uint64_t size_ = 0;
  int fd_ = -1;
  int owner_pid_ = 0;  // 0 for a heap buffer
  bool mapped_ = false;
  bool created_ = false;
};

}  // namespace quarnel
