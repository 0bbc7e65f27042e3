/*
 * Writes one output file through an 8192-byte buffer into a temporary sibling that is opened
 * exclusively, then renames it over the final path on commit. Until commit takes the descriptor,
 * the destructor closes the temporary and unlinks it.
 */
#include "stats/bsa/bsa_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "common/error.hpp"
#include "io/gfcore/os_error.hpp"

namespace veskar::bsa {

BsaOutput::BsaOutput(std::string path) : path_(std::move(path)), buf_(8192) {
  std::random_device rd;
  // Each attempt draws a fresh random hex suffix. Only a name clash (EEXIST) retries; any other
  // open error stops the loop and is reported below.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp-%08x", rd());
    temp_ = path_ + suffix;
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) runtime_error("failed to create " + path_ + ": " + io::os_error_text(errno));
}

BsaOutput::~BsaOutput() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temp_.c_str());
  }
}

void BsaOutput::write_out(const char* p, std::size_t n, const char* what) {
  // write may write fewer bytes than asked or be interrupted, so this loops until all n bytes are
  // out and retries on EINTR.
  while (n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      runtime_error(std::string(what) + io::os_error_text(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void BsaOutput::write(std::string_view text, const char* what) {
  // Text that would overflow the buffer first forces out what is held. Text of 8192 bytes or more
  // then bypasses the buffer. With 8000 bytes held, 500 more flush the 8000 and buffer the 500.
  if (used_ + text.size() > buf_.size()) {
    write_out(buf_.data(), used_, what);
    used_ = 0;
    if (text.size() >= buf_.size()) {
      write_out(text.data(), text.size(), what);
      return;
    }
  }
  std::memcpy(buf_.data() + used_, text.data(), text.size());
  used_ += text.size();
}

void BsaOutput::flush(const char* what) {
  write_out(buf_.data(), used_, what);
  used_ = 0;
}

void BsaOutput::commit() {
  // fd_ is cleared before closing so the destructor neither closes twice nor unlinks a committed
  // file. Buffered bytes are not written here, so flush must come first.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 || ::rename(temp_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_.c_str());
    runtime_error("failed to create " + path_ + ": " + io::os_error_text(err));
  }
}

}  // namespace veskar::bsa
