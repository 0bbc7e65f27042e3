/*
 * Writes text to a file, either directly or through a gzip encoder chosen by a ".gz" path ending.
 * With gzip, write() collects text in a buffer that deflate_buffer compresses into file_ each time
 * it fills. flush() emits a sync point and publishes the file; close() finishes the stream and
 * commits it; discard() drops both. Each step runs under guarded.
 */
#include "io/gfreader/text_output.hpp"

#include <cstring>
#include <zlib.h>

#include "common/error.hpp"

namespace veskar::gfreader {

namespace {
constexpr std::size_t kBufferBytes = 8192;

}  // namespace

struct TextOutput::Deflater {
  z_stream zs{};
  std::vector<char> out = std::vector<char>(32768);
  Deflater() {
    // Window bits 15 + 16 ask zlib for a gzip header and trailer instead of a zlib wrapper.
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  }
  ~Deflater() { deflateEnd(&zs); }
};

TextOutput::TextOutput(const std::string& path) : TextOutput(path, path.ends_with(".gz")) {}

TextOutput::TextOutput(const std::string& path, bool gzip) : file_(path, kBufferBytes), text_(kBufferBytes) {
  if (gzip) gz_ = std::make_unique<Deflater>();
}

TextOutput::~TextOutput() = default;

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
    // Without Z_FINISH the loop stops once all input is taken and deflate left output space
    // unused; Z_FINISH loops until the stream end is written.
    if (mode == Z_FINISH ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) break;
  }
}

void TextOutput::write(std::string_view text) {
  guarded([&] {
    if (!gz_) {
      file_.write(text);
      return;
    }
    while (!text.empty()) {
      // A full buffer is compressed before more is copied. For example, with used_ at 8000, a
      // 500-byte text copies 192 bytes, deflates, then copies 308.
      if (used_ == text_.size()) deflate_buffer(Z_NO_FLUSH);
      const std::size_t n = std::min(text.size(), text_.size() - used_);
      std::memcpy(text_.data() + used_, text.data(), n);
      used_ += n;
      text.remove_prefix(n);
    }
  });
}

void TextOutput::flush() {
  guarded([&] {
    if (gz_) deflate_buffer(Z_SYNC_FLUSH);
    file_.publish();
  });
}

void TextOutput::close() {
  if (closed_) return;
  // Set first so a repeated close, even after a failed one, returns at once.
  closed_ = true;
  guarded([&] {
    if (gz_) deflate_buffer(Z_FINISH);
    commit_files({&file_});
  });
}

void TextOutput::discard() noexcept {
  // After close() the output is finished (or already removed by its failure): nothing to undo.
  if (closed_) return;
  closed_ = true;
  // Buffered uncompressed text is dropped along with the file.
  used_ = 0;
  file_.discard();
}

}  // namespace veskar::gfreader
