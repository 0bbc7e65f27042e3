// PLINK 1 file sets: prefix.fam (samples), prefix.bim (markers), prefix.bed (2-bit calls,
// marker-major). The .bed is never read into memory as a whole: random access reads a
// read-only memory map of the whole file, sequential reads go through a bounded buffer.
//
// A .bed that shrinks while open (plink --make-bed --out rewrites the file a reader holds) must
// not reach a mapped page past its new end, which would kill the process: sequential reads
// use pread and see the short read, and a caller of row_bytes checks check_bed_rows first.
//
// Every failure throws BoundaryError(RuntimeError) with the message; the calling entry
// point re-kinds it when it needs another exception. "The end" is a null pointer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/text_column.hpp"
#include "io/gfcore/mapped_file.hpp"
#include "io/gfcore/site_info.hpp"
#include "io/gfcore/snp_qc.hpp"

namespace veskar::gfcore {

// The .fam individual IDs (second field), in file order.
std::vector<std::string> read_fam_sample_ids(const std::string& prefix);
// The .bim records at the full path: chrom field 1, pos field 4, ref field 5, alt field 6.
std::vector<SiteInfo> read_bim_sites(const std::string& path);
// One .bim line into site (fields: a reused buffer); "Malformed BIM line at {path}:{line_no}: {line}"
// when it has fewer than 6 fields.
void parse_bim_line(const std::string& line, const std::string& path, std::uint64_t line_no,
                    std::vector<std::string_view>& fields, SiteInfo& site);
// The fields of one .bim line into fields (views into line) and its position (field 4), with
// the refusals of parse_bim_line.
std::int32_t split_bim_line(std::string_view line, const std::string& path, std::uint64_t line_no,
                            std::vector<std::string_view>& fields);

// The six fields of every .fam line at the full path, column by column (FID, IID, father,
// mother, sex, phenotype) in file order; fields past the sixth are ignored. A line with fewer
// than six fields, a blank one included, is a ValueError "{path}:{line}: {n} fields, expected
// 6"; a read failure RuntimeError "{path}:{line}: {error}"; a missing file carries its path.
std::array<TextColumn, 6> read_fam_columns(const std::string& path);

// The .bim records at the full path, column by column, by the line rules of read_bim_sites.
struct BimColumns {
  TextColumn chrom;               // field 1
  TextColumn id;                  // field 2
  std::vector<std::int64_t> pos;  // field 4
  TextColumn allele1;             // field 5
  TextColumn allele2;             // field 6
};
BimColumns read_bim_columns(const std::string& path);

// The refusal of a .bed whose length is not 3 + n_snps x bytes_per_snp ("BED size mismatch:
// ..."), or an empty text when the length fits.
std::string bed_size_mismatch(std::uint64_t file_len, std::uint64_t n_snps, std::uint64_t n_samples);
// What open_bed and open_bed_windowed throw for that refusal (a RuntimeError with its text), so
// that a caller can name the file without reading the message.
class BedSizeError : public BoundaryError {
 public:
  explicit BedSizeError(std::string message) : BoundaryError(ErrorKind::RuntimeError, std::move(message)) {}
};
// RuntimeError "Only SNP-major BED supported" unless the first three bytes of a .bed are its magic.
void check_bed_magic(const std::uint8_t* header);

struct BedSource {
  bool windowed = false;
  std::uint64_t window_snps = 0;  // markers a window may hold (windowed only)
  std::string prefix;
  std::vector<std::string> sample_ids;
  std::vector<SiteInfo> sites;
  ReadOnlyMap map;
  std::uint64_t map_offset = 0;
  std::uint64_t window_first = 0, window_count = 0;
  std::uint64_t file_len = 0;
  std::uint64_t n_samples = 0, n_snps = 0, bytes_per_snp = 0;
  std::uint64_t cursor = 0;
  InputFile bed_file;                // the open .bed: sequential reads and length checks
  std::string bed_path;              // as shown in messages
  SnpQcParams qc;                    // stored for the caller; the source never applies it
  std::vector<std::uint8_t> buffer;  // sequential reads: rows [buffer_first, +buffer_rows)
  std::uint64_t buffer_first = 0, buffer_rows = 0;

  // The bytes of marker i when they lie inside the current map, else nullptr.
  const std::uint8_t* row_bytes(std::uint64_t i) const noexcept;
};

// qc is stored in the source for its caller.
BedSource open_bed(const std::string& prefix, const SnpQcParams& qc);
BedSource open_bed_windowed(const std::string& prefix, std::uint64_t mmap_window_mb, const SnpQcParams& qc);

struct BedWindow {
  ReadOnlyMap map;
  std::uint64_t map_offset = 0;
  std::uint64_t window_count = 0;
};
BedWindow map_bed_window(const InputFile& bed_file, std::uint64_t file_len, std::uint64_t start,
                         std::uint64_t window_snps, std::uint64_t bytes_per_snp);
// Moves the window to begin at marker snp; on failure the old window stays.
void remap_bed_window(BedSource& source, std::uint64_t snp);
// The bytes of markers [first, first + count) read through the descriptor into out (count x
// bytes_per_snp); a .bed that shrank, or that another program wrote to meanwhile, is a
// RuntimeError (file_shrank, file_changed). Safe from several threads.
void read_bed_rows(const BedSource& source, std::uint64_t first, std::uint64_t count, std::uint8_t* out);
// Markers [0, end) must still be in the .bed before their mapped bytes are read: RuntimeError
// "BED data truncated: ..." (file_shrank) otherwise. One fstat.
void check_bed_rows(const BedSource& source, std::uint64_t end);

// A .bed at `path` read by rows alone, its shape given by the caller: the file open, its length
// and magic checked (every refusal a RuntimeError naming the file: "BED too small", "Only
// SNP-major BED supported", the "BED size mismatch" text), no .bim or .fam read and nothing
// mapped. A missing file carries its path. For read_bed_rows and read_bed_row_list.
BedSource open_bed_rows(const std::string& path, std::uint64_t n_samples, std::uint64_t n_markers);
// The bytes of the markers at indices[0..count) (any order, repeats allowed, each below n_snps)
// into out, count x bytes_per_snp, read through the descriptor as read_bed_rows reads them:
// runs of consecutive markers in one read each; the same refusals. Safe from several threads.
void read_bed_row_list(const BedSource& source, const std::uint64_t* indices, std::size_t count, std::uint8_t* out);

// Sequential read: moves the cursor past the next marker (also when it turns out unreadable)
// and returns its bytes, or nullptr at the end. `index` receives the marker's index. The bytes
// stay valid until the next sequential read; a .bed that shrank is a RuntimeError.
const std::uint8_t* next_bed_row_bytes(BedSource& source, std::uint64_t& index);

}  // namespace veskar::gfcore
