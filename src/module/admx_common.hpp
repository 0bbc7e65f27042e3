// Shared boundary helpers of the ADMIXTURE entry points: the shape texts of their messages,
// and the overlap test for arrays written in place.
#pragma once

#include <string>
#include <vector>

#include "common/overlap.hpp"
#include "module/binding.hpp"
#include "stats/adamixture/admx.hpp"

namespace veskar::py::admx_boundary {

// Message text from pieces (appending avoids a spurious GCC 12 -Wrestrict on operator+).
template <class... Parts>
std::string text(const Parts&... parts) {
  std::string r;
  (r.append(parts), ...);
  return r;
}
inline std::string num(std::size_t v) { return std::to_string(v); }

// "[3, 4]"
template <class T>
std::string shape_list(const Array<T, 2>& a) {
  return text("[", num(a.shape(0)), ", ", num(a.shape(1)), "]");
}

// An array written in place, taken with any number of dimensions: a wrong count is reported
// with the function's own shape message, which lists the array's dimensions.
template <class T>
struct OutArg {
  PyArrayObject* a;
  const char* name;
  int ndim() const { return PyArray_NDIM(a); }
  std::size_t dim(int d) const { return static_cast<std::size_t>(PyArray_DIM(a, d)); }
  bool is(std::size_t rows, std::size_t cols) const { return ndim() == 2 && dim(0) == rows && dim(1) == cols; }
  bool same_as(const OutArg& o) const {
    if (ndim() != o.ndim()) return false;
    for (int d = 0; d < ndim(); ++d)
      if (dim(d) != o.dim(d)) return false;
    return true;
  }
  // "[3, 4]"
  std::string shape_text() const {
    std::string r = "[";
    for (int d = 0; d < ndim(); ++d) r.append(d ? ", " : "").append(num(dim(d)));
    return r + "]";
  }
  std::vector<std::size_t> dims() const {
    std::vector<std::size_t> d(static_cast<std::size_t>(ndim()));
    for (int i = 0; i < ndim(); ++i) d[static_cast<std::size_t>(i)] = dim(i);
    return d;
  }
  bool c_contiguous() const { return PyArray_IS_C_CONTIGUOUS(a); }
  // Once the dimensions are checked.
  Array<T, 2> array() const { return Array<T, 2>(Ref::borrowed(reinterpret_cast<PyObject*>(a)), name); }
};
template <class T>
OutArg<T> out_arg(const Args& args, const char* name) {
  return OutArg<T>{args.any_dim_array<T>(name), name};
}

template <class T, class U>
bool same_shape(const Array<T, 2>& a, const Array<U, 2>& b) {
  return a.shape(0) == b.shape(0) && a.shape(1) == b.shape(1);
}

template <class T>
void require_c_contiguous(const Array<T, 2>& a, const char* message) {
  if (!a.c_contiguous()) runtime_error(message);
}

template <class T, int N>
ByteRange memory_of(const Array<T, N>& a) {
  std::size_t shape[N];
  std::ptrdiff_t strides[N];
  for (int d = 0; d < N; ++d) {
    shape[d] = a.shape(d);
    strides[d] = PyArray_STRIDE(a.array(), d);
  }
  return byte_range(a.name(), a.data(), shape, strides, N, sizeof(T));
}

template <class T, int N>
Shaped shaped(const Array<T, N>& a) {
  return {a.name(), dims_of(a)};
}
template <class T>
Shaped shaped(const OutArg<T>& a) {
  return {a.name, a.dims()};
}

// Arguments that must share one 2-D shape: the 2-D shape most of them have is expected (the
// earlier one on a tie: the earlier arguments set it), and the first without it is blamed.
[[noreturn]] inline void refuse_unequal_shapes(const std::vector<Shaped>& args, const std::string& old_message) {
  const std::vector<std::size_t>* agreed = nullptr;
  std::size_t best = 0;
  for (const auto& a : args) {
    if (a.dims.size() != 2) continue;
    std::size_t votes = 0;
    for (const auto& b : args) votes += b.dims == a.dims;
    if (votes > best) best = votes, agreed = &a.dims;
  }
  if (agreed) {
    std::vector<const Shaped*> same;
    for (const auto& b : args)
      if (b.dims == *agreed) same.push_back(&b);
    for (const auto& a : args)
      if (a.dims != *agreed) refuse_shape(a, *agreed, same, old_message);
  }
  input_error(old_message);
}

// G (M, N), P (M, K) and Q (N, K): unless they agree, "shape mismatch: G=(M,N), P=(M,K),
// Q=(N,K)" after the shapes of the argument out of step with both others (a transposed g),
// else of the later of the two that disagree (g sets M and N).
template <class T>
void check_gpq_shapes(const Array<const std::uint8_t, 2>& g, const Array<const T, 2>& p, const Array<const T, 2>& q,
                      const char* p_label = "P", const char* q_label = "Q") {
  if (g.shape(0) == p.shape(0) && g.shape(1) == q.shape(0) && p.shape(1) == q.shape(1)) return;
  const std::string old =
      text("shape mismatch: G=(", num(g.shape(0)), ",", num(g.shape(1)), "), ", p_label, "=(", num(p.shape(0)), ",",
           num(p.shape(1)), "), ", q_label, "=(", num(q.shape(0)), ",", num(q.shape(1)), ")");
  const Shaped s[3] = {shaped(g), shaped(p), shaped(q)};
  // Where each axis's extent is also found: {argument, axis}.
  constexpr int kShared[3][2][2] = {{{1, 0}, {2, 0}}, {{0, 0}, {2, 1}}, {{0, 1}, {1, 1}}};
  int blamed = 0;
  std::size_t worst = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t wrong = 0;
    for (int ax = 0; ax < 2; ++ax) {
      const auto& [o, oax] = kShared[i][ax];
      wrong += s[i].dims[static_cast<std::size_t>(ax)] != s[o].dims[static_cast<std::size_t>(oax)];
    }
    if (wrong > 0 && wrong >= worst) blamed = i, worst = wrong;
  }
  std::vector<std::size_t> expected(2);
  for (int ax = 0; ax < 2; ++ax) {
    const auto& [o, oax] = kShared[blamed][ax];
    expected[static_cast<std::size_t>(ax)] = s[o].dims[static_cast<std::size_t>(oax)];
  }
  std::vector<const Shaped*> others;
  for (int i = 0; i < 3; ++i)
    if (i != blamed) others.push_back(&s[i]);
  refuse_shape(s[blamed], expected, others, old);
}

inline void refuse_empty_k(std::size_t k) {
  if (k == 0) runtime_error("K must be at least 1");
}

}  // namespace veskar::py::admx_boundary
