// Pseudo-QTN selection and the extraction of candidate rows into snp_pool.
#include <algorithm>
#include <bit>

#include "common/checked_size.hpp"
#include "io/gfcore/bed_codes.hpp"
#include "stats/assoc/farmcpu.hpp"
#include "stats/assoc/packed.hpp"

namespace veskar::stats {
namespace {

// Candidates extracted together: one cache line of a sample's snp_pool row.
constexpr std::size_t kRowTile = 8;

// Rank of a double under the IEEE 754 total order, as an unsigned integer:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::uint64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// pos / sz rounded toward negative infinity; sz > 0, so neither step can overflow.
std::int64_t bin_of(std::int64_t pos, std::int64_t sz) {
  const std::int64_t q = pos / sz;
  return (pos % sz != 0 && pos < 0) ? q - 1 : q;
}

}  // namespace

std::vector<std::uint64_t> select_pseudo_qtns(std::int64_t sz, std::uint64_t n_lead, std::span<const double> pvalue,
                                              std::span<const std::int64_t> pos) {
  const std::size_t m = pvalue.size();
  if (n_lead == 0 || m == 0) return {};
  std::vector<std::uint64_t> order(m);
  for (std::size_t i = 0; i < m; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    const std::int64_t ba = bin_of(pos[a], sz), bb = bin_of(pos[b], sz);
    if (ba != bb) return ba < bb;
    return total_order_key(pvalue[a]) < total_order_key(pvalue[b]);
  });
  std::vector<std::uint64_t> leads;
  for (std::size_t k = 0; k < m; ++k)
    if (k == 0 || bin_of(pos[order[k]], sz) != bin_of(pos[order[k - 1]], sz)) leads.push_back(order[k]);
  std::stable_sort(leads.begin(), leads.end(), [&](std::uint64_t a, std::uint64_t b) {
    return total_order_key(pvalue[a]) < total_order_key(pvalue[b]);
  });
  if (leads.size() > n_lead) leads.resize(static_cast<std::size_t>(n_lead));
  std::sort(leads.begin(), leads.end());
  return leads;
}

std::vector<double> extract_dense_rows(const StridedView<float>& g, std::span<const std::uint64_t> rows) {
  const std::size_t n = g.cols, k = rows.size();
  std::vector<double> pool(checked_size(n, k));
  // A few candidates at a time, so that each sample's writes share a cache line.
  for (std::size_t j0 = 0; j0 < k; j0 += kRowTile) {
    const std::size_t j1 = std::min(k, j0 + kRowTile);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = j0; j < j1; ++j) pool[i * k + j] = static_cast<double>(g.at(rows[j], i));
  }
  return pool;
}

std::vector<double> extract_packed_rows(const PackedRows& src, std::span<const std::uint64_t> rows,
                                        std::span<const std::uint64_t> samples) {
  const std::size_t n = samples.size(), k = rows.size();
  std::vector<double> pool(checked_size(n, k));
  double table[kRowTile][4];
  const std::uint8_t* row[kRowTile];
  for (std::size_t j0 = 0; j0 < k; j0 += kRowTile) {
    const std::size_t width = std::min(k - j0, kRowTile);
    for (std::size_t t = 0; t < width; ++t) {
      const std::uint64_t r = rows[j0 + t];
      packed_dosage_table(src.flip[r], packed_fill_f64(src.maf[r]), table[t]);
      row[t] = src.packed.row(r);
    }
    for (std::size_t i = 0; i < n; ++i) {
      double* out = pool.data() + i * k + j0;
      for (std::size_t t = 0; t < width; ++t) out[t] = table[t][io::bed_code(row[t], samples[i])];
    }
  }
  return pool;
}

}  // namespace veskar::stats
