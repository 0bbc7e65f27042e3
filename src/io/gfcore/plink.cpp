/*
 * Reads PLINK 1 file sets: .fam and .bim as text, and the .bed either through read-only maps or
 * through descriptor reads. The open functions fill a BedSource with the text data, the .bed
 * length, its magic and size checks, and a map of the whole file or of a window of markers that
 * remap_bed_window moves. row_bytes reads from that map, read_bed_rows and read_bed_row_list read
 * through the descriptor, and next_bed_row_bytes walks the markers by cursor through a refillable
 * buffer. Descriptor reads compare the file's stamp before and after, so a file that shrank or was
 * rewritten during the read is refused rather than decoded.
 */
#include "io/gfcore/plink.hpp"

#include <algorithm>
#include <limits>

#include "common/bed_codes.hpp"
#include "common/error.hpp"
#include "common/field_split.hpp"
#include "common/os_error.hpp"
#include "common/saturating.hpp"
#include "io/gfcore/line_reader.hpp"
#include "io/gfcore/text_input.hpp"

namespace veskar::gfcore {

namespace {

// A .bed whose length disagrees with its .bim and .fam would decode shifted rows or lose
// markers silently: refuse it.
void check_bed_size(const BedSource& s) {
  // An empty mismatch text means the length fits; anything else becomes a BedSizeError carrying
  // that text.
  if (auto m = bed_size_mismatch(s.file_len, s.n_snps, s.n_samples); !m.empty()) throw BedSizeError(std::move(m));
}

// Sequential reads fill the buffer with this many bytes of rows (at least one row), at most a
// window's worth.
constexpr std::uint64_t kSequentialReadBytes = std::uint64_t{1} << 20;

// Fills only the text-derived fields; the .bed itself is neither opened nor checked here.
void read_text_header(BedSource& s, const std::string& prefix, const SnpQcParams& qc) {
  s.prefix = prefix;
  s.bed_path = path_text(prefix + ".bed");
  s.qc = qc;
  s.sample_ids = read_fam_sample_ids(prefix);
  s.sites = read_bim_sites(prefix + ".bim");
  s.n_samples = s.sample_ids.size();
  s.n_snps = s.sites.size();
  s.bytes_per_snp = bed_bytes_per_snp(s.n_samples);
}

}  // namespace

// Each line needs at least two whitespace-separated fields; the second is the ID, kept in file
// order.
std::vector<std::string> read_fam_sample_ids(const std::string& prefix) {
  const std::string path = prefix + ".fam";
  auto reader = open_text_input(path);
  std::vector<std::string> ids;
  std::string line;
  std::vector<std::string_view> fields;
  while (read_line_or_fail(*reader, path, line)) {
    split_whitespace_fields(line, fields);
    if (fields.size() < 2) runtime_error("Malformed FAM line: " + line);
    ids.emplace_back(fields[1]);
  }
  return ids;
}

std::string bed_size_mismatch(std::uint64_t file_len, std::uint64_t n_snps, std::uint64_t n_samples) {
  const std::uint64_t bytes_per_snp = bed_bytes_per_snp(n_samples);
  // The product saturates, so a huge marker count compares as the largest length rather than
  // wrapping to a small value that a real file length could match. For example, 10 markers of 25
  // bytes each expect 253 bytes.
  const std::uint64_t payload = saturating_mul(n_snps, bytes_per_snp);
  const std::uint64_t expected =
      payload > std::numeric_limits<std::uint64_t>::max() - 3 ? std::numeric_limits<std::uint64_t>::max() : payload + 3;
  if (file_len == expected) return {};
  return "BED size mismatch: expected " + std::to_string(expected) + " bytes (3 + " + std::to_string(n_snps) +
         " SNPs x " + std::to_string(bytes_per_snp) + " bytes for " + std::to_string(n_samples) + " samples), found " +
         std::to_string(file_len) + " bytes";
}

// header must point at three readable bytes; only those three are compared.
void check_bed_magic(const std::uint8_t* header) {
  if (header[0] != kBedMagic[0] || header[1] != kBedMagic[1] || header[2] != kBedMagic[2])
    runtime_error("Only SNP-major BED supported");
}

std::int32_t split_bim_line(std::string_view line, const std::string& path, std::uint64_t line_no,
                            std::vector<std::string_view>& fields) {
  // The fields are views into line, valid only while line is unchanged.
  split_whitespace_fields(line, fields);
  if (fields.size() < 6)
    runtime_error("Malformed BIM line at " + path_text(path) + ":" + std::to_string(line_no) + ": " +
                  std::string(line));
  // A position that is no integer (a shifted column, "1.5e6") would read as 0: refused.
  std::int32_t pos = 0;
  // Field 4 must parse as a 32-bit decimal integer; other fields are taken as text, unchecked.
  if (!parse_i32_decimal(fields[3], pos))
    runtime_error("Malformed BIM line at " + path_text(path) + ":" + std::to_string(line_no) + ": position '" +
                  std::string(fields[3]) + "' is not an integer in [-2147483648, 2147483647]: " + std::string(line));
  return pos;
}

void parse_bim_line(const std::string& line, const std::string& path, std::uint64_t line_no,
                    std::vector<std::string_view>& fields, SiteInfo& site) {
  site.pos = split_bim_line(line, path, line_no, fields);
  site.chrom.assign(fields[0]);
  site.ref_allele.assign(fields[4]);
  site.alt_allele.assign(fields[5]);
}

// The line numbers come from the reader, so errors point at the file line even if blank handling
// differs.
BimColumns read_bim_columns(const std::string& path) {
  auto reader = open_text_input(path);
  BimColumns c;
  std::string_view line;
  std::vector<std::string_view> fields;
  while (read_line_or_fail(*reader, path, line)) {
    const std::int32_t pos = split_bim_line(line, path, reader->line_number(), fields);
    c.chrom.push_back(fields[0]);
    c.id.push_back(fields[1]);
    c.pos.push_back(pos);
    c.allele1.push_back(fields[4]);
    c.allele2.push_back(fields[5]);
  }
  return c;
}

std::array<TextColumn, 6> read_fam_columns(const std::string& path) {
  auto reader = open_text_input(path);
  std::array<TextColumn, 6> columns;
  std::string_view line;
  std::vector<std::string_view> fields;
  while (read_line_or_fail(*reader, path, line)) {
    split_whitespace_fields(line, fields);
    if (fields.size() < 6)
      value_error(path_text(path) + ":" + std::to_string(reader->line_number()) + ": " + std::to_string(fields.size()) +
                  " fields, expected 6");
    // Only the first six fields are kept; any more are dropped.
    for (std::size_t k = 0; k < 6; ++k) columns[k].push_back(fields[k]);
  }
  return columns;
}

std::vector<SiteInfo> read_bim_sites(const std::string& path) {
  auto reader = open_text_input(path);
  std::vector<SiteInfo> sites;
  std::string line;
  std::vector<std::string_view> fields;
  while (read_line_or_fail(*reader, path, line)) {
    SiteInfo s;
    parse_bim_line(line, path, reader->line_number(), fields, s);
    sites.push_back(std::move(s));
  }
  return sites;
}

const std::uint8_t* BedSource::row_bytes(std::uint64_t i) const noexcept {
  // Marker i starts after the 3 magic bytes. For example, with 25 bytes per marker, i = 200 and
  // map_offset 4096: first_byte 5003, rel 907, and at least 25 mapped bytes must follow.
  const std::uint64_t first_byte = 3 + i * bytes_per_snp;
  if (first_byte < map_offset) return nullptr;
  const std::uint64_t rel = first_byte - map_offset;
  // The first test keeps the subtraction from wrapping when rel lies past the map's end.
  if (rel > map.size() || map.size() - rel < bytes_per_snp) return nullptr;
  return map.data() + rel;
}

BedSource open_bed(const std::string& prefix, const SnpQcParams& qc) {
  BedSource s;
  // The text files are read before the .bed is opened, so their errors come first.
  read_text_header(s, prefix, qc);
  InputFile f(prefix + ".bed");
  s.file_len = f.length();
  // Checked before mapping: an empty file cannot be mapped.
  if (s.file_len < 3) runtime_error("BED too small");
  s.map = ReadOnlyMap(f.fd(), 0, static_cast<std::size_t>(s.file_len));
  check_bed_magic(s.map.data());
  check_bed_size(s);
  s.windowed = false;
  s.map_offset = 0;
  s.window_first = 0;
  // The unwindowed map spans every marker, so the window is the whole file.
  s.window_count = s.n_snps;
  s.bed_file = std::move(f);
  return s;
}

BedSource open_bed_windowed(const std::string& prefix, std::uint64_t mmap_window_mb, const SnpQcParams& qc) {
  if (mmap_window_mb == 0) runtime_error("mmap_window_mb must be > 0");
  BedSource s;
  read_text_header(s, prefix, qc);
  InputFile f(prefix + ".bed");
  s.file_len = f.length();
  std::uint8_t magic[3];
  // Only the magic is read through the descriptor; nothing is mapped until the first window.
  f.read_exact(magic, 3);
  check_bed_magic(magic);
  check_bed_size(s);
  // A window is sized in markers; without samples a marker has no bytes to size it by.
  if (s.n_samples == 0) runtime_error("no samples found in PLINK input");
  // The window in markers is the megabyte budget divided by the marker size, at least one. For
  // example, 1 MB at 250 bytes per marker gives 4194 markers.
  s.window_snps = std::max<std::uint64_t>(1, saturating_mul(mmap_window_mb, 1048576) / s.bytes_per_snp);
  // With no markers, complete_rows is 0, and the start check in map_bed_window refuses the file.
  BedWindow w = map_bed_window(f, s.file_len, 0, s.window_snps, s.bytes_per_snp);
  s.windowed = true;
  s.map = std::move(w.map);
  s.map_offset = w.map_offset;
  s.window_count = w.window_count;
  s.window_first = 0;
  s.bed_file = std::move(f);
  return s;
}

BedWindow map_bed_window(const InputFile& bed_file, std::uint64_t file_len, std::uint64_t start,
                         std::uint64_t window_snps, std::uint64_t bytes_per_snp) {
  if (file_len < 3) runtime_error("BED too small");
  // Only whole rows count; a trailing partial row is never mapped.
  const std::uint64_t complete_rows = bytes_per_snp == 0 ? 0 : (file_len - 3) / bytes_per_snp;
  if (start >= complete_rows) runtime_error("window start SNP out of range");
  const std::uint64_t page = page_size();
  const std::uint64_t first_byte = 3 + start * bytes_per_snp;
  BedWindow w;
  // The map must start on a page boundary. For example, with a 4096-byte page, 250 bytes per
  // marker and start 100: first_byte 25003, map_offset 24576, and 427 lead bytes are mapped before
  // the row.
  w.map_offset = page * (first_byte / page);
  w.window_count = std::min(window_snps, complete_rows - start);
  const std::uint64_t map_len =
      std::min(file_len - w.map_offset, (first_byte - w.map_offset) + w.window_count * bytes_per_snp);
  w.map = ReadOnlyMap(bed_file.fd(), w.map_offset, static_cast<std::size_t>(map_len));
  return w;
}

void remap_bed_window(BedSource& s, std::uint64_t snp) {
  if (!s.windowed) runtime_error("window_snps not set");
  if (!s.bed_file.is_open()) runtime_error("bed_file not set");
  // The new map is built before any field changes, so a throw here leaves the source's old window
  // intact.
  BedWindow w = map_bed_window(s.bed_file, s.file_len, snp, s.window_snps, s.bytes_per_snp);
  s.map = std::move(w.map);
  s.map_offset = w.map_offset;
  s.window_count = w.window_count;
  s.window_first = snp;
}

namespace {

// Markers [0, end) in a .bed of `len` bytes, or file_shrank naming the first one missing.
void require_bed_rows(const BedSource& s, std::uint64_t end, std::uint64_t len) {
  // Rows present are counted from the current length; a file shorter than the magic has none.
  const std::uint64_t present = len < 3 ? 0 : (len - 3) / s.bytes_per_snp;
  if (present < end) file_shrank("BED", s.bed_path, present);
}

}  // namespace

void check_bed_rows(const BedSource& s, std::uint64_t end) {
  // With zero bytes per marker or no rows wanted there is nothing to check, and no fstat is made.
  if (s.bytes_per_snp == 0 || end == 0) return;
  require_bed_rows(s, end, s.bed_file.length());
}

void read_bed_rows(const BedSource& s, std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
  const std::uint64_t bps = s.bytes_per_snp;
  const auto bytes = static_cast<std::size_t>(count * bps);
  // A program that cuts the file and writes it back while we read can leave pages that read
  // as zeros though the length is whole after the read: the rows must be whole before it, and
  // the file's modification time the same after it.
  const InputFile::Stamp before = s.bed_file.stamp();
  // The stamp taken first gives the length that the rows are checked against, and the reference
  // that the stamp taken after the read is compared with.
  require_bed_rows(s, first + count, before.length);
  const std::size_t got = s.bed_file.read_at(out, bytes, 3 + first * bps);
  // The first missing marker is the one after the whole rows read. For example, first 10, 25 bytes
  // per marker and 60 bytes read name marker 12.
  if (got < bytes) file_shrank("BED", s.bed_path, first + got / bps);
  if (!(s.bed_file.stamp() == before)) file_changed("BED", s.bed_path, first);
}

BedSource open_bed_rows(const std::string& path, std::uint64_t n_samples, std::uint64_t n_markers) {
  BedSource s;
  s.bed_path = path_text(path);
  s.n_samples = n_samples;
  s.n_snps = n_markers;
  s.bytes_per_snp = bed_bytes_per_snp(n_samples);
  s.bed_file = InputFile(path);
  s.file_len = s.bed_file.length();
  // Only the checks after the open are reworded; the open itself is outside this try.
  try {
    if (s.file_len < 3) runtime_error("BED too small");
    std::uint8_t magic[3];
    s.bed_file.read_exact(magic, 3);
    check_bed_magic(magic);
    check_bed_size(s);
  } catch (const BoundaryError& e) {
    // The shared texts do not say which file is at fault.
    reword(e, e.kind(), s.bed_path + ": " + e.message());
  }
  return s;
}

void read_bed_row_list(const BedSource& s, const std::uint64_t* indices, std::size_t count, std::uint8_t* out) {
  if (count == 0) return;
  const std::uint64_t bps = s.bytes_per_snp;
  std::uint64_t end = 0;
  // end is one past the largest index, so a single length check covers every requested row.
  for (std::size_t k = 0; k < count; ++k) end = std::max(end, indices[k] + 1);
  // As read_bed_rows: every row whole before the reads, and the file untouched after them.
  const InputFile::Stamp before = s.bed_file.stamp();
  require_bed_rows(s, end, before.length);
  for (std::size_t k = 0; k < count;) {
    const std::uint64_t first = indices[k];
    std::size_t run = 1;
    while (k + run < count && indices[k + run] == first + run) ++run;
    const auto bytes = static_cast<std::size_t>(run * bps);
    // Output goes by position in the list, not by marker index, so row 9 above lands at out + 3 *
    // bps.
    const std::size_t got = s.bed_file.read_at(out + k * bps, bytes, 3 + first * bps);
    if (got < bytes) file_shrank("BED", s.bed_path, first + got / bps);
    k += run;
  }
  if (!(s.bed_file.stamp() == before)) file_changed("BED", s.bed_path, indices[0]);
}

const std::uint8_t* next_bed_row_bytes(BedSource& s, std::uint64_t& index) {
  if (s.cursor >= s.n_snps) return nullptr;
  // The cursor moves before any read, so a marker whose read throws is not retried.
  const std::uint64_t i = s.cursor++;
  index = i;
  const std::uint64_t bps = s.bytes_per_snp;
  // With no bytes per marker there is nothing to read, so the map pointer is returned without a
  // read.
  if (bps == 0) return s.row_bytes(i);  // rows without bytes
  if (i < s.buffer_first || i - s.buffer_first >= s.buffer_rows) {
    // Read through the descriptor, not the map: a file that shrank gives a short read here,
    // where a mapped page past its end would kill the process.
    std::uint64_t rows = std::max<std::uint64_t>(1, kSequentialReadBytes / bps);
    if (s.windowed) rows = std::min(rows, s.window_snps);
    rows = std::min(rows, s.n_snps - i);
    // The buffer is marked empty before the read, so if read_bed_rows throws, a later call refills
    // instead of returning partly read bytes.
    s.buffer_rows = 0;
    s.buffer.resize(static_cast<std::size_t>(rows * bps));
    read_bed_rows(s, i, rows, s.buffer.data());
    s.buffer_first = i;
    s.buffer_rows = rows;
    // window_first and window_count now describe the buffer, since the map is dropped.
    if (s.windowed) {
      // The buffer is the window now: the map is no longer read.
      s.map = ReadOnlyMap();
      s.window_first = i;
      s.window_count = rows;
    }
  }
  // For example, buffer_first 100, i = 103 and 25 bytes per marker return the buffer's start plus
  // 75.
  return s.buffer.data() + (i - s.buffer_first) * bps;
}

}  // namespace veskar::gfcore
