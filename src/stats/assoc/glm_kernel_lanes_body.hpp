// GLM accumulation with one marker per vector lane, shared by the vector instruction sets.
//
// Lane k of a vector is marker k of a group, so lane l of the model (y, g, x_0 ...) has one
// accumulator vector: acc_l += z_il · g_i (acc_1 += g_i · g_i), every lane of it its own
// sequential sum over the samples, exactly the sums of the plain loop. Markers past the end
// of a run take the last marker's data in their lanes, and their results are dropped.
//
// Where every dosage of a stretch of samples is 0, 1 or 2 and the model's values are fusable
// (see SampleRows), each product z·g is exact, so a fused multiply-add gives the very bits of
// the multiply followed by the add; those stretches take the fused form. Any other dosage
// (a mean-filled call, a fractional value) sends its stretch through the separate steps.
//
// Included by a per-instruction-set source after its target pragma, with a traits class T:
//   kGroup, kMaxLanes; V (kGroup doubles), C (kGroup 64-bit code lanes);
//   zero, set1, add, mul, fmadd, store;
//   dense_columns(rows, i0, samples, col): col[s] = sample i0 + s of the group's rows,
//     reading nothing past a row; small_integer_dosages(rows, i0, samples <= 32);
//   load_chunks(u64[kGroup]), codes_from_bytes(byte k = marker k), low_codes(C) (the
//     lowest code of each lane), shift2(C), any_missing(C), values(codes, table[4]).
// glm_kernel_body.hpp must be included first. Everything lives in an anonymous namespace:
// one copy per including source.

namespace veskar::assoc::glm_kernel {
namespace {

template <class T, int L, bool Fused>
inline void update(typename T::V (&acc)[L], typename T::V g, const double* zi) {
  if constexpr (Fused) {
    acc[0] = T::fmadd(T::set1(zi[0]), g, acc[0]);
    acc[1] = T::fmadd(g, g, acc[1]);
#pragma GCC unroll 32
    for (int l = 2; l < L; ++l) acc[l] = T::fmadd(T::set1(zi[l]), g, acc[l]);
  } else {
    acc[0] = T::add(acc[0], T::mul(T::set1(zi[0]), g));
    acc[1] = T::add(acc[1], T::mul(g, g));
#pragma GCC unroll 32
    for (int l = 2; l < L; ++l) acc[l] = T::add(acc[l], T::mul(T::set1(zi[l]), g));
  }
}

// Stores the accumulators, once after the sample loop, and hands each marker's lanes to the
// sink.
template <class T, int L>
inline void emit(const typename T::V (&acc)[L], std::size_t first, std::size_t count, Sink sink, void* ctx) {
  alignas(64) double by_lane[L][T::kGroup];
#pragma GCC unroll 32
  for (int l = 0; l < L; ++l) T::store(by_lane[l], acc[l]);
  double lanes[L];
  for (std::size_t k = 0; k < count; ++k) {
    for (int l = 0; l < L; ++l) lanes[l] = by_lane[l][k];
    sink(ctx, first + k, lanes);
  }
}

// Marker of lane k in a group of `count` markers from `first` (idle lanes repeat the last).
inline std::size_t lane_marker(std::size_t first, std::size_t count, std::size_t k) {
  return first + (k < count ? k : count - 1);
}

template <class T, int L, bool Fused>
inline void dense_step(typename T::V (&acc)[L], const float* const (&rows)[T::kGroup], std::size_t i0,
                       std::size_t samples, const double* zi, std::size_t stride_z) {
  typename T::V col[T::kGroup];
  T::dense_columns(rows, i0, samples, col);
  if (samples == T::kGroup) {
#pragma GCC unroll 8
    for (std::size_t s = 0; s < T::kGroup; ++s) update<T, L, Fused>(acc, col[s], zi + s * stride_z);
  } else {
    for (std::size_t s = 0; s < samples; ++s) update<T, L, Fused>(acc, col[s], zi + s * stride_z);
  }
}

// Samples [from, to) of a group of `count` markers from `first` into acc; `from` is a
// multiple of 32.
template <class T, int L>
inline void add_samples(typename T::V (&sums)[L], const SampleRows& model, const DenseSource& src, std::size_t first,
                        std::size_t count, std::size_t from, std::size_t to) {
  constexpr std::size_t G = T::kGroup;
  // Vector types may alias any double, so accumulators reached through a reference would be
  // stored back after every update; a local copy stays in registers.
  typename T::V acc[L];
  for (int l = 0; l < L; ++l) acc[l] = sums[l];
  const float* rows[G];
  for (std::size_t k = 0; k < G; ++k) rows[k] = src.data + lane_marker(first, count, k) * src.stride;
  const double* z = model.z;
  const std::size_t stride_z = model.stride;
  // Stretches of 32 samples: each takes the fused form when all its dosages allow it.
  for (std::size_t t0 = from; t0 < to; t0 += 32) {
    const std::size_t tile = to - t0 < 32 ? to - t0 : 32;
    for (std::size_t k = 0; k < G; ++k) _mm_prefetch(reinterpret_cast<const char*>(rows[k] + t0) + 512, _MM_HINT_T0);
    const bool fused = model.fusable && T::small_integer_dosages(rows, t0, tile);
    for (std::size_t i0 = t0; i0 < t0 + tile; i0 += G) {
      const std::size_t samples = t0 + tile - i0 < G ? t0 + tile - i0 : G;
      if (fused) dense_step<T, L, true>(acc, rows, i0, samples, z + i0 * stride_z, stride_z);
      else dense_step<T, L, false>(acc, rows, i0, samples, z + i0 * stride_z, stride_z);
    }
  }
  for (int l = 0; l < L; ++l) sums[l] = acc[l];
}

template <class T>
inline void packed_tables(const PackedSource& src, const std::size_t (&rows)[T::kGroup], typename T::V (&table)[4]) {
  alignas(64) double t[4][T::kGroup];
  for (std::size_t k = 0; k < T::kGroup; ++k) {
    double v[4];
    packed_dosage_table<double>(src.flip[rows[k]], packed_fill_f64(src.maf[rows[k]]), v);
    for (int c = 0; c < 4; ++c) t[c][k] = v[c];
  }
  for (int c = 0; c < 4; ++c) table[c] = T::load(t[c]);
}

template <class T, int L>
inline void add_samples(typename T::V (&sums)[L], const SampleRows& model, const PackedSource& src, std::size_t first,
                        std::size_t count, std::size_t from, std::size_t to) {
  constexpr std::size_t G = T::kGroup;
  typename T::V acc[L];  // in registers, as above
  for (int l = 0; l < L; ++l) acc[l] = sums[l];
  std::size_t rows[G];
  const std::uint8_t* row_ptr[G];
  for (std::size_t k = 0; k < G; ++k) {
    rows[k] = lane_marker(first, count, k);
    row_ptr[k] = src.data + rows[k] * src.bytes_per_row;
  }
  typename T::V table[4];
  packed_tables<T>(src, rows, table);
  const double* z = model.z;
  const std::size_t n = model.n, stride_z = model.stride;

  if (src.samples) {
    for (std::size_t i = from; i < to; ++i) {
      const std::uint64_t s = src.samples[i];
      const std::size_t byte = static_cast<std::size_t>(s >> 2);
      std::uint64_t packed = 0;  // byte k = marker k's byte holding sample s
      for (std::size_t k = 0; k < G; ++k) packed |= static_cast<std::uint64_t>(row_ptr[k][byte]) << (8 * k);
      packed = (packed >> (2 * (s & 3))) & 0x0303030303030303ull;
      const auto codes = T::codes_from_bytes(packed);
      const auto g = T::values(codes, table);
      if (model.fusable && !T::any_missing(codes)) update<T, L, true>(acc, g, z + i * stride_z);
      else update<T, L, false>(acc, g, z + i * stride_z);
    }
  } else {
    // 32 samples (8 bytes) of each marker per load; the last bytes of a row are copied one
    // by one so that nothing past a row is read.
    for (std::size_t i0 = from; i0 < to; i0 += 32) {
      const std::size_t byte0 = i0 / 4;
      const std::size_t bytes = (n - i0 + 3) / 4 < 8 ? (n - i0 + 3) / 4 : 8;
      alignas(64) std::uint64_t chunk[G];
      if (bytes == 8) {
        for (std::size_t k = 0; k < G; ++k) std::memcpy(&chunk[k], row_ptr[k] + byte0, 8);
      } else {
        for (std::size_t k = 0; k < G; ++k) {
          chunk[k] = 0;
          std::memcpy(&chunk[k], row_ptr[k] + byte0, bytes);
        }
      }
      auto v = T::load_chunks(chunk);
      const std::size_t samples = to - i0 < 32 ? to - i0 : 32;
      const double* zi = z + i0 * stride_z;
      // Codes past n in the last byte can only send this chunk the per-sample way.
      if (model.fusable && !T::any_missing(v)) {
        for (std::size_t s = 0; s < samples; ++s) {
          update<T, L, true>(acc, T::values(T::low_codes(v), table), zi + s * stride_z);
          v = T::shift2(v);
        }
      } else {
        // A missing call of one marker leaves the other samples of the chunk exact.
        for (std::size_t s = 0; s < samples; ++s) {
          const auto codes = T::low_codes(v);
          if (model.fusable && !T::any_missing(codes))
            update<T, L, true>(acc, T::values(codes, table), zi + s * stride_z);
          else update<T, L, false>(acc, T::values(codes, table), zi + s * stride_z);
          v = T::shift2(v);
        }
      }
    }
  }
  for (int l = 0; l < L; ++l) sums[l] = acc[l];
}

// Samples per tile: a tile of the sample rows (about 256 KiB) stays in cache while every
// group of a run passes over it, instead of the whole model streaming from memory once per
// group when n is large. A multiple of 32.
inline std::size_t sample_tile(std::size_t stride) {
  const std::size_t t = (std::size_t{256} * 1024 / (stride * sizeof(double))) / 32 * 32;
  return t < 32 ? 32 : t;
}

template <class T, int L, class Source>
void range(const SampleRows& rows, const Source& src, std::size_t begin, std::size_t end, Sink sink, void* ctx) {
  constexpr std::size_t G = T::kGroup;
  using V = typename T::V;
  const std::size_t n = rows.n, tile = sample_tile(rows.stride);
  if (n <= tile) {
    for (std::size_t r = begin; r < end; r += G) {
      const std::size_t count = end - r < G ? end - r : G;
      V acc[L];
      for (int l = 0; l < L; ++l) acc[l] = T::zero();
      add_samples<T, L>(acc, rows, src, r, count, 0, n);
      emit<T, L>(acc, r, count, sink, ctx);
    }
    return;
  }
  // Tiles outer, groups inner; each group's accumulators wait here between tiles. Every
  // accumulator still takes its samples in order.
  const std::size_t groups = (end - begin + G - 1) / G;
  V* saved = new V[groups * L];
  for (std::size_t t0 = 0; t0 < n; t0 += tile) {
    const std::size_t t1 = n - t0 < tile ? n : t0 + tile;
    for (std::size_t gi = 0; gi < groups; ++gi) {
      const std::size_t r = begin + gi * G;
      V acc[L];
      for (int l = 0; l < L; ++l) acc[l] = t0 == 0 ? T::zero() : saved[gi * L + l];
      add_samples<T, L>(acc, rows, src, r, end - r < G ? end - r : G, t0, t1);
      for (int l = 0; l < L; ++l) saved[gi * L + l] = acc[l];
    }
  }
  for (std::size_t gi = 0; gi < groups; ++gi) {
    const std::size_t r = begin + gi * G;
    V acc[L];
    for (int l = 0; l < L; ++l) acc[l] = saved[gi * L + l];
    emit<T, L>(acc, r, end - r < G ? end - r : G, sink, ctx);
  }
  delete[] saved;
}

template <class Source>
using RangeFn = void (*)(const SampleRows&, const Source&, std::size_t, std::size_t, Sink, void*);

template <class T, class Source, std::size_t... I>
constexpr auto range_table(std::index_sequence<I...>) {
  return std::array<RangeFn<Source>, sizeof...(I)>{range<T, static_cast<int>(I) + 2, Source>...};
}

// q0 + 2 model lanes up to T::kMaxLanes take the register-resident form; wider models the
// lane-vector kernels of the same instruction set (`wide`).
template <class T, class Source>
void marker_lanes(const SampleRows& rows, const Source& src, std::size_t begin, std::size_t end, Sink sink, void* ctx,
                  RangeFn<Source> wide) {
  static constexpr auto table = range_table<T, Source>(std::make_index_sequence<T::kMaxLanes - 1>{});
  if (rows.used > static_cast<std::size_t>(T::kMaxLanes)) return wide(rows, src, begin, end, sink, ctx);
  table[rows.used - 2](rows, src, begin, end, sink, ctx);
}

// The kernel set of traits T; models too wide for its registers take the lane-vector
// kernels of glm_kernel_body.hpp built for the same instruction set.
template <class T>
void lanes_dense(const SampleRows& rows, const DenseSource& src, std::size_t begin, std::size_t end, Sink sink,
                 void* ctx) {
  marker_lanes<T>(rows, src, begin, end, sink, ctx, dense_kernel);
}
template <class T>
void lanes_packed(const SampleRows& rows, const PackedSource& src, std::size_t begin, std::size_t end, Sink sink,
                  void* ctx) {
  marker_lanes<T>(rows, src, begin, end, sink, ctx, packed_kernel);
}
template <class T>
Kernels lane_kernels() {
  return Kernels{lanes_dense<T>, lanes_packed<T>};
}

}  // namespace
}  // namespace veskar::assoc::glm_kernel
