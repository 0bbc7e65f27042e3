/*
 * Builds the packed-BED fast path. It reads the FAM and BIM, checks and maps the whole .bed, and
 * filters the markers in parallel with the streaming quality control. The kept BIM indices,
 * minor-allele frequencies and flips are stored in order. geno() then describes those kept rows of
 * the map, and check_intact guards each later read against the file shrinking under the map.
 */
#include "stats/rsvd/packed_rows.hpp"

#include <cstdlib>
#include <limits>
#include <string>

#include "common/bed_codes.hpp"
#include "common/error.hpp"
#include "common/os_error.hpp"
#include "io/gfcore/plink.hpp"
#include "io/gfcore/snp_qc.hpp"

namespace veskar::rsvd {

panel::Geno PackedRsvdRows::geno() const {
  panel::Geno g;
  g.kind = panel::GenoKind::Packed;
  // Skips the 3-byte magic header, so marker j starts at j·bytes_per_snp.
  g.base = map.data() + 3;
  g.row_stride = static_cast<std::ptrdiff_t>(bytes_per_snp);
  g.row_bytes = bytes_per_snp;
  // Maps each kept row to its BIM index in the map, so filtered markers are skipped without
  // copying.
  g.row_index = rows.data();
  g.centre = row_maf.data();
  g.flip = row_flip.data();
  g.n_rows = rows.size();
  g.n_cols = n_samples;
  return g;
}

void PackedRsvdRows::check_intact() const {
  const std::uint64_t len = bed.length();
  if (len >= map.size()) return;
  // Reports how many whole markers still fit. With 100 samples (25 bytes per marker), a length of
  // 53 gives (53 - 3) / 25 = 2.
  gfcore::file_shrank("BED", bed_path, len < 3 || bytes_per_snp == 0 ? 0 : (len - 3) / bytes_per_snp);
}

std::optional<PackedRsvdRows> load_packed_rsvd_rows(ThreadPool& pool, const StreamConfig& config,
                                                    const RsvdSettings& settings) {
  if (!settings.bed_packed) return std::nullopt;
  // A window is asked for when the .bed must not be mapped whole: the general path honours it.
  if (config.mmap_window_mb > 0) return std::nullopt;
  const auto prefix = detect_plink_prefix(config.genotype_path);
  if (!prefix) return std::nullopt;

  PackedRsvdRows out;
  const std::vector<std::string> ids = gfcore::read_fam_sample_ids(*prefix);
  out.n_samples = ids.size();
  if (out.n_samples == 0) runtime_error("no samples found in PLINK input");
  const std::vector<gfcore::SiteInfo> sites = gfcore::read_bim_sites(*prefix + ".bim");
  const std::string bed_path = *prefix + ".bed";
  gfcore::InputFile bed;
  std::uint64_t len = 0;
  std::uint8_t magic[3];
  // Opening and reading the magic can raise BoundaryError. It is rethrown as RuntimeError,
  // prefixed with the path.
  try {
    bed = gfcore::InputFile(bed_path);
    len = bed.length();
    bed.read_exact(magic, 3);
  } catch (const BoundaryError& e) {
    reword(e, ErrorKind::RuntimeError, path_text(bed_path) + ": " + e.message());
  }
  gfcore::check_bed_magic(magic);
  out.bytes_per_snp = bed_bytes_per_snp(out.n_samples);
  std::uint64_t payload = 0;
  // Rejects a marker count times row size that overflows 64 bits before the size comparison below.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(sites.size()), static_cast<std::uint64_t>(out.bytes_per_snp),
                             &payload))
    runtime_error("BED payload size overflow");
  if (auto m = gfcore::bed_size_mismatch(len, sites.size(), out.n_samples); !m.empty())
    runtime_error(path_text(bed_path) + ": " + m);
  // On a platform with a narrower size_t, the length might not fit the mapping size.
  if (len > std::numeric_limits<std::size_t>::max()) runtime_error("BED payload size overflow");
  try {
    out.map = gfcore::ReadOnlyMap(bed.fd(), 0, static_cast<std::size_t>(len));
  } catch (const BoundaryError& e) {
    reword(e, ErrorKind::RuntimeError, path_text(bed_path) + ": " + e.message());
  }
  // The file is kept open after mapping because check_intact asks it for the current length.
  out.bed = std::move(bed);
  out.bed_path = path_text(bed_path);

  // The same decision as the streaming passes' quality control, from the code counts.
  const std::size_t n_sites = sites.size();
  std::vector<std::uint8_t> keep(n_sites, 0), flip(n_sites, 0);
  std::vector<float> maf(n_sites, 0.0f);
  const std::uint8_t* payload_bytes = out.map.data() + 3;
  const gfcore::SnpQcParams qc{true, false, config.maf, config.missing_rate, 0.02f};
  // Each marker writes only its own slots of keep, flip and maf, so chunks of 256 markers need no
  // locking.
  pool.parallel_for(
      0, n_sites,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t j = b; j < e; ++j) {
          if (config.snps_only && !is_biallelic_snp(sites[j].ref_allele, sites[j].alt_allele)) continue;
          const BedCodeCounts k = count_bed_codes(payload_bytes + j * out.bytes_per_snp, out.n_samples);
          gfcore::QcCounts c;
          c.n = out.n_samples;
          c.n_obs = out.n_samples - k.missing;
          // The alt-allele count. For 10 observed calls with 2 het and 6 hom-alt, sum = 14, so p =
          // 14 / 20 = 0.7 and maf = 0.3.
          c.sum = static_cast<double>(k.het + 2 * k.hom_alt);
          const gfcore::QcDecision d = gfcore::decide_snp_qc(c, qc);
          if (!d.keep) continue;
          keep[j] = 1;
          // A kept marker with no observed call keeps maf 0 and flip 0.
          if (c.n_obs > 0) {
            const double p = c.sum / (2.0 * static_cast<double>(c.n_obs));
            maf[j] = static_cast<float>(std::min(p, 1.0 - p));
            // The flip comes from the quality-control decision, not from p.
            flip[j] = d.flip;
          }
        }
      },
      256);
  // Collected serially, so rows, row_maf and row_flip stay in BIM order whatever the pool did.
  for (std::size_t j = 0; j < n_sites; ++j) {
    if (!keep[j]) continue;
    out.rows.push_back(j);
    out.row_maf.push_back(maf[j]);
    out.row_flip.push_back(flip[j]);
  }
  return out;
}

}  // namespace veskar::rsvd
