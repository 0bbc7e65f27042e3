#include "io/gfcore/text_input.hpp"

#include <algorithm>
#include <cstring>

#include "io/gfcore/byte_source.hpp"
#include "io/gfcore/gzip_input.hpp"

namespace veskar::gfcore {

std::string_view file_extension(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view{} : name.substr(dot + 1);
}

namespace {

// The bytes of an opened file, decoded as gzip when its first two bytes are gzip's magic. The
// decision waits for the first read, so that opening reads nothing and a read failure comes
// from a read, as with any other source.
class SniffedBytes final : public ByteSource {
 public:
  SniffedBytes(std::unique_ptr<ByteSource> file, bool named_gz) : file_(std::move(file)), named_gz_(named_gz) {}
  std::size_t read(char* buf, std::size_t n) override {
    if (!decided_) decide();
    if (pos_ < head_.size()) {
      const std::size_t k = std::min(n, head_.size() - pos_);
      std::memcpy(buf, head_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    return gzip_ ? gzip_->read(buf, n) : file_->read(buf, n);
  }
  std::string_view take_buffered() override {
    if (!decided_) decide();
    return gzip_ && pos_ == head_.size() ? gzip_->take_buffered() : std::string_view{};
  }

 private:
  // The file's own bytes first, then those left behind once gzip took the file over.
  class Rest final : public ByteSource {
   public:
    Rest(std::string head, ByteSource& file) : head_(std::move(head)), file_(file) {}
    std::size_t read(char* buf, std::size_t n) override {
      if (pos_ < head_.size()) {
        const std::size_t k = std::min(n, head_.size() - pos_);
        std::memcpy(buf, head_.data() + pos_, k);
        pos_ += k;
        return k;
      }
      return file_.read(buf, n);
    }

   private:
    std::string head_;
    std::size_t pos_ = 0;
    ByteSource& file_;
  };

  void decide() {
    // A short read is not the end of the data: read until two bytes or the end.
    char head[2];
    std::size_t got = 0;
    while (got < sizeof head) {
      const std::size_t r = file_->read(head + got, sizeof head - got);
      if (r == 0) break;
      got += r;
    }
    decided_ = true;
    // Too short to hold the magic, a file named ".gz" is a gzip stream cut short, not empty text.
    const bool gzip = got == 2
                          ? static_cast<unsigned char>(head[0]) == 0x1f && static_cast<unsigned char>(head[1]) == 0x8b
                          : named_gz_;
    if (gzip) {
      gzip_ = gzip_bytes(std::make_unique<Rest>(std::string(head, got), *file_));
    } else {
      head_.assign(head, got);
    }
  }

  std::unique_ptr<ByteSource> file_;
  bool named_gz_;
  bool decided_ = false;
  std::string head_;  // plain text read to decide, handed out first
  std::size_t pos_ = 0;
  std::unique_ptr<ByteSource> gzip_;
};

}  // namespace

std::unique_ptr<ByteSource> open_text_bytes(const std::string& path, std::function<void()> interrupted) {
  return std::make_unique<SniffedBytes>(open_plain_bytes(path, std::move(interrupted)), has_gz_extension(path));
}

std::unique_ptr<LineReader> open_text_input(const std::string& path) {
  return std::make_unique<LineReader>(open_text_bytes(path));
}

}  // namespace veskar::gfcore
