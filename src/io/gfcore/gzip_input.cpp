#include "io/gfcore/gzip_input.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace veskar::gfcore {

namespace {

// A member whose compressed bytes fit in the input buffer and whose text fits in the text
// buffer is decoded whole by libdeflate, its CRC checked before any of it is handed out
// (block-compressed files and our own output are made of such members). Any other member,
// and any that libdeflate refuses, is decoded as a stream by ISA-L's inflate (several times
// zlib's speed), which hands out the text before a damage it meets, then fails.
constexpr std::size_t kInputBuffer = std::size_t{1} << 20;
constexpr std::size_t kWholeText = std::size_t{8} << 20;

// Hands the whole pages of [p, p + n) back to the kernel; they read as zeros when touched again.
// Kept allocated: freeing a buffer this large would raise malloc's threshold for mapping large
// blocks, and with it the footprint of every later allocation.
void drop_pages(char* p, std::size_t n) noexcept {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t lo = (at + page - 1) / page * page, hi = (at + n) / page * page;
  if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

class GzipBytes final : public ByteSource {
 public:
  explicit GzipBytes(std::unique_ptr<ByteSource> in)
      : in_(std::move(in)), buf_(kInputBuffer), zs_(std::make_unique<inflate_state>()) {
    whole_ = libdeflate_alloc_decompressor();
    if (!whole_) throw std::bad_alloc();
  }
  ~GzipBytes() override { libdeflate_free_decompressor(whole_); }

  std::string_view take_buffered() override {
    if (!error_.empty() || streaming_ || done_) return {};
    if (text_pos_ == text_size_) start_member();
    const std::string_view text(text_.get() + text_pos_, text_size_ - text_pos_);
    text_pos_ = text_size_;
    return text;
  }

  std::size_t read(char* out, std::size_t n) override {
    if (!error_.empty()) throw failure();
    for (;;) {
      if (text_pos_ < text_size_) {
        const std::size_t k = std::min(n, text_size_ - text_pos_);
        std::memcpy(out, text_.get() + text_pos_, k);
        text_pos_ += k;
        return k;
      }
      if (streaming_) {
        if (const std::size_t k = inflate_some(out, n)) return k;
        continue;  // the member ended: the next one, if any
      }
      if (done_) return 0;
      start_member();
    }
  }

 private:
  // At a member boundary: decodes the next member whole, or starts streaming it; marks the
  // end of the data when there is no member left.
  void start_member() {
    // Topped up once half of it is used: moving the rest to the front at every member would
    // cost more than decoding small members.
    if (!in_eof_ && end_ - pos_ < buf_.size() / 2) fill();
    if (pos_ == end_) {
      if (!any_member_) fail("unexpected end of gzip stream");
      done_ = true;
      return;
    }
    any_member_ = true;
    if (!text_) text_.reset(new char[kWholeText]);
    text_pos_ = 0;
    text_size_ = 0;
    auto rc = decode_whole();
    if (rc == LIBDEFLATE_BAD_DATA && !in_eof_ && pos_ > 0) {  // it may run past the bytes at hand
      fill();
      rc = decode_whole();
    }
    if (rc == LIBDEFLATE_SUCCESS) return;
    // A short run of bytes that is no member at all would otherwise wait for a header's worth.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buf_[pos_ + i]); };
    if (end_ - pos_ >= 2 && (byte(0) != 0x1f || byte(1) != 0x8b))
      fail("gzip decompression failed: incorrect header check");
    isal_inflate_init(zs_.get());
    zs_->crc_flag = ISAL_GZIP;  // header parsed, CRC-32 and length checked
    streaming_ = true;
    drop_pages(text_.get(), kWholeText);  // the attempt filled it: not resident through a long stream
  }

  libdeflate_result decode_whole() {
    std::size_t used_in = 0, used_out = 0;
    const auto rc = libdeflate_gzip_decompress_ex(whole_, buf_.data() + pos_, end_ - pos_, text_.get(), kWholeText,
                                                  &used_in, &used_out);
    if (rc == LIBDEFLATE_SUCCESS) {
      pos_ += used_in;
      text_size_ = used_out;
    }
    return rc;
  }

  // Streams the current member into out; 0 when it ended before anything was decoded.
  std::size_t inflate_some(char* out, std::size_t n) {
    const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(n, 1u << 30));
    inflate_state& zs = *zs_;
    zs.next_out = reinterpret_cast<std::uint8_t*>(out);
    zs.avail_out = want;
    try {
      while (zs.avail_out == want) {
        if (pos_ == end_) {
          fill();
          if (pos_ == end_) fail("unexpected end of gzip stream");  // truncated inside the member
        }
        zs.next_in = reinterpret_cast<std::uint8_t*>(buf_.data() + pos_);
        zs.avail_in = static_cast<std::uint32_t>(std::min<std::size_t>(end_ - pos_, 1u << 30));
        const std::size_t from = pos_;
        const int rc = isal_inflate(&zs);
        pos_ = static_cast<std::size_t>(reinterpret_cast<char*>(zs.next_in) - buf_.data());
        keep_tail(from, pos_);
        if (rc < 0 || rc == ISAL_NAME_OVERFLOW || rc == ISAL_COMMENT_OVERFLOW || rc == ISAL_NEED_DICT)
          fail(std::string("gzip decompression failed: ") +
               (rc == ISAL_INCORRECT_CHECKSUM ? checksum_error_text() : inflate_error_text(rc)));
        if (zs.block_state == ISAL_BLOCK_FINISH) {
          streaming_ = false;
          break;
        }
      }
    } catch (const TextReadError&) {
      // Hand out what was decoded before the damage; the error comes with the next read, so
      // that it is reported at the line it really breaks.
      if (zs.avail_out < want) return want - zs.avail_out;
      throw;
    }
    return want - zs.avail_out;
  }

  // In the words zlib uses for the same faults.
  static const char* inflate_error_text(int rc) noexcept {
    switch (rc) {
      case ISAL_INVALID_WRAPPER: return "incorrect header check";
      case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
      case ISAL_INVALID_BLOCK: return "invalid block type";
      case ISAL_INVALID_SYMBOL: return "invalid code";
      case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
      default: return "invalid data";
    }
  }

  // The last 8 bytes inflate has taken, [from, to) being the latest: the trailer once checked.
  void keep_tail(std::size_t from, std::size_t to) noexcept {
    const std::size_t k = std::min<std::size_t>(to - from, tail_.size());
    std::memmove(tail_.data(), tail_.data() + k, tail_.size() - k);
    std::memcpy(tail_.data() + tail_.size() - k, buf_.data() + to - k, k);
  }

  // ISA-L gives one code for a wrong CRC-32 and a wrong length; zlib's words tell them apart.
  // The trailer holds the member's CRC-32 then its length modulo 2^32, little-endian.
  const char* checksum_error_text() const noexcept {
    const auto le32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(tail_[at + i]) << (8 * i);
      return v;
    };
    if (le32(0) == zs_->crc && le32(4) != zs_->total_out) return "incorrect length check";
    return "incorrect data check";
  }

  // Moves the unread bytes to the front and reads until the buffer is full or the input ends.
  void fill() {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    while (!in_eof_ && end_ < buf_.size()) {
      std::size_t got;
      try {
        got = in_->read(buf_.data() + end_, buf_.size() - end_);
      } catch (const TextReadError& e) {
        fail(e.message(), e.system_failure());
      }
      if (got == 0) in_eof_ = true;
      end_ += got;
    }
  }

  // The stream's failure; a failed read of the compressed bytes stays the system's.
  [[noreturn]] void fail(std::string message, bool system = false) {
    error_ = std::move(message);
    error_system_ = system;
    throw failure();
  }
  TextReadError failure() const { return error_system_ ? TextReadError::from_system(error_) : TextReadError(error_); }

  std::unique_ptr<ByteSource> in_;
  std::vector<char> buf_;  // compressed bytes [pos_, end_) not yet decoded
  std::size_t pos_ = 0, end_ = 0;
  bool in_eof_ = false;
  std::unique_ptr<inflate_state> zs_;  // large: on the heap
  std::array<unsigned char, 8> tail_{};
  libdeflate_decompressor* whole_ = nullptr;
  std::unique_ptr<char[]> text_;  // a member decoded whole: [text_pos_, text_size_) not yet handed out
  std::size_t text_pos_ = 0, text_size_ = 0;
  bool streaming_ = false;  // inside a member decoded as a stream
  bool any_member_ = false;
  bool done_ = false;
  std::string error_;  // a failed stream stays failed
  bool error_system_ = false;
};

}  // namespace

std::unique_ptr<ByteSource> gzip_bytes(std::unique_ptr<ByteSource> compressed) {
  return std::make_unique<GzipBytes>(std::move(compressed));
}

}  // namespace veskar::gfcore
