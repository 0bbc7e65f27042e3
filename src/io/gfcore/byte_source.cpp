#include "io/gfcore/byte_source.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/os_error.hpp"

namespace veskar::gfcore {

namespace {

class PlainBytes final : public ByteSource {
 public:
  explicit PlainBytes(int fd) : fd_(fd) {}
  ~PlainBytes() override { ::close(fd_); }
  std::size_t read(char* buf, std::size_t n) override {
    for (;;) {
      const ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) throw TextReadError(os_error_text(errno));
    }
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<ByteSource> open_plain_bytes(const std::string& path) {
  const int fd = open_path(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    throw TextReadError(os_error_text(err), err == ENOENT ? path : std::string());
  }
  return std::make_unique<PlainBytes>(fd);
}

}  // namespace veskar::gfcore
