// The product kernels of the randomised SVDs against a plain loop in the documented summation
// order: every instruction-set variant, packed and uint8 genotypes, selected columns, kept-row
// indices, flipped rows, missing calls, non-finite multipliers and ragged edges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/bed_codes.hpp"
#include "common/threads.hpp"
#include "stats/rsvd/panel.hpp"
#include "stats/rsvd/products.hpp"

using namespace veskar;
using namespace veskar::rsvd;

namespace {

// A test matrix A together with the panel::Geno view the kernels read; geno's pointers aim into
// this struct's own vectors, so a moved Data keeps them valid but a copied one would still point
// at the source's buffers.
struct Data {
  // Logical shape of A: after kept-row and column selection for packed data, and the stored shape
  // for uint8 data.
  std::size_t rows, cols;
  std::vector<std::uint8_t> bytes;  // packed rows or u8 matrix
  // Bytes per packed row, used as the row stride into bytes; left unset for uint8 data.
  std::size_t row_bytes;
  std::vector<std::uint64_t> index;    // kept rows (packed)
  std::vector<std::uint64_t> columns;  // selected samples (packed)
  std::vector<float> centre;
  std::vector<std::uint8_t> flip;
  panel::Geno geno;
  // Set only by packed_data; uint8 data leaves them unset.
  std::size_t n_file_rows, n_file_cols;

  // x and whether it counts, for element (r, s) of A.
  bool value(std::size_t r, std::size_t s, float& x) const {
    // Reference decoding from the struct's own vectors rather than through geno: packed code 1 is
    // skipped, codes 0, 2, 3 give dosage 0, 1, 2, a flipped row turns d into 2 − d, and twice the
    // row's centre is subtracted; for example code 3, flipped, centre 0.25 gives 0 − 0.5 = −0.5.
    const float two_c = 2.0f * centre[r];
    if (geno.kind == panel::GenoKind::Packed) {
      // An empty index or columns vector means identity, matching the null row_index and columns
      // pointers set in packed_data.
      const std::uint64_t row = index.empty() ? r : index[r];
      const std::uint64_t col = columns.empty() ? s : columns[s];
      const unsigned code = bed_code(bytes.data() + row * row_bytes, col);
      if (code == 1) return false;
      const float d = code == 0 ? 0.0f : static_cast<float>(code - 1);
      x = (flip[r] ? 2.0f - d : d) - two_c;
      return true;
    }
    // uint8 entries are addressed through the same strides the kernels get, so the transposed case
    // is read column-major here too; only 3 is skipped, so the 7s written by u8_data count as 7 −
    // 2c.
    const std::uint8_t g = bytes[r * geno.row_stride + s * geno.col_stride];
    if (g == 3) return false;
    x = static_cast<float>(g) - two_c;
    return true;
  }
};

// Every byte is random, so missing calls and set padding pairs in each row's last byte both occur.
Data packed_data(std::mt19937_64& rng, std::size_t file_rows, std::size_t file_cols, bool subset, bool kept) {
  Data d;
  d.n_file_rows = file_rows;
  d.n_file_cols = file_cols;
  d.row_bytes = bed_bytes_per_snp(file_cols);
  d.bytes.resize(file_rows * d.row_bytes);
  for (auto& b : d.bytes) b = static_cast<std::uint8_t>(rng());
  // About two thirds of the file rows are kept, in increasing order.
  if (kept)
    for (std::size_t r = 0; r < file_rows; ++r)
      if (rng() % 3 != 0) d.index.push_back(r);
  // file_cols + 5 picks, so more columns are selected than the file holds.
  if (subset)
    for (std::size_t s = 0; s < file_cols + 5; ++s) d.columns.push_back(rng() % file_cols);  // repeats too
  d.rows = kept ? d.index.size() : file_rows;
  d.cols = subset ? d.columns.size() : file_cols;
  // Centres in [0, 0.5) keep 2c below 1, and each row gets its own random flip.
  std::uniform_real_distribution<float> u(0.0f, 0.5f);
  for (std::size_t r = 0; r < d.rows; ++r) {
    d.centre.push_back(u(rng));
    d.flip.push_back(rng() % 2);
  }
  d.geno.kind = panel::GenoKind::Packed;
  d.geno.base = d.bytes.data();
  d.geno.row_stride = static_cast<std::ptrdiff_t>(d.row_bytes);
  d.geno.row_bytes = d.row_bytes;
  d.geno.row_index = kept ? d.index.data() : nullptr;
  d.geno.columns = subset ? d.columns.data() : nullptr;
  d.geno.centre = d.centre.data();
  d.geno.flip = d.flip.data();
  d.geno.n_rows = d.rows;
  d.geno.n_cols = d.cols;
  return d;
}

// About one entry in five is 3 or 7 and the rest are 0, 1 or 2; transposed stores the matrix
// column-major, with row stride 1 and column stride rows.
Data u8_data(std::mt19937_64& rng, std::size_t rows, std::size_t cols, bool transposed) {
  Data d;
  d.rows = rows;
  d.cols = cols;
  d.bytes.resize(rows * cols);
  for (auto& b : d.bytes) b = static_cast<std::uint8_t>(rng() % 5 == 0 ? (rng() % 2 ? 3 : 7) : rng() % 3);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // No flip vector is filled, since the uint8 path of value never reads one.
  for (std::size_t r = 0; r < rows; ++r) d.centre.push_back(u(rng));
  d.geno.kind = panel::GenoKind::U8;
  d.geno.base = d.bytes.data();
  d.geno.row_stride = transposed ? 1 : static_cast<std::ptrdiff_t>(cols);
  d.geno.col_stride = transposed ? static_cast<std::ptrdiff_t>(rows) : 1;
  d.geno.centre = d.centre.data();
  d.geno.n_rows = rows;
  d.geno.n_cols = cols;
  return d;
}

// Row-major rows × width normal entries; with_inf puts an infinity at size/2 and a NaN at size/3,
// and for size 3 both land on index 1, where the NaN overwrites the infinity.
std::vector<float> dense(std::mt19937_64& rng, std::size_t rows, std::size_t width, bool with_inf) {
  std::normal_distribution<float> n;
  std::vector<float> m(rows * width);
  for (auto& v : m) v = n(rng);
  if (with_inf && !m.empty()) {
    m[m.size() / 2] = std::numeric_limits<float>::infinity();
    m[m.size() / 3] = std::numeric_limits<float>::quiet_NaN();
  }
  return m;
}

// Bits equal, NaN included.
::testing::AssertionResult same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // memcmp makes this stricter than ==: NaNs with equal bits match, while +0 and −0 differ.
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes " << a.size() << " vs " << b.size();
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
      return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs " << b[i];
  return ::testing::AssertionSuccess();
}

// A·M in the documented order: each output (r, c) has one float accumulator running over s upward
// and skipping missing entries, so a missing call never multiplies an infinite or NaN entry of M.
std::vector<float> ref_a(const Data& d, const std::vector<float>& m, std::size_t width) {
  std::vector<float> out(d.rows * width, 0.0f);
  for (std::size_t r = 0; r < d.rows; ++r)
    for (std::size_t c = 0; c < width; ++c) {
      float acc = 0.0f;
      for (std::size_t s = 0; s < d.cols; ++s) {
        float x;
        if (d.value(r, s, x)) acc += x * m[s * width + c];
      }
      out[r * width + c] = acc;
    }
  return out;
}

// Columns [c0, c1) of A'·M summed over rows [r0, r1) in order.
std::vector<float> ref_at(const Data& d, const std::vector<float>& m, std::size_t width, std::size_t r0, std::size_t r1,
                          std::size_t c0, std::size_t c1) {
  // Rows outer, columns inner: each output element gains its terms in increasing r, the order the
  // kernels must reproduce bit for bit.
  std::vector<float> out((c1 - c0) * width, 0.0f);
  for (std::size_t r = r0; r < r1; ++r)
    for (std::size_t s = c0; s < c1; ++s) {
      float x;
      if (!d.value(r, s, x)) continue;
      for (std::size_t c = 0; c < width; ++c) out[(s - c0) * width + c] += x * m[r * width + c];
    }
  return out;
}

// The base kernels always, plus each SIMD variant this processor can run; AVX-512 needs all four
// feature bits.
std::vector<const panel::Kernels*> variants() {
  std::vector<const panel::Kernels*> v{&panel::kernels_base()};
  if (__builtin_cpu_supports("avx2")) v.push_back(&panel::kernels_avx2());
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq"))
    v.push_back(&panel::kernels_avx512());
  return v;
}

// Copies M into rows of stride ld = k.padded_width(width), with zeros in the padding columns.
std::vector<float> padded(const panel::Kernels& k, const std::vector<float>& m, std::size_t rows, std::size_t width,
                          std::size_t& ld) {
  ld = k.padded_width(width);
  std::vector<float> p(rows * ld, 0.0f);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < width; ++c) p[r * ld + c] = m[r * width + c];
  return p;
}

// Five shapes: plain packed, packed with repeated selected columns, packed with kept rows, and
// row- and column-major uint8; 53, 150 and 131 samples leave padding pairs in each row's last
// byte.
std::vector<Data> cases(std::mt19937_64& rng) {
  std::vector<Data> c;
  c.push_back(packed_data(rng, 37, 53, false, false));
  c.push_back(packed_data(rng, 40, 150, true, false));
  c.push_back(packed_data(rng, 45, 131, false, true));
  c.push_back(u8_data(rng, 33, 70, false));
  c.push_back(u8_data(rng, 19, 41, true));
  return c;
}

}  // namespace

TEST(RsvdKernels, RowsOfAMEqualThePlainLoopInEveryVariant) {
  std::mt19937_64 rng(11);
  for (const Data& d : cases(rng))
    for (std::size_t width : {1u, 5u, 20u, 27u, 61u})
      for (bool with_inf : {false, true}) {
        const std::vector<float> m = dense(rng, d.cols, width, with_inf);
        const std::vector<float> want = ref_a(d, m, width);
        for (const panel::Kernels* k : variants()) {
          std::size_t ld;
          const std::vector<float> mp = padded(*k, m, d.cols, width, ld);
          // The last Mult field is true only when M was built without the infinity and the NaN.
          const panel::Mult mult{mp.data(), ld, width, !with_inf};
          // Filled with −1 so any row left unwritten fails the bit comparison; output rows use
          // stride width, not ld.
          std::vector<float> got(d.rows * width, -1.0f);
          // Two calls over a split range: rows never depend on their neighbours.
          const std::size_t split = d.rows / 3;
          k->a_rows(d.geno, mult, 0, split, got.data(), width);
          k->a_rows(d.geno, mult, split, d.rows, got.data() + split * width, width);
          EXPECT_TRUE(same_bits(got, want)) << "lanes " << k->lanes << " width " << width << " inf " << with_inf;
        }
      }
}

TEST(RsvdKernels, ColumnsOfATMEqualThePlainLoopInEveryVariant) {
  std::mt19937_64 rng(12);
  for (const Data& d : cases(rng))
    for (std::size_t width : {3u, 20u, 26u})
      for (bool with_inf : {false, true}) {
        const std::vector<float> m = dense(rng, d.rows, width, with_inf);
        // A column range that starts off the lanes and a row range inside the matrix.
        const std::size_t c0 = 3, c1 = d.cols - 2, r0 = 2, r1 = d.rows - 1;
        const std::vector<float> want = ref_at(d, m, width, r0, r1, c0, c1);
        for (const panel::Kernels* k : variants()) {
          std::size_t ld;
          const std::vector<float> mp = padded(*k, m, d.rows, width, ld);
          const panel::Mult mult{mp.data(), ld, width, !with_inf};
          // Panel storage is kernel-specific, so it is sized by panel_size, zeroed like the
          // reference's starting sums, and read back element by element through panel_at.
          std::vector<float> acc(panel::panel_size(*k, c1 - c0, ld), 0.0f);
          k->at_cols(d.geno, mult, r0, r1, c0, c1, acc.data());
          std::vector<float> got((c1 - c0) * width);
          for (std::size_t s = 0; s < c1 - c0; ++s)
            for (std::size_t c = 0; c < width; ++c) got[s * width + c] = panel::panel_at(*k, acc.data(), ld, s, c);
          EXPECT_TRUE(same_bits(got, want)) << "lanes " << k->lanes << " width " << width << " inf " << with_inf;
        }
      }
}

TEST(RsvdProducts, FoldIsChunkSumsAddedPairwiseForAnyPool) {
  std::mt19937_64 rng(13);
  // 3 × 1024 + 100 = 3172 rows give four chunks of 1024, 1024, 1024 and 100 rows.
  const Data d = packed_data(rng, 3 * 1024 + 100, 70, false, false);
  const std::size_t width = 7;
  const std::vector<float> m = dense(rng, d.rows, width, false);
  // The documented fold: chunks of fold_chunk_rows rows, then 0 += 1, 2 += 3, 0 += 2.
  const std::size_t chunk = fold_chunk_rows(d.rows);
  ASSERT_EQ(chunk, 1024u);
  std::vector<std::vector<float>> parts;
  for (std::size_t r0 = 0; r0 < d.rows; r0 += chunk)
    parts.push_back(ref_at(d, m, width, r0, std::min(d.rows, r0 + chunk), 0, d.cols));
  ASSERT_EQ(parts.size(), 4u);
  for (std::size_t i = 0; i < parts[0].size(); ++i) {
    parts[0][i] += parts[1][i];
    parts[2][i] += parts[3][i];
    parts[0][i] += parts[2][i];
  }
  const Multiplier mult = make_multiplier(StridedView<float>::dense(m.data(), d.rows, width));
  // 1, 3 and 8 workers must give the same bits: Fold follows the pairwise chunk tree, Serial the
  // single row-ordered pass.
  for (std::size_t workers : {1u, 3u, 8u}) {
    PoolHandle pool = call_thread_pool(workers);
    std::vector<float> fold(d.cols * width), serial(d.cols * width);
    at_product(*pool, d.geno, mult, 0, d.cols, RowOrder::Fold, fold.data());
    at_product(*pool, d.geno, mult, 0, d.cols, RowOrder::Serial, serial.data());
    EXPECT_TRUE(same_bits(fold, parts[0])) << workers << " workers";
    EXPECT_TRUE(same_bits(serial, ref_at(d, m, width, 0, d.rows, 0, d.cols))) << workers << " workers";
  }
  // 65537 rows fit in 64 chunks of 1025 (covering 65600), where chunks of 1024 would need 65.
  EXPECT_EQ(fold_chunk_rows(64 * 1024 + 1), 1025u);  // at most 64 chunks
}

TEST(RsvdProducts, EmptyShapesLeaveZeros) {
  std::mt19937_64 rng(14);
  Data d = u8_data(rng, 5, 4, false);
  const std::vector<float> m = dense(rng, 5, 3, false);
  const Multiplier mult = make_multiplier(StridedView<float>::dense(m.data(), 5, 3));
  PoolHandle pool = call_thread_pool(2);
  // out starts at −1, so each zero read back was written by at_product.
  d.geno.n_rows = 0;  // no markers: A'·M is all zeros
  std::vector<float> out(4 * 3, -1.0f);
  at_product(*pool, d.geno, mult, 0, 4, RowOrder::Fold, out.data());
  for (float v : out) EXPECT_EQ(v, 0.0f);
  const Multiplier none = make_multiplier(StridedView<float>::dense(m.data(), 5, 0));
  a_product(*pool, d.geno, none, 0, 5, out.data());  // no columns: nothing to write
}
