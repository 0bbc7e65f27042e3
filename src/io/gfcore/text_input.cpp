#include "io/gfcore/text_input.hpp"

#include "io/gfcore/byte_source.hpp"
#include "io/gfcore/gzip_input.hpp"

namespace veskar::gfcore {

std::string_view file_extension(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view{} : name.substr(dot + 1);
}

std::unique_ptr<LineReader> open_text_input(const std::string& path) {
  auto bytes = open_plain_bytes(path);
  if (has_gz_extension(path)) bytes = gzip_bytes(std::move(bytes));
  return std::make_unique<LineReader>(std::move(bytes));
}

}  // namespace veskar::gfcore
