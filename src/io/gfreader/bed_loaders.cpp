/*
 * Loads PLINK file sets whole: normalise_plink_prefix strips a file extension from a prefix,
 * load_bed_u8_matrix decodes the markers that pass quality control into one byte per call, and
 * load_packed_bed keeps the raw .bed payload together with per-marker summary statistics. Every
 * failure is raised as RuntimeError, and errors from file operations are reworded to name the step
 * that failed. The packed loader reads and counts in one pass, so statistics are ready when the
 * last byte arrives.
 */
#include "io/gfreader/bed_loaders.hpp"

#include <algorithm>
#include <cmath>

#include "common/ascii_case.hpp"
#include "common/bed_code_counts.hpp"
#include "common/error.hpp"
#include "common/os_error.hpp"
#include "io/gfcore/bed_qc_decode.hpp"
#include "io/gfcore/plink.hpp"

namespace veskar::gfreader {

// The extension is matched case-insensitively, so "data.BED" gives "data". A prefix of four
// characters or fewer never loses anything except when it is an extension itself: ".bim" gives "".
std::string normalise_plink_prefix(const std::string& prefix) {
  if (prefix.size() < 4) return prefix;
  const std::string ext = to_ascii_lower(std::string_view(prefix).substr(prefix.size() - 4));
  if (ext == ".bed" || ext == ".bim" || ext == ".fam") return prefix.substr(0, prefix.size() - 4);
  return prefix;
}

namespace {

std::uint8_t to_u8_call(float v) noexcept {
  if (!std::isfinite(v) || v < 0.0f) return 3;
  const float r = std::round(v);  // halves away from zero
  return static_cast<std::uint8_t>(std::min(r, 2.0f));
}

// missing rate, minor-allele frequency and sqrt(2p(1 - p)) of marker i, in single precision.
void set_packed_stats(PackedBed& p, std::uint64_t i, const BedCodeCounts& c) noexcept {
  const float n = static_cast<float>(p.n_samples);
  const std::uint64_t called = p.n_samples - c.missing;
  const float l = static_cast<float>(called);
  const float m = static_cast<float>(c.het + 2 * c.hom_alt);
  p.missing_rate[i] = 1.0f - l / n;
  if (called > 0) {
    // q is the ALT frequency among called alleles. For example, with 10 samples, 2 missing, 4 het
    // and 2 hom-alt: called 8, m 8, q 0.5, maf 0.5, std about 0.707, missing rate 0.2.
    const float q = m / (l + l);
    p.maf[i] = std::min(q, 1.0f - q);
    const float s = std::sqrt((q + q) * (1.0f - q));
    p.std[i] = std::isfinite(s) ? s : 0.0f;
  } else {
    p.maf[i] = 0.0f;
    p.std[i] = 0.0f;
  }
}

}  // namespace

U8GenotypeMatrix load_bed_u8_matrix(const std::string& prefix, float maf_threshold, float max_missing_rate,
                                    bool fill_missing) {
  // The source applies no filtering of its own; the qc built below decides which rows are kept
  // while they are decoded.
  gfcore::BedSource source = gfcore::open_bed(prefix, gfcore::kNeutralQc);
  if (source.n_samples == 0) runtime_error("no samples found in PLINK input");
  const gfcore::SnpQcParams qc{fill_missing, false, maf_threshold, max_missing_rate, 0.02f};
  const std::size_t n = source.n_samples;
  U8GenotypeMatrix m;
  m.cols = n;
  // Sized for every marker; rows that fail quality control leave the reserve partly unused.
  m.data.reserve(n * std::max<std::uint64_t>(source.n_snps, 1));
  std::vector<float> row(n);
  for (;;) {
    std::uint64_t marker = 0;
    const std::uint8_t* bytes = gfcore::next_bed_row_bytes(source, marker);
    if (!bytes) break;
    // An empty subset with the in-order flag set decodes every sample in file order.
    const gfcore::QcDecision d = decode_bed_row_qc(bytes, n, {}, true, qc, row.data());
    if (!d.keep) continue;
    const std::size_t at = m.data.size();
    m.data.resize(at + n);
    for (std::size_t j = 0; j < n; ++j) m.data[at + j] = to_u8_call(row[j]);
    ++m.rows;
  }
  return m;
}

std::string bed_payload_read_error(const std::string& error) { return "failed to read BED payload: " + error; }

PackedBed load_packed_bed(const std::string& prefix) {
  PackedBed p;
  const std::vector<std::string> ids = gfcore::read_fam_sample_ids(prefix);
  p.n_samples = ids.size();
  // The sample count comes from the .fam file, not the .bed payload, so it decides the row width.
  if (p.n_samples == 0) runtime_error("no samples found in PLINK input");
  p.bytes_per_snp = bed_bytes_per_snp(p.n_samples);
  const std::string path = prefix + ".bed";
  gfcore::InputFile f;
  try {
    f = gfcore::InputFile(path);
  } catch (const BoundaryError& e) {
    reword(e, ErrorKind::RuntimeError, "failed to open " + path_text(path) + ": " + e.message());
  }
  std::uint64_t len = 0;
  try {
    len = f.length();
  } catch (const BoundaryError& e) {
    reword(e, ErrorKind::RuntimeError, "failed to stat " + path_text(path) + ": " + e.message());
  }
  // Three bytes are the magic header; anything shorter cannot even hold it.
  if (len < 3) runtime_error("BED too small");
  std::uint8_t magic[3];
  try {
    f.read_exact(magic, 3);
  } catch (const BoundaryError& e) {
    reword(e, ErrorKind::RuntimeError, "failed to read BED header: " + e.message());
  }
  gfcore::check_bed_magic(magic);
  const std::uint64_t data_len = len - 3;
  // The payload must divide into whole rows, otherwise the sample count and the payload disagree.
  if (data_len % p.bytes_per_snp != 0)
    runtime_error("invalid BED payload length: data_len=" + std::to_string(data_len) +
                  ", bytes_per_snp=" + std::to_string(p.bytes_per_snp));
  p.n_snps = data_len / p.bytes_per_snp;
  p.packed.resize(data_len);
  p.missing_rate.resize(p.n_snps);
  p.maf.resize(p.n_snps);
  p.std.resize(p.n_snps);

  // One pass: the payload is read in pieces straight into the result, and each piece's whole
  // rows are counted while they are still in cache.
  constexpr std::size_t kPiece = std::size_t{256} << 10, kBatch = 512;
  BedCodeCounts counts[kBatch];
  std::uint64_t read = 0, counted = 0;
  while (read < data_len) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, data_len - read));
    try {
      f.read_exact(p.packed.data() + read, want);
    } catch (const BoundaryError& e) {
      reword(e, ErrorKind::RuntimeError, bed_payload_read_error(e.message()));
    }
    read += want;
    // Only rows fully read are counted. With 3 bytes per marker, the first 262144-byte piece
    // completes 87381 rows, and the row straddling the boundary is counted after the next piece.
    for (const std::uint64_t ready = read / p.bytes_per_snp; counted < ready;) {
      const auto rows = static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, ready - counted));
      count_bed_code_rows(p.packed.data() + counted * p.bytes_per_snp, rows, p.bytes_per_snp, p.n_samples, counts);
      for (std::size_t k = 0; k < rows; ++k) set_packed_stats(p, counted + k, counts[k]);
      counted += rows;
    }
  }
  return p;
}

}  // namespace veskar::gfreader
