#include "io/gfreader/text_output.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "common/error.hpp"
#include "io/gfcore/os_error.hpp"

namespace veskar::io {

namespace {
constexpr std::size_t kBufferBytes = 8192;
}

BufferedFile::BufferedFile(const std::string& path) : buf_(kBufferBytes) {
  fd_ = open_path(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) os_error(os_error_text(errno));
}

BufferedFile::~BufferedFile() {
  if (fd_ < 0) return;
  try {
    flush();
  } catch (...) {
  }
  ::close(fd_);
}

void BufferedFile::write_fd(const char* p, std::size_t n) {
  if (fd_ < 0) os_error(os_error_text(EBADF));
  while (n > 0) {
    const ssize_t r = ::write(fd_, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      os_error(os_error_text(errno));
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

void BufferedFile::write(std::string_view bytes) {
  if (used_ + bytes.size() > buf_.size()) {
    flush();
    if (bytes.size() >= buf_.size()) {
      write_fd(bytes.data(), bytes.size());
      return;
    }
  }
  std::memcpy(buf_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

void BufferedFile::flush() {
  if (used_ == 0) return;
  const std::size_t n = used_;
  used_ = 0;  // a failed write is not retried: its bytes are reported lost
  write_fd(buf_.data(), n);
}

void BufferedFile::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  try {
    flush();
  } catch (...) {
    fd_ = -1;
    ::close(fd);
    throw;
  }
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) os_error(os_error_text(errno));
}

struct TextOutput::Deflater {
  z_stream zs{};
  std::vector<char> out = std::vector<char>(32768);
  Deflater() {
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  }
  ~Deflater() { deflateEnd(&zs); }
};

namespace {
bool ends_with_gz(const std::string& path) { return path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0; }
}  // namespace

TextOutput::TextOutput(const std::string& path) : file_(path), text_(kBufferBytes) {
  if (ends_with_gz(path)) gz_ = std::make_unique<Deflater>();
}

TextOutput::~TextOutput() {
  if (closed_) return;
  try {
    close();
  } catch (...) {
  }
}

void TextOutput::deflate_buffer(int mode) {
  z_stream& zs = gz_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(text_.data());
  zs.avail_in = static_cast<uInt>(used_);
  used_ = 0;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(gz_->out.data());
    zs.avail_out = static_cast<uInt>(gz_->out.size());
    const int rc = deflate(&zs, mode);
    if (rc == Z_STREAM_ERROR) os_error("gzip encoder failed");
    file_.write(std::string_view(gz_->out.data(), gz_->out.size() - zs.avail_out));
    if (mode == Z_FINISH ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) break;
  }
}

void TextOutput::write(std::string_view text) {
  if (!gz_) {
    file_.write(text);
    return;
  }
  while (!text.empty()) {
    if (used_ == text_.size()) deflate_buffer(Z_NO_FLUSH);
    const std::size_t n = std::min(text.size(), text_.size() - used_);
    std::memcpy(text_.data() + used_, text.data(), n);
    used_ += n;
    text.remove_prefix(n);
  }
}

void TextOutput::flush() {
  if (gz_) deflate_buffer(Z_SYNC_FLUSH);
  file_.flush();
}

void TextOutput::close() {
  if (closed_) return;
  closed_ = true;
  try {
    if (gz_) deflate_buffer(Z_FINISH);
  } catch (...) {
    try {
      file_.close();
    } catch (...) {
    }
    throw;
  }
  file_.close();
}

}  // namespace veskar::io
