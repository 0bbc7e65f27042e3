// An output file of the bulk-segregant run, written under a temporary name beside its final
// path and renamed into place by commit(); dropped without commit, it removes its temporary
// file, so a failed run leaves nothing that reads as complete.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veskar::bsa {

class BsaOutput {
 public:
  // Creates the temporary file; RuntimeError "failed to create {path}: {system error}".
  explicit BsaOutput(std::string path);
  ~BsaOutput();
  BsaOutput(const BsaOutput&) = delete;
  BsaOutput& operator=(const BsaOutput&) = delete;

  // RuntimeError "{what}{system error}" on failure.
  void write(std::string_view text, const char* what);
  void flush(const char* what);
  // Closes the file and renames it to its final path.
  void commit();

 private:
  void write_out(const char* p, std::size_t n, const char* what);
  std::string path_, temp_;
  int fd_ = -1;
  std::vector<char> buf_;
  std::size_t used_ = 0;
};

}  // namespace veskar::bsa
