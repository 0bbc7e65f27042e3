// Decoding of PLINK 1 .bed rows with the per-marker quality control applied (the code table
// itself is common/bed_codes.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bed_codes.hpp"
#include "io/gfcore/snp_qc.hpp"

namespace veskar::gfcore {

// Decodes one row straight into out with the quality control applied; the result equals
// decoding followed by apply_snp_qc, without a second pass over a missing-free row.
// all_samples: every sample in file order (n_samples of them; samples is not read); else the
// selected sample indices in samples. Returns the decision (keep, flip). `stream`: see
// decode_bed_row_filled.
QcDecision decode_bed_row_qc(const std::uint8_t* row, std::size_t n_samples, std::span<const std::uint64_t> samples,
                             bool all_samples, const SnpQcParams& qc, float* out, bool stream = false) noexcept;

}  // namespace veskar::gfcore
