#include "io/gfcore/gzip_input.hpp"

#include <vector>
#include <zlib.h>

namespace veskar::io {

namespace {

class GzipBytes final : public ByteSource {
 public:
  explicit GzipBytes(std::unique_ptr<ByteSource> in) : in_(std::move(in)), buf_(32768) {
    zs_.zalloc = Z_NULL;
    zs_.zfree = Z_NULL;
    zs_.opaque = Z_NULL;
    zs_.next_in = Z_NULL;
    zs_.avail_in = 0;
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) throw TextReadError("gzip decoder could not be initialised");
  }
  ~GzipBytes() override { inflateEnd(&zs_); }

  std::size_t read(char* out, std::size_t n) override {
    if (!error_.empty()) throw TextReadError(error_);
    if (done_) return 0;
    const auto want = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = want;
    try {
      return inflate_some(want);
    } catch (const TextReadError&) {
      // Hand out what was decoded before the damage; the error comes with the next read,
      // so that it is reported at the line it really breaks.
      if (zs_.avail_out < want) return want - zs_.avail_out;
      throw;
    }
  }

 private:
  std::size_t inflate_some(uInt want) {
    while (zs_.avail_out == want) {
      if (zs_.avail_in == 0) {
        if (!refill()) {
          // The input ended: fine between members; a truncation inside one, or no member at all.
          if (in_member_ || !any_member_) fail("unexpected end of gzip stream");
          done_ = true;
          return 0;
        }
      }
      if (!in_member_) {
        if (inflateReset(&zs_) != Z_OK) fail("gzip decoder reset failed");
        in_member_ = true;
        any_member_ = true;
      }
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        in_member_ = false;  // the next byte, if any, starts another member
        continue;
      }
      if (rc == Z_BUF_ERROR) continue;  // needs more input
      if (rc != Z_OK) fail(std::string("gzip decompression failed: ") + (zs_.msg ? zs_.msg : "invalid data"));
    }
    return want - zs_.avail_out;
  }

  bool refill() {
    std::size_t got;
    try {
      got = in_->read(buf_.data(), buf_.size());
    } catch (const TextReadError& e) {
      fail(e.message());
    }
    zs_.next_in = reinterpret_cast<Bytef*>(buf_.data());
    zs_.avail_in = static_cast<uInt>(got);
    return got > 0;
  }
  [[noreturn]] void fail(std::string message) {
    error_ = std::move(message);
    throw TextReadError(error_);
  }

  std::unique_ptr<ByteSource> in_;
  std::vector<char> buf_;
  z_stream zs_{};
  bool in_member_ = false;
  bool any_member_ = false;
  bool done_ = false;
  std::string error_;  // a failed stream stays failed
};

}  // namespace

std::unique_ptr<ByteSource> gzip_bytes(std::unique_ptr<ByteSource> compressed) {
  return std::make_unique<GzipBytes>(std::move(compressed));
}

}  // namespace veskar::io
