// Text output of the VCF and HapMap writers (and the bytes of write_output): plain, or gzip
// (deflate level 6, no name, modification time 0) when the path ends with ".gz" or the owner
// asks for it, written through an OutputFile that appears under its name at the first flush or
// at close.
//
// Every failure to create, write, flush or close throws OSError with the system's error text.
// A failure removes the output at once, so that no partial file stays behind to read as
// complete, and every later write, flush or close repeats its error. An output dropped before
// any flush or close is removed: finishing it is its owner's decision. discard() is the owner
// deciding against it: the output is removed, flushed or not, and the output is closed; after
// close() it leaves the finished file alone.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/output_file.hpp"

namespace veskar::gfreader {

class TextOutput {
 public:
  explicit TextOutput(const std::string& path);
  TextOutput(const std::string& path, bool gzip);
  ~TextOutput();
  TextOutput(const TextOutput&) = delete;
  TextOutput& operator=(const TextOutput&) = delete;

  bool closed() const noexcept { return closed_; }
  void write(std::string_view text);
  // Everything written so far becomes decodable under the output's name; a gzip stream is
  // not ended.
  void flush();
  // Enters the closed state at once, then ends the gzip stream, closes the file and
  // publishes it.
  void close();
  // Enters the closed state and removes the file, under its temporary name or under its own
  // name when a flush published it (an earlier file there was replaced by that flush). Once
  // closed it does nothing: a closed output is finished.
  void discard() noexcept;

 private:
  struct Deflater;
  void deflate_buffer(int mode);
  template <class Step>
  void guarded(Step&& step) {
    guard_.run({&file_}, step);
  }
  OutputFile file_;
  std::unique_ptr<Deflater> gz_;
  std::vector<char> text_;  // 8192 bytes in front of the encoder
  std::size_t used_ = 0;
  bool closed_ = false;
  WriteGuard guard_;
};

}  // namespace veskar::gfreader
