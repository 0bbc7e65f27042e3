// Site records of a numeric matrix, one per row, from the first source the dataset has: a
// site table (.site / .sites files), a .bim beside the matrix, the cached site table an
// earlier open wrote, or placeholders (chrom "N", pos i + 1, alleles "N"). Whatever was read
// from a site table, a .bim or placeholders is written to the cached site table (BIM format,
// marker name "{chrom}_{pos}") for the next open.
//
// Site table: lines of at least four fields: chromosome, position, reference and alternative
// allele, or the columns that a header line names (chr/chrom/#chrom/chromosome,
// bp/ps/pos/position, a0/ref/ref_allele, a1/alt/alt_allele; ASCII case-insensitive). The
// first line holding a TAB fixes TAB as the delimiter, else the first holding a comma fixes
// the comma; until then lines are split on white space, ',' and ';'.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/gfcore/site_info.hpp"
#include "io/gfcore/txt_paths.hpp"

namespace veskar::gfcore {

// Throws RuntimeError: the system's text when the file cannot be opened, "{path}:{line}: {error}"
// for a line that cannot be read, "Malformed site line at {path}:{line}: {line}",
// "invalid position at {path}:{line} -> {field}".
std::vector<SiteInfo> read_site_table(const std::string& path);

// Writes the cached site table, replacing any earlier one whole (unique temporary name, then
// rename). Throws OSError (OutputCreateError when it cannot be created at all).
void write_cached_bim(const std::string& path, const std::vector<SiteInfo>& sites);

// rows records for the dataset. skip_cached: the cached site table is stale and must not be
// read. A cached site table that cannot be created (a read-only directory, a place taken by
// something other than a regular file) is skipped: the records are still returned. Throws
// RuntimeError with the sources' messages, "no site rows found in {}",
// "site row count mismatch: {} has {} rows, expected {}", "bim row count mismatch: ...",
// "cached bim row count mismatch: ...", or the system's text when the cache cannot be written.
std::vector<SiteInfo> load_txt_sites(const TxtPaths& paths, std::uint64_t rows, bool skip_cached);

// Whether a failure to create a cache file means "no place for it here" (read-only directory
// or file system, a place taken by something that is not a regular file) rather than a fault.
bool cache_place_unwritable(int err) noexcept;

}  // namespace veskar::gfcore
