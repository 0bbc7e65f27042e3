// Outputs of the stream writers. Every failure to create, write, flush or close throws
// OSError with the system's error text; close never hides one (the descriptor is released
// whatever happens). Destruction without close writes out what it can, ignoring failures.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veskar::io {

// A created (truncated) file behind an 8192-byte buffer.
class BufferedFile {
 public:
  explicit BufferedFile(const std::string& path);
  ~BufferedFile();
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  void write(std::string_view bytes);
  void flush();  // the buffer out to the file
  void close();  // flush, then release the file

 private:
  void write_fd(const char* p, std::size_t n);
  int fd_ = -1;
  std::vector<char> buf_;
  std::size_t used_ = 0;
};

// Text output of the VCF and HapMap writers: plain, or gzip (deflate level 6, no name,
// modification time 0) when the path ends with ".gz"; then closed.
class TextOutput {
 public:
  explicit TextOutput(const std::string& path);
  ~TextOutput();
  TextOutput(const TextOutput&) = delete;
  TextOutput& operator=(const TextOutput&) = delete;

  bool closed() const noexcept { return closed_; }
  void write(std::string_view text);
  // Everything written so far becomes decodable; a gzip stream is not ended.
  void flush();
  // Enters the closed state at once, then ends the gzip stream and closes the file.
  void close();

 private:
  struct Deflater;
  void deflate_buffer(int mode);
  BufferedFile file_;
  std::unique_ptr<Deflater> gz_;
  std::vector<char> text_;  // 8192 bytes in front of the encoder
  std::size_t used_ = 0;
  bool closed_ = false;
};

}  // namespace veskar::io
