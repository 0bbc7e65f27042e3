// Whole-file PLINK loaders: a quality-controlled uint8 matrix, and the packed 2-bit payload
// with per-marker statistics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/uninit_buffer.hpp"

namespace veskar::gfreader {

// Drops a trailing ".bed", ".bim" or ".fam" (ASCII case-insensitive); otherwise unchanged.
std::string normalise_plink_prefix(const std::string& prefix);

// Markers x samples, 0/1/2 (minor-allele count after the turn) and 3 for missing.
struct U8GenotypeMatrix {
  UninitVector<std::uint8_t> data;
  std::size_t rows = 0, cols = 0;
};

// Every marker of the file through the quality control (band off, het margin 0.02); kept
// markers in file order. Throws RuntimeError.
U8GenotypeMatrix load_bed_u8_matrix(const std::string& prefix, float maf_threshold, float max_missing_rate,
                                    bool fill_missing);

struct PackedBed {
  UninitVector<std::uint8_t> packed;  // n_snps rows of bytes_per_snp bytes, as stored
  std::vector<float> missing_rate, maf, std;
  std::uint64_t n_samples = 0, n_snps = 0, bytes_per_snp = 0;
};

// Reads prefix.fam and prefix.bed (not the .bim: n_snps comes from the payload length).
// Touches no Python object. Throws RuntimeError.
PackedBed load_packed_bed(const std::string& prefix);

// "failed to read BED payload: {}" with the system's error text.
std::string bed_payload_read_error(const std::string& error);

}  // namespace veskar::gfreader
