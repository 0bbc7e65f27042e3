// The numeric-matrix source: a genotype dataset stored as a matrix of dosages, one row per
// marker and one float32 column per sample, either as an NPY file or as delimited text that
// is converted once into an NPY cache beside it and reused while the cache is fresh. Sample
// IDs come from the .id side file, sites from txt_sites.hpp.
//
// The NPY file is read through its descriptor (pread), not a memory map: a file that shrinks
// under a live reader then gives an error instead of a fatal signal. Values come back exactly
// as stored; a negative value marks a missing call, and nothing here interprets them.
//
// The cache and the cached site table are written under unique temporary names and renamed
// into place only when complete (two opens at once both succeed and leave a whole cache); a
// conversion that fails leaves the earlier files as they were. A stale cache (older than the
// text, .id, site table or .bim, or converted from a text of another size or modification
// time, recorded with the cache as an extended attribute; without that record, older than the
// text's last status change) is announced on standard error and replaced. When the matrix's
// directory cannot hold a cache, the text is converted into a private temporary file instead.
// Only the module's own cache (~name.npy) is ever replaced: an NPY file the caller names
// beside a text matrix is read while it is as new as the text and its side files (and the
// text unchanged since, by the same rule), and otherwise left alone for the module's cache.
//
// Every failure throws BoundaryError(RuntimeError) with the message (an embedded NUL byte in
// a path: ValueError); an NPY file that cannot be opened or whose header is refused is named
// before the reason: "{npy path}: NPY data truncated".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/gfcore/genotype_row.hpp"
#include "io/gfcore/mapped_file.hpp"
#include "io/gfcore/site_info.hpp"
#include "io/gfcore/txt_paths.hpp"

namespace veskar::gfcore {

struct TxtSource {
  std::string prefix;    // the dataset's base path
  std::string npy_path;  // the NPY file read (shown as text)
  std::vector<std::string> sample_ids;
  std::vector<SiteInfo> sites;  // one per row
  InputFile file;               // the open NPY file
  std::uint64_t data_offset = 0;
  std::uint64_t n_samples = 0, n_rows = 0;
  std::uint64_t row_bytes = 0;  // 4 x n_samples
  std::uint64_t cursor = 0;     // next row for sequential callers, who advance it themselves
};

// Opens the dataset named by path (see resolve_txt_paths) with the text matrix's delimiter
// option (see MatrixDelimiter::parse; checked even when no text is read).
TxtSource open_txt(const std::string& path, const std::optional<std::string>& delimiter);

// Row i (n_samples values) with a copy of its site; nothing when i >= n_rows. Throws when the
// file no longer holds the row. Safe from several threads at once.
std::optional<GenotypeRow> read_txt_row(const TxtSource& source, std::uint64_t i);
// Rows first .. first + count - 1 (all below n_rows), row after row into out
// (count x n_samples values).
void read_txt_rows(const TxtSource& source, std::uint64_t first, std::uint64_t count, float* out);

// The sample IDs of an .id file: one per non-blank line, in order, unique. Throws
// "{path}: {error}" when it cannot be opened, "{path}:{line}: {error}", "{path}:{line}: expected 1 sample ID per line",
// "duplicate sample ID in {path}: {id}", "no sample IDs found in {path}".
std::vector<std::string> read_sample_id_file(const std::string& path);

}  // namespace veskar::gfcore
