// Gzip input for the text readers: one or more gzip members one after another (as
// block-compressed VCF files are), each member's CRC-32 and length checked. A damaged or
// truncated stream throws TextReadError; it never reads as the end of the data.
#pragma once

#include <memory>

#include "io/gfcore/byte_source.hpp"

namespace veskar::gfcore {

// Decodes `compressed` (read through a 32768-byte buffer).
std::unique_ptr<ByteSource> gzip_bytes(std::unique_ptr<ByteSource> compressed);

}  // namespace veskar::gfcore
