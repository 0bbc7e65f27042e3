// A column of strings stored end to end in one buffer: a million short fields (the IDs of a
// .bim) cost one growing buffer and their ends, not a million string objects.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veskar {

class TextColumn {
 public:
  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  // Item i, valid until the next push_back.
  std::string_view operator[](std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  void push_back(std::string_view s) {
    text_.append(s);
    ends_.push_back(text_.size());
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

}  // namespace veskar
