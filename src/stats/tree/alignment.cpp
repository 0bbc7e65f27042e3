/*
 * Encodes a sites x samples dosage chunk as a samples x sites byte alignment. Each site first gets
 * repaired ref, alt and heterozygous letters. A parallel pass over sites then classifies every
 * dosage as one of them or 'N', and a second parallel pass over samples transposes the result into
 * the output rows.
 */
#include "stats/tree/alignment.hpp"

#include <cmath>
#include <string>

#include "common/error.hpp"

namespace veskar::tree {

namespace {

// ASCII-only upper-casing; bytes outside 'a'..'z' pass unchanged.
std::uint8_t upper(std::uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 32) : c; }
bool is_base(std::uint8_t c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

// Equal bases map to themselves, and A/G gives 'R'. Only repaired base pairs reach it, so the
// fallback is met only by G/T.
std::uint8_t het_letter(std::uint8_t a, std::uint8_t b) {
  if (a == b) return a;
  auto has = [&](std::uint8_t x, std::uint8_t y) { return (a == x && b == y) || (a == y && b == x); };
  if (has('A', 'C')) return 'M';
  if (has('A', 'G')) return 'R';
  if (has('A', 'T')) return 'W';
  if (has('C', 'G')) return 'S';
  if (has('C', 'T')) return 'Y';
  return 'K';  // G+T
}

}  // namespace

// Only the first non-blank byte counts: " g" gives 'G', "AT" gives 'A' and "<DEL>" gives 'N'.
std::uint8_t allele_letter(std::string_view allele) {
  std::size_t i = 0;
  while (i < allele.size() &&
         (allele[i] == ' ' || allele[i] == '\t' || allele[i] == '\n' || allele[i] == '\f' || allele[i] == '\r'))
    ++i;
  if (i == allele.size()) return 'N';
  const std::uint8_t c = upper(static_cast<std::uint8_t>(allele[i]));
  return is_base(c) ? c : 'N';
}

std::vector<std::uint8_t> encode_alignment_chunk(const StridedView<float>& geno, const std::vector<std::uint8_t>& ref,
                                                 const std::vector<std::uint8_t>& alt, const Pool& pool) {
  const std::size_t n_sites = geno.rows, n_samples = geno.cols;
  if (ref.size() != n_sites || alt.size() != n_sites)
    value_error("ref/alt length mismatch: expected " + std::to_string(n_sites) + ", got " + std::to_string(ref.size()) +
                "/" + std::to_string(alt.size()));
  if (n_sites == 0 || n_samples == 0) return {};
  std::size_t cells;
  if (__builtin_mul_overflow(n_sites, n_samples, &cells)) value_error("matrix size overflow in conversion");

  // Letters per site: ref, alt, heterozygous; an unusable letter is repaired so that every
  // site still has two distinct-or-equal bases.
  std::vector<std::uint8_t> lr(n_sites), la(n_sites), lh(n_sites);
  for (std::size_t i = 0; i < n_sites; ++i) {
    std::uint8_t r = upper(ref[i]), a = upper(alt[i]);
    const bool rv = is_base(r), av = is_base(a);
    // Repairs always leave two distinct bases. Ref 'G' with alt 'N' gets alt 'T', alt 'A' with an
    // unusable ref gets ref 'C', and two unusable letters become A/G.
    if (rv && !av) a = r == 'G' ? 'T' : 'G';
    else if (!rv && av) r = a == 'A' ? 'C' : 'A';
    else if (!rv && !av) r = 'A', a = 'G';
    lr[i] = r;
    la[i] = a;
    lh[i] = het_letter(r, a);
  }

  // Site-major pass, then a transposition, so that both passes write contiguous rows.
  std::vector<std::uint8_t> by_site(cells, 'N');
  pool.parallel_for(0, n_sites, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      std::uint8_t* row = by_site.data() + i * n_samples;
      for (std::size_t s = 0; s < n_samples; ++s) {
        const float x = geno.at(i, s);
        std::uint8_t c = 'N';
        // Dosages round to the nearest genotype: 0.5 is ref, 1.49 heterozygous, 1.5 and 7.0 alt.
        // Negatives, NaN (which fails every test) and infinities stay 'N'.
        if (x >= 0.0f && x <= 0.5f) c = lr[i];
        else if (x > 0.5f && x < 1.5f) c = lh[i];
        else if (x >= 1.5f && !std::isinf(x)) c = la[i];
        row[s] = c;
      }
    }
  });
  std::vector<std::uint8_t> out(cells, 'N');
  // Each sample gathers its column from by_site with stride n_samples and writes one contiguous
  // output row, so workers never share output bytes.
  pool.parallel_for(0, n_samples, [&](std::size_t b, std::size_t e) {
    for (std::size_t s = b; s < e; ++s) {
      std::uint8_t* row = out.data() + s * n_sites;
      for (std::size_t i = 0; i < n_sites; ++i) row[i] = by_site[i * n_samples + s];
    }
  });
  return out;
}

}  // namespace veskar::tree
