#include "storage/mapped_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace quarnel {

MappedFile::~MappedFile() {
  if (mapped_) munmap(base_, size_);
  if (fd_ >= 0) close(fd_);
}

void MappedFile::open_locked(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("CreateFile failed: " + path);
  // The lock belongs to this open file description: a second opener, in this
  // process or another, fails here before it can change the file.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    throw std::runtime_error("CreateFile failed: " + path);
  }
  fd_ = fd;
}

uint64_t MappedFile::length() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

uint64_t MappedFile::read_prefix(void* out, uint64_t n) const {
  uint64_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd_, static_cast<char*>(out) + done, n - done, static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<uint64_t>(r);
  }
  return done;
}

void MappedFile::set_length(uint64_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX)) throw std::runtime_error("SetEndOfFile failed");
  uint64_t old = length();
  if (size > 0) {
    // Reserve every block: a store into a hole of a sparse file on a full
    // disk kills the process with SIGBUS, a failed reservation is an error.
    int r = posix_fallocate(fd_, 0, static_cast<off_t>(size));
    if (r != 0 && r != EOPNOTSUPP && r != ENOSYS) {
      if (length() != old) (void)ftruncate(fd_, static_cast<off_t>(old));
      throw std::runtime_error("SetEndOfFile failed");
    }
  }
  if (length() != size && ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    throw std::runtime_error("SetEndOfFile failed");
  }
}

void MappedFile::map(uint64_t size) {
  if (size == 0) throw std::runtime_error("CreateFileMapping failed");
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) throw std::runtime_error("MapViewOfFile failed");
  base_ = static_cast<uint8_t*>(p);
  size_ = size;
  mapped_ = true;
}

void MappedFile::over_buffer(uint8_t* buffer, uint64_t size) {
  base_ = buffer;
  size_ = size;
}

void MappedFile::flush(uint64_t offset, uint64_t length) const {
  if (!mapped_ || offset >= size_) return;
  if (length > size_ - offset) length = size_ - offset;
  // msync wants a page-aligned start.
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t start = offset & ~(page - 1);
  (void)msync(base_ + start, length + (offset - start), MS_SYNC);
  (void)fdatasync(fd_);
}

}  // namespace quarnel
