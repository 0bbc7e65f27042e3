// Text files by name: the extension of a path, and a text file opened for line reading (gzip
// when its name ends in ".gz").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "io/gfcore/line_reader.hpp"

namespace veskar::gfcore {

// The file name's extension: the text after its last '.', empty when there is none (a name that
// only starts with the dot, as ".gz", has none).
std::string_view file_extension(std::string_view path) noexcept;
// True when the file name's extension is exactly "gz".
inline bool has_gz_extension(std::string_view path) noexcept { return file_extension(path) == "gz"; }

// Opens a text file for line reading, as gzip when has_gz_extension. Nothing is read yet. Throws TextReadError with the
// system's text when the file cannot be opened.
std::unique_ptr<LineReader> open_text_input(const std::string& path);

}  // namespace veskar::gfcore
