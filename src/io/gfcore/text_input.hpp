// Text files: the extension of a path, and a text file opened for reading, decoded as gzip when
// its first bytes are gzip's magic (1f 8b) whatever its name says.
#pragma once

#include <functional>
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

// The bytes of a text file, decoded when it is gzip data (judged by its first two bytes, not its
// name). Throws TextReadError with the system's text when the file cannot be opened or read.
// `interrupted` runs when a signal interrupts the open or a read (open_plain_bytes).
std::unique_ptr<ByteSource> open_text_bytes(const std::string& path, std::function<void()> interrupted = {});

// Opens a text file for line reading through open_text_bytes. Throws TextReadError with the
// system's text when the file cannot be opened or its first bytes read.
std::unique_ptr<LineReader> open_text_input(const std::string& path);

}  // namespace veskar::gfcore
