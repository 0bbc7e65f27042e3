/*
 * Reads a plain file through its descriptor, closing it when the source is destroyed. Both the
 * open and each read retry after a signal interruption, running the caller's callback first. Any
 * other failure becomes a system TextReadError carrying the operating system's text.
 */
#include "io/gfcore/byte_source.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/os_error.hpp"

namespace veskar::gfcore {

namespace {

class PlainBytes final : public ByteSource {
 public:
  PlainBytes(int fd, std::function<void()> interrupted) : fd_(fd), interrupted_(std::move(interrupted)) {}
  ~PlainBytes() override { ::close(fd_); }
  std::size_t read(char* buf, std::size_t n) override {
    for (;;) {
      const ssize_t r = ::read(fd_, buf, n);
      // Zero means end of data, which the ByteSource contract reserves for that case.
      if (r >= 0) return static_cast<std::size_t>(r);
      // errno is saved before anything else can overwrite it.
      const int err = errno;
      if (err != EINTR) throw TextReadError::from_system(os_error_text(err));
      if (interrupted_) interrupted_();
    }
  }

 private:
  int fd_;
  std::function<void()> interrupted_;
};

}  // namespace

std::unique_ptr<ByteSource> open_plain_bytes(const std::string& path, std::function<void()> interrupted) {
  const int fd = open_path(path, O_RDONLY | O_CLOEXEC, 0, interrupted);
  if (fd < 0) {
    const int err = errno;
    // The path is attached as the missing one only when the file does not exist.
    throw TextReadError::from_system(os_error_text(err), err == ENOENT ? path : std::string());
  }
  return std::make_unique<PlainBytes>(fd, std::move(interrupted));
}

}  // namespace veskar::gfcore
