// The accumulation loops of glm_kernel.hpp. Each per-instruction-set source includes this
// header after its target pragma, so the templates below (in an anonymous namespace, one
// copy per source file) are compiled for that instruction set. Every library header must be
// included before the pragma; nothing here may instantiate a library template.
//
// Define VESKAR_GLM_K_NARROW and VESKAR_GLM_K_WIDE (markers interleaved for up to 16 lanes
// and for more) before including, and VESKAR_GLM_KERNEL_SET to name a Kernels factory of
// these loops.

namespace veskar::assoc::glm_kernel {
namespace {

constexpr std::size_t kMaxGroup = 4;

struct DenseGroup {
  const float* row[kMaxGroup];
  double value(int k, std::size_t i) const { return static_cast<double>(row[k][i]); }
};

template <bool Indexed>
struct PackedGroup {
  const std::uint8_t* row[kMaxGroup];
  double table[kMaxGroup][4];
  const std::uint64_t* samples;
  double value(int k, std::size_t i) const {
    const std::uint64_t s = Indexed ? samples[i] : i;
    return table[k][bed_code(row[k], s)];
  }
};

// Sums z_i·g_i over the samples, in sample order, for K markers at once (independent chains,
// so the loop is bound by throughput rather than by the latency of one chain).
template <int Q, int K, class Group>
inline void accumulate(const double* z, std::size_t n, const Group& group, double* lanes) {
  double acc[K][Q];
  for (int k = 0; k < K; ++k)
    for (int l = 0; l < Q; ++l) acc[k][l] = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double* zi = z + i * Q;
    for (int k = 0; k < K; ++k) {
      const double g = group.value(k, i);
      for (int l = 0; l < Q; ++l) acc[k][l] += (l == 1 ? g : zi[l]) * g;
    }
  }
  for (int k = 0; k < K; ++k)
    for (int l = 0; l < Q; ++l) lanes[k * Q + l] = acc[k][l];
}

template <int K>
inline DenseGroup dense_group(const DenseSource& src, std::size_t r) {
  DenseGroup g{};
  for (int k = 0; k < K; ++k) g.row[k] = src.data + (r + static_cast<std::size_t>(k)) * src.stride;
  return g;
}

template <int K, bool Indexed>
inline PackedGroup<Indexed> packed_group(const PackedSource& src, std::size_t r) {
  PackedGroup<Indexed> g{};
  for (int k = 0; k < K; ++k) {
    const std::size_t row = r + static_cast<std::size_t>(k);
    g.row[k] = src.data + row * src.bytes_per_row;
    packed_dosage_table<double>(src.flip[row], packed_fill_f64(src.maf[row]), g.table[k]);
  }
  g.samples = src.samples;
  return g;
}

template <int Q, int K, class MakeGroup>
inline void run_range(const double* z, std::size_t n, std::size_t begin, std::size_t end, MakeGroup make_group,
                      Sink sink, void* ctx) {
  double lanes[K * Q];
  std::size_t r = begin;
  for (; r + K <= end; r += K) {
    accumulate<Q, K>(z, n, make_group.template operator()<K>(r), lanes);
    for (int k = 0; k < K; ++k) sink(ctx, r + static_cast<std::size_t>(k), lanes + k * Q);
  }
  for (; r < end; ++r) {
    accumulate<Q, 1>(z, n, make_group.template operator()<1>(r), lanes);
    sink(ctx, r, lanes);
  }
}

template <int Q, class MakeGroup>
inline void run_lanes(const double* z, std::size_t n, std::size_t begin, std::size_t end, MakeGroup make_group,
                      Sink sink, void* ctx) {
  constexpr int K = Q <= 16 ? VESKAR_GLM_K_NARROW : VESKAR_GLM_K_WIDE;
  run_range<Q, K>(z, n, begin, end, make_group, sink, ctx);
}

// lanes is a multiple of 4 and at most 32 (the caller handles wider models).
template <class MakeGroup>
void dispatch(const double* z, std::size_t n, std::size_t lanes, std::size_t begin, std::size_t end,
              MakeGroup make_group, Sink sink, void* ctx) {
  switch (lanes) {
    case 4: run_lanes<4>(z, n, begin, end, make_group, sink, ctx); break;
    case 8: run_lanes<8>(z, n, begin, end, make_group, sink, ctx); break;
    case 12: run_lanes<12>(z, n, begin, end, make_group, sink, ctx); break;
    case 16: run_lanes<16>(z, n, begin, end, make_group, sink, ctx); break;
    case 20: run_lanes<20>(z, n, begin, end, make_group, sink, ctx); break;
    case 24: run_lanes<24>(z, n, begin, end, make_group, sink, ctx); break;
    case 28: run_lanes<28>(z, n, begin, end, make_group, sink, ctx); break;
    case 32: run_lanes<32>(z, n, begin, end, make_group, sink, ctx); break;
    default: break;
  }
}

void dense_kernel(const SampleRows& rows, const DenseSource& src, std::size_t begin, std::size_t end, Sink sink,
                  void* ctx) {
  dispatch(
      rows.z, rows.n, rows.stride, begin, end, [&]<int K>(std::size_t r) { return dense_group<K>(src, r); }, sink, ctx);
}

void packed_kernel(const SampleRows& rows, const PackedSource& src, std::size_t begin, std::size_t end, Sink sink,
                   void* ctx) {
  const double* z = rows.z;
  const std::size_t n = rows.n, lanes = rows.stride;
  if (src.samples)
    dispatch(
        z, n, lanes, begin, end, [&]<int K>(std::size_t r) { return packed_group<K, true>(src, r); }, sink, ctx);
  else
    dispatch(
        z, n, lanes, begin, end, [&]<int K>(std::size_t r) { return packed_group<K, false>(src, r); }, sink, ctx);
}

}  // namespace

#ifdef VESKAR_GLM_KERNEL_SET
Kernels VESKAR_GLM_KERNEL_SET() { return Kernels{dense_kernel, packed_kernel}; }
#endif

}  // namespace veskar::assoc::glm_kernel
