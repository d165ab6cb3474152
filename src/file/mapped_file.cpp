#include "file/mapped_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "file/crash_points.h"

namespace quarnel {

namespace {

// The files open in this process, for the fork handler.
struct OpenFiles {
  std::mutex mutex;
  std::unordered_set<MappedFile*> files;
};

OpenFiles& open_files() {
  static OpenFiles* registry = [] {
    auto* r = new OpenFiles;  // never destroyed: fork handlers may run at exit
    pthread_atfork([] { open_files().mutex.lock(); }, [] { open_files().mutex.unlock(); },
                   [] {
                     forget_files_in_forked_child();
                     open_files().mutex.unlock();
                   });
    return r;
  }();
  return *registry;
}

// A killed engine's lock can outlive its process by some milliseconds: the
// lock belongs to the open file description, and the process's mapping holds
// that too; when another task held a reference to the process's memory at
// its death (a kernel worker sampling it, a reader of /proc), the kernel
// drops the mapping, and the description with it, later and from a worker
// of its own. Seen: up to 36 ms after the parent had reaped the killed
// process. A restart right after a crash must not be refused for that, so a
// lock that is taken is asked for again for this long before the opening
// gives up; a live engine's lock is still refused, after this while.
constexpr auto kLockGrace = std::chrono::milliseconds(250);
constexpr auto kLockRetry = std::chrono::milliseconds(2);

// The address range a shared file is mapped over: the largest offset the
// visited set of a search holds (index/visited_set.h). Less when the
// address-space limit refuses it.
constexpr uint64_t kReserve = uint64_t{1} << 38;

// 0 once fd holds the lock (exclusive, or shared for a shared engine), else
// the errno of the last try.
int take_lock(int fd, bool shared) {
  const auto give_up = std::chrono::steady_clock::now() + kLockGrace;
  while (flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up) return err;
    std::this_thread::sleep_for(kLockRetry);
  }
  return 0;
}

}  // namespace

void forget_files_in_forked_child() {
  for (MappedFile* f : open_files().files) {
    if (f->fd_ < 0) continue;
    // The inherited mapping refers to the parent's open file description,
    // which holds the lock; map the same pages again through a description
    // of the child's own, so that neither the descriptor nor the mapping
    // keeps the lock alive after the parent closes the database.
    char path[40];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", f->fd_);
    const int own = open(path, O_RDWR | O_CLOEXEC);
    if (own >= 0) {
      if (f->mapped_) {
        (void)mmap(f->base_, f->reserved_, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_FIXED | MAP_NORESERVE, own, 0);
      }
      close(own);
    }
    // The locks belong to the parent's description: the child must never
    // release or take them.
    f->locks_.forget();
    close(f->fd_);
    f->fd_ = -1;
  }
}

MappedFile::~MappedFile() {
  if (owner_pid_ != 0) {
    std::lock_guard guard(open_files().mutex);
    open_files().files.erase(this);
  }
  if (mapped_) munmap(base_, reserved_);
  if (fd_ >= 0) close(fd_);
}

bool MappedFile::owned_here() const { return owner_pid_ == 0 || owner_pid_ == getpid(); }

namespace {

// The descriptor still refers to the file at path (it was not removed or
// replaced since it was opened).
bool still_at(int fd, const std::string& path) {
  struct stat opened, named;
  return fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

constexpr int kOpenAttempts = 4;

}  // namespace

void MappedFile::open_locked(const std::string& path, bool shared) {
  for (int attempt = 1;; ++attempt) {
    bool created = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
      throw std::runtime_error("CreateFile failed: " + path + ": " + std::strerror(errno));
    }
    // The lock belongs to this open file description: a second opener, in this
    // process or another, fails here before it can change the file.
    if (const int err = take_lock(fd, shared); err != 0) {
      close(fd);
      throw std::runtime_error("CreateFile failed: " + path + ": " +
                               (err == EWOULDBLOCK ? "locked by another engine" : std::strerror(err)));
    }
    // A failed opening removes the file it created (abandon); one that waited
    // for the lock meanwhile holds a file no longer at path, and opens again.
    if (!still_at(fd, path)) {
      close(fd);
      if (attempt < kOpenAttempts) continue;
      throw std::runtime_error("CreateFile failed: " + path + ": removed or replaced while opened");
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      const int err = errno;
      close(fd);
      throw std::runtime_error("CreateFile failed: " + path + ": " + std::strerror(err));
    }
    if (shared && !locks_.open(fd)) {
      const int err = errno;
      close(fd);
      throw std::runtime_error("CreateFile failed: " + path + ": " + std::strerror(err));
    }
    device_ = static_cast<uint64_t>(st.st_dev);
    inode_ = static_cast<uint64_t>(st.st_ino);
    shared_ = shared;
    std::lock_guard guard(open_files().mutex);
    fd_ = fd;
    created_ = created;
    owner_pid_ = getpid();
    open_files().files.insert(this);
    return;
  }
}

void MappedFile::abandon(const std::string& path) {
  unmap();
  if (owner_pid_ != 0) {
    std::lock_guard guard(open_files().mutex);
    open_files().files.erase(this);
  }
  if (fd_ >= 0) {
    if (created_ && still_at(fd_, path)) (void)unlink(path.c_str());
    close(fd_);  // and with it the lock
  }
  locks_.close();
  fd_ = -1;
  owner_pid_ = 0;
}

void MappedFile::unmap() {
  if (mapped_) munmap(base_, reserved_);
  mapped_ = false;
  base_ = nullptr;
  size_.store(0);
  reserved_ = 0;
}

bool MappedFile::replaced(const std::string& path) const {
  struct stat named;
  if (stat(path.c_str(), &named) != 0) return true;
  return static_cast<uint64_t>(named.st_dev) != device_ ||
         static_cast<uint64_t>(named.st_ino) != inode_;
}

void MappedFile::follow_growth(uint64_t file_size) const {
  uint64_t bound = size_.load(std::memory_order_acquire);
  if (file_size <= bound || !mapped_) return;
  // The grower sets the length first and file_size second: a file_size seen
  // is covered by the length, which fstat confirms before a page is used.
  uint64_t exists = std::min(file_size, std::min(length(), reserved_));
  while (exists > bound && !size_.compare_exchange_weak(bound, exists)) {
  }
}

void MappedFile::grow_to(uint64_t size) {
  const uint64_t old = length();
  if (size <= old) return;
  set_length(size);
  if (mapped_ && size > reserved_) {
    // Extend the mapping where it is: views into it must not move.
    void* p = mremap(base_, reserved_, size, 0);
    if (p == MAP_FAILED) {
      (void)ftruncate(fd_, static_cast<off_t>(old));
      throw std::runtime_error(
          "Cannot grow the mapping in place: open the file again with the larger size");
    }
    reserved_ = size;
  }
  uint64_t bound = size_.load();
  while (size > bound && !size_.compare_exchange_weak(bound, size)) {
  }
}

uint64_t MappedFile::length() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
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
  void* p = MAP_FAILED;
  uint64_t reserved = size;
  {
    // Beyond the file's end: pages there fault until the file grows, and
    // then simply work (grow_to, follow_growth).
    for (uint64_t r = kReserve; p == MAP_FAILED && r > size; r /= 16) {
      p = mmap(nullptr, r, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd_, 0);
      reserved = r;
    }
  }
  if (p == MAP_FAILED) {
    reserved = size;
    p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  }
  if (p == MAP_FAILED) throw std::runtime_error("MapViewOfFile failed");
  base_ = static_cast<uint8_t*>(p);
  size_.store(size);
  reserved_ = reserved;
  mapped_ = true;
}

void MappedFile::release() {
  ExclusiveLock descriptor(descriptor_lock_);
  if (owner_pid_ != 0) {
    std::lock_guard guard(open_files().mutex);
    open_files().files.erase(this);
  }
  if (mapped_ && fd_ >= 0) {
    // The same pages again, private to this process: views into them stay
    // readable, and what is written through them never reaches the file.
    // They are mapped through a description of their own, read-only, so
    // that nothing keeps the locked description alive.
    char own_path[40];
    snprintf(own_path, sizeof(own_path), "/proc/self/fd/%d", fd_);
    const int own = open(own_path, O_RDONLY | O_CLOEXEC);
    void* p = MAP_FAILED;
    if (own >= 0) {
      p = mmap(base_, reserved_, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_FIXED | MAP_NORESERVE, own, 0);
      close(own);
    }
    if (p == MAP_FAILED) {
      // No file to map from: fresh zero pages keep the addresses valid.
      (void)mmap(base_, reserved_, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
  }
  locks_.close();
  if (fd_ >= 0) {
    (void)flock(fd_, LOCK_UN);
    close(fd_);
  }
  fd_ = -1;
  owner_pid_ = 0;
}

void MappedFile::over_buffer(uint8_t* buffer, uint64_t size) {
  base_ = buffer;
  size_.store(size);
  reserved_ = size;
}

void MappedFile::flush(uint64_t offset, uint64_t length) const {
  if (!mapped_) {
    if (crash_point_observer != nullptr) crash_point_observer->at_flush();
    return;
  }
  SharedLock descriptor(descriptor_lock_);
  const uint64_t size = size_.load();
  if (offset >= size || fd_ < 0) return;
  if (length > size - offset) length = size - offset;
  // msync wants a page-aligned start.
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t start = offset & ~(page - 1);
  (void)msync(base_ + start, length + (offset - start), MS_SYNC);
  (void)fdatasync(fd_);
}

}  // namespace quarnel
