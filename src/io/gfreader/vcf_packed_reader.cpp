/*
 * Reads a VCF into blocks of packed 2-bit rows. Each next_block call pulls records from the format
 * core one at a time, skips and counts multi-allelic ones, and copies each kept row's
 * bytes_per_row packed bytes and its site fields into the block. A BoundaryError is kept in
 * failure_: it is raised at once when the block is still empty, otherwise by the next call, after
 * the rows already collected have been returned.
 */
#include "io/gfreader/vcf_packed_reader.hpp"

#include <algorithm>
#include <cstring>

#include "common/bed_codes.hpp"
#include "common/checked_size.hpp"

namespace veskar::gfreader {

VcfPackedReader::VcfPackedReader(const std::string& path) : source_(gfcore::open_vcf(path, gfcore::kNeutralQc)) {}

std::size_t VcfPackedReader::bytes_per_row() const noexcept { return bed_bytes_per_snp(sample_ids().size()); }

std::optional<PackedVcfBlock> VcfPackedReader::next_block(std::uint64_t max_markers, const CallHooks& hooks) {
  if (max_markers < 1) value_error("max_markers must be >= 1");
  // Checked before exhausted_, so a damaged file is never reported as having ended.
  if (failure_) throw *failure_;
  if (exhausted_) return std::nullopt;
  const std::size_t n = sample_ids().size();
  const std::size_t bps = bytes_per_row();
  PackedVcfBlock b;
  while (b.rows < max_markers) {
    hooks.check_interrupt();
    std::size_t n_values = 0;
    bool got;
    try {
      got = source_->next_row_bed(site_, row_, n_values, &id_);
      // A multi-allelic record is left out whatever its calls, as a conversion drops it.
      if (got && site_.alt_allele.find(',') == std::string::npos && n_values != n)
        source_->refuse_sample_fields(n_values);
    } catch (const BoundaryError& e) {
      // Kept for every later call: reading on past damage could pass records over unseen.
      failure_ = e;
      // With nothing collected the error goes up now; otherwise the break returns the collected
      // rows, and the next call throws from failure_.
      if (b.rows == 0) throw;
      break;  // the records read before the damage first
    }
    if (!got) {
      exhausted_ = true;
      break;
    }
    // A skipped record takes no row of the block, so one call may read more than max_markers
    // records.
    if (site_.alt_allele.find(',') != std::string::npos) {
      ++n_multiallelic_;
      continue;
    }
    const std::size_t at = checked_size(b.rows, bps);
    // Doubling the capacity keeps the cost of growing the buffer linear in the number of rows.
    if (b.packed.capacity() < at + bps) b.packed.reserve(std::max(2 * b.packed.capacity(), at + bps));
    b.packed.resize(at + bps);
    std::memcpy(b.packed.data() + at, row_.data(), bps);
    b.chrom.push_back(site_.chrom);
    b.pos.push_back(site_.pos);
    b.ids.push_back(id_);
    b.ref.push_back(site_.ref_allele);
    b.alt.push_back(site_.alt_allele);
    ++b.rows;
    ++n_records_;
  }
  // Reached when the file ends before any row is kept; exhausted_ is already set.
  if (b.rows == 0) return std::nullopt;
  return b;
}

}  // namespace veskar::gfreader
