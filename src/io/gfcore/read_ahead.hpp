// A byte source read on a second thread, a bounded ring of buffers ahead of its reader: the
// decoding of a compressed file (or the copying of a plain one) runs while the reader parses.
//
// The bytes come out in order and unchanged. A failure of the source (an operating-system
// error, damaged or truncated compressed data) reaches the reader after every byte the source
// gave before it, and stays: every later call throws it again. It never reads as the end.
#pragma once

#include <cstddef>
#include <memory>

#include "io/gfcore/byte_source.hpp"

namespace veskar::gfcore {

// Wraps source. `buffers` (at least 2) of `buffer_size` bytes are the most held at once. When
// no thread can be had, or the calling thread's scope is 1 (set_thread_scope), source is
// returned as it is (read on the calling thread).
std::unique_ptr<ByteSource> read_ahead_bytes(std::unique_ptr<ByteSource> source, std::size_t buffers = 4,
                                             std::size_t buffer_size = std::size_t{1} << 18);

}  // namespace veskar::gfcore
