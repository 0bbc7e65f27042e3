/*
 * The encoder owns a libdeflate compressor for its whole lifetime. Each member is compressed
 * straight into the tail of the output string, which is first grown by the compression bound.
 */
#include "common/gzip_member.hpp"

#include <libdeflate.h>
#include <new>

#include "common/error.hpp"

namespace veskar {

GzipMemberEncoder::GzipMemberEncoder(int level) : c_(libdeflate_alloc_compressor(level)) {
  if (!c_) throw std::bad_alloc();
}

GzipMemberEncoder::~GzipMemberEncoder() { libdeflate_free_compressor(c_); }

void GzipMemberEncoder::append_member(std::string_view text, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + libdeflate_gzip_compress_bound(c_, text.size()));
  const std::size_t n = libdeflate_gzip_compress(c_, text.data(), text.size(), out.data() + at, out.size() - at);
  // The bound always suffices.
  if (n == 0) throw InternalAbort("gzip member larger than its bound");
  // Trims the bound's slack so that the next member starts right after this one.
  out.resize(at + n);
}

}  // namespace veskar
