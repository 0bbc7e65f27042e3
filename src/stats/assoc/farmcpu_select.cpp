// Pseudo-QTN selection and the extraction of candidate rows into snp_pool.
#include <algorithm>

#include "common/bed_codes.hpp"
#include "common/checked_size.hpp"
#include "common/float_order.hpp"
#include "common/packed_decode.hpp"
#include "stats/assoc/farmcpu.hpp"

namespace veskar::assoc {
namespace {

// pos / sz rounded toward negative infinity; sz > 0, so neither step can overflow.
std::int64_t bin_of(std::int64_t pos, std::int64_t sz) {
  const std::int64_t q = pos / sz;
  // Division truncates toward zero, so a negative position with a remainder moves one bin down:
  // pos -3, sz 10 gives 0, then -1.
  return (pos % sz != 0 && pos < 0) ? q - 1 : q;
}

}  // namespace

std::vector<std::uint64_t> select_pseudo_qtns(std::int64_t sz, std::uint64_t n_lead, std::span<const double> pvalue,
                                              std::span<const std::int64_t> pos) {
  const std::size_t m = pvalue.size();
  if (n_lead == 0 || m == 0) return {};
  // Marker indices are sorted by bin, then by p-value within a bin; the stable sort leaves equal
  // p-values in index order.
  std::vector<std::uint64_t> order(m);
  for (std::size_t i = 0; i < m; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    const std::int64_t ba = bin_of(pos[a], sz), bb = bin_of(pos[b], sz);
    if (ba != bb) return ba < bb;
    return total_order_key(pvalue[a]) < total_order_key(pvalue[b]);
  });
  std::vector<std::uint64_t> leads;
  // After the sort, each bin's first entry is its best marker, so the leads come out in ascending
  // bin order.
  for (std::size_t k = 0; k < m; ++k)
    if (k == 0 || bin_of(pos[order[k]], sz) != bin_of(pos[order[k - 1]], sz)) leads.push_back(order[k]);
  // This sort is also stable, so leads with equal p-values keep the lower bin first.
  std::stable_sort(leads.begin(), leads.end(), [&](std::uint64_t a, std::uint64_t b) {
    return total_order_key(pvalue[a]) < total_order_key(pvalue[b]);
  });
  // Only the n_lead most significant leads are kept, then put back into marker order.
  if (leads.size() > n_lead) leads.resize(static_cast<std::size_t>(n_lead));
  std::sort(leads.begin(), leads.end());
  return leads;
}

SnpPool extract_dense_rows(const StridedView<float>& g, std::span<const std::uint64_t> rows) {
  const std::size_t n = g.cols, k = rows.size();
  // Candidate j's n samples go to the contiguous block starting at j*n, each float widened to
  // double.
  SnpPool pool(checked_size(n, k));
  for (std::size_t j = 0; j < k; ++j) {
    double* out = pool.data() + j * n;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(g.at(rows[j], i));
  }
  return pool;
}

SnpPool extract_packed_rows(const PackedRows& src, std::span<const std::uint64_t> rows,
                            std::span<const std::uint64_t> samples) {
  const std::size_t n = samples.size(), k = rows.size();
  SnpPool pool(checked_size(n, k));
  for (std::size_t j = 0; j < k; ++j) {
    const std::uint64_t r = rows[j];
    double table[4];
    // Each marker gets its own four-entry table that maps each 2-bit code to a dosage, applying
    // the row's flip and its maf-based missing fill.
    packed_dosage_table(src.flip[r], packed_fill_f64(src.maf[r]), table);
    const std::uint8_t* row = src.packed.row(r);
    double* out = pool.data() + j * n;
    // samples[i] picks the position within the full packed row, so the output follows the order of
    // the selection.
    for (std::size_t i = 0; i < n; ++i) out[i] = table[bed_code(row, samples[i])];
  }
  return pool;
}

}  // namespace veskar::assoc
