// Gzip members compressed whole, in one call (libdeflate). Writers cut their text into
// independently compressed members so that members can be made on several threads and
// written in order; every gzip reader reads consecutive members as one text.
#pragma once

#include <string>
#include <string_view>

struct libdeflate_compressor;

namespace veskar {

class GzipMemberEncoder {
 public:
  // Throws std::bad_alloc when the compressor cannot be allocated.
  explicit GzipMemberEncoder(int level = 6);
  ~GzipMemberEncoder();
  GzipMemberEncoder(const GzipMemberEncoder&) = delete;
  GzipMemberEncoder& operator=(const GzipMemberEncoder&) = delete;

  // Appends one member holding text (no file name, modification time 0) to out.
  void append_member(std::string_view text, std::string& out);

 private:
  libdeflate_compressor* c_;
};

}  // namespace veskar
