/*
 * Wraps POSIX descriptors and read-only memory maps in move-only owners that close or unmap on
 * destruction, turning system failures into RuntimeError with the system's text. InputFile reads
 * whole buffers or positioned ranges and reports a length and modification-time stamp; file_shrank
 * and file_changed build the errors for a file that lost rows or was written to while open.
 */
#include "io/gfcore/mapped_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.hpp"
#include "common/os_error.hpp"

namespace veskar::gfcore {

void file_shrank(const char* format, const std::string& path, std::uint64_t row) {
  runtime_error(std::string(format) + " data truncated: " + path + " no longer holds row " + std::to_string(row) +
                " (the file shrank while open)");
}

InputFile::InputFile(const std::string& path) {
  fd_ = open_path(path, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    // errno is saved at once, since building the message can overwrite it.
    const int err = errno;
    // A missing file goes through missing_file; any other failure raises its system text.
    if (err == ENOENT) missing_file(ErrorKind::RuntimeError, path, os_error_text(err));
    runtime_error(os_error_text(err));
  }
}

InputFile InputFile::adopt(int fd) noexcept {
  InputFile f;
  f.fd_ = fd;
  return f;
}

InputFile::~InputFile() { close(); }

InputFile& InputFile::operator=(InputFile&& o) noexcept {
  if (this != &o) {
    // The current descriptor is closed before o's is taken, and o is left at -1 so its destructor
    // closes nothing.
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void InputFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second close, or the destructor after one, do nothing.
  fd_ = -1;
}

void file_changed(const char* format, const std::string& path, std::uint64_t row) {
  runtime_error(std::string(format) + " data changed while open: " + path + " was written to while row " +
                std::to_string(row) + " was read");
}

std::uint64_t InputFile::length() const { return stamp().length; }

InputFile::Stamp InputFile::stamp() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) runtime_error(os_error_text(errno));
  // The nanoseconds of st_mtim are kept, so two writes within one second can still give different
  // stamps.
  return {static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

void InputFile::read_exact(void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd_, p, n);
    if (r < 0) {
      // A read interrupted by a signal is retried; a zero-byte read before n bytes arrive throws.
      if (errno == EINTR) continue;
      runtime_error(os_error_text(errno));
    }
    if (r == 0) runtime_error("failed to fill whole buffer");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

std::size_t InputFile::read_at(void* buf, std::size_t n, std::uint64_t offset) const {
  auto* p = static_cast<char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    // pread takes the offset per call and leaves the shared file position alone; only a zero-byte
    // read, at end of file, ends the loop early.
    const ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      runtime_error(os_error_text(errno));
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

ReadOnlyMap::ReadOnlyMap(int fd, std::uint64_t offset, std::size_t len) {
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) runtime_error(os_error_text(errno));
  data_ = static_cast<const std::uint8_t*>(p);
  len_ = len;
}

ReadOnlyMap::~ReadOnlyMap() {
  // A default or moved-from map has null data_ and is not unmapped.
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), len_);
}

ReadOnlyMap& ReadOnlyMap::operator=(ReadOnlyMap&& o) noexcept {
  if (this != &o) {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), len_);
    data_ = o.data_;
    len_ = o.len_;
    o.data_ = nullptr;
    o.len_ = 0;
  }
  return *this;
}

std::uint64_t page_size() noexcept {
  const long p = ::sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<std::uint64_t>(p) : 4096;
}

}  // namespace veskar::gfcore
