// Read-only files and memory maps owned by RAII handles. Failures throw
// BoundaryError(RuntimeError) carrying the system's error text (callers that need another
// wording catch and rewrap).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace veskar::gfcore {

class InputFile {
 public:
  InputFile() = default;
  // Opens path for reading; throws with os_error_text on failure.
  explicit InputFile(const std::string& path);
  // Takes ownership of an open descriptor.
  static InputFile adopt(int fd) noexcept;
  ~InputFile();
  InputFile(InputFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InputFile& operator=(InputFile&& o) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool is_open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  // File length in bytes; throws on failure.
  std::uint64_t length() const;
  // The file's length and modification time: a write or truncation by another program moves
  // the time (one that was read gets a finer, later one at the next change). Throws on failure.
  struct Stamp {
    std::uint64_t length = 0;
    std::int64_t modified_s = 0, modified_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp() const;
  // Reads exactly n bytes; a short file throws "failed to fill whole buffer".
  void read_exact(void* buf, std::size_t n);
  // Reads up to n bytes at offset without moving the file position: fewer only at the end
  // of the file. Safe from several threads at once.
  std::size_t read_at(void* buf, std::size_t n, std::uint64_t offset) const;
  void close() noexcept;

 private:
  int fd_ = -1;
};

// A read-only shared memory map of len bytes at a page-aligned offset.
class ReadOnlyMap {
 public:
  ReadOnlyMap() = default;
  // Throws with os_error_text on failure. len must be > 0.
  ReadOnlyMap(int fd, std::uint64_t offset, std::size_t len);
  ~ReadOnlyMap();
  ReadOnlyMap(ReadOnlyMap&& o) noexcept : data_(o.data_), len_(o.len_) {
    o.data_ = nullptr;
    o.len_ = 0;
  }
  ReadOnlyMap& operator=(ReadOnlyMap&& o) noexcept;
  ReadOnlyMap(const ReadOnlyMap&) = delete;
  ReadOnlyMap& operator=(const ReadOnlyMap&) = delete;

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return len_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
};

// A file a reader holds lost rows it had when opened (another program rewrote it in place):
// RuntimeError "{format} data truncated: {path} no longer holds row {row} (the file shrank
// while open)", path as shown to the user.
[[noreturn]] void file_shrank(const char* format, const std::string& path, std::uint64_t row);

// A file that another program wrote to while rows were read from it: RuntimeError "{format}
// data changed while open: {path} was written to while row {row} was read".
[[noreturn]] void file_changed(const char* format, const std::string& path, std::uint64_t row);

// The system's page size, or 4096 when it reports none.
std::uint64_t page_size() noexcept;

}  // namespace veskar::gfcore
