// bayesa, bayesb, bayescpi: argument conversion, entry checks, the data's views, and the
// sampler run with the interpreter lock released.
#include "module/binding.hpp"
#include "module/call_args.hpp"
#include "stats/bayes/bayes.hpp"

namespace veskar::py {

namespace {

using bayes::BayesMethod;
using bayes::BayesSettings;

// The data of one call: y copied, m and x seen in place when C-contiguous float64 (a
// biobank marker matrix is not copied) and copied otherwise; x None is one column of ones.
struct BayesInput {
  std::vector<double> y, ones;
  std::optional<Array<const double, 2>> m_array, x_array;
  std::optional<RowMajor<const double>> m, x;
  RowMajorView<double> m_view, x_view;
};

// Converts the arguments in signature order and checks them.
void convert(Args& args, BayesMethod method, BayesSettings& s, BayesInput& in) {
  auto y = args.array<const double, 1>("y");
  in.m_array.emplace(args.array<const double, 2>("m"));
  auto x = args.opt_array<const double, 2>("x");
  s.n_iter = args.u64("n_iter", 200);
  s.burnin = args.u64("burnin", 100);
  s.thin = args.u64("thin", 1);
  s.r2 = args.f64("r2", 0.5);
  s.df0_b = args.f64("df0_b", 5.0);
  if (method != BayesMethod::Cpi) {
    s.shape0 = args.f64("shape0", 1.1);
    s.rate0 = args.opt_f64("rate0");
  }
  s.s0_b = args.opt_f64("s0_b");
  if (method != BayesMethod::A) {
    s.prob_in = args.f64("prob_in", 0.5);
    s.counts = args.f64("counts", 10.0);
  }
  s.df0_e = args.f64("df0_e", 5.0);
  s.s0_e = args.opt_f64("s0_e");
  if (method == BayesMethod::A) s.min_abs_beta = args.f64("min_abs_beta", 1e-9);
  s.seed = args.opt_u64("seed");

  const std::size_t n = y.shape(0);
  bayes::check_bayes_settings(method, s);
  // The samples of y, the columns of m and the rows of x: the one out of step is blamed.
  std::vector<Axis> samples{axis_of(y, 0), axis_of(*in.m_array, 1)};
  if (x) samples.push_back(axis_of(*x, 0));
  if (in.m_array->shape(1) != n) shared_extent(samples, "M cols must match len(y)");
  if (x && x->shape(0) != n) shared_extent(samples, "X rows must match len(y)");
  bayes::check_bayes_settings_finite(method, s);
  in.y.resize(n);
  for (std::size_t i = 0; i < n; ++i) in.y[i] = y.at(i);
  in.m.emplace(*in.m_array);
  in.m_view = row_major_view(*in.m);
  if (x) {
    in.x_array.emplace(std::move(*x));
    in.x.emplace(*in.x_array);
    in.x_view = row_major_view(*in.x);
  } else {
    in.ones.assign(n, 1.0);
    in.x_view = RowMajorView<double>{in.ones.data(), n, 1};
  }
  bayes::check_finite_values(in.y, "y");
  bayes::check_finite_values(in.m_view, "m");
  bayes::check_finite_values(in.x_view, "x");
}

Ref to_float(double v) { return own(PyFloat_FromDouble(v)); }

PyObject* result_tuple(Ref beta, Ref alpha, Ref var_b, double var_e, double h2, double h2_var) {
  Ref e = to_float(var_e), h = to_float(h2), hv = to_float(h2_var);
  return check(PyTuple_Pack(6, beta.get(), alpha.get(), var_b.get(), e.get(), h.get(), hv.get()));
}

template <class Sampler>
PyObject* run_ab(Args& args, BayesMethod method, Sampler sampler) {
  BayesSettings s;
  BayesInput in;
  convert(args, method, s, in);
  bayes::BayesResult r;
  const CallHooks hooks{.interrupt = scan_interrupt_hook()};
  run_without_python_lock([&] { r = sampler(in.y, in.m_view, in.x_view, s, hooks); });
  const std::size_t p = r.beta.size(), q = r.alpha.size();
  return result_tuple(hand_over(std::move(r.beta), {p}), hand_over(std::move(r.alpha), {q}),
                      hand_over(std::move(r.var_b), {p}), r.var_e, r.h2, r.h2_var);
}

}  // namespace

VESKAR_FUNCTION(bayesa) { return run_ab(args, BayesMethod::A, bayes::bayesa_sampler); }

VESKAR_FUNCTION(bayesb) { return run_ab(args, BayesMethod::B, bayes::bayesb_sampler); }

VESKAR_FUNCTION(bayescpi) {
  BayesSettings s;
  BayesInput in;
  convert(args, BayesMethod::Cpi, s, in);
  bayes::BayesCpiResult r;
  const CallHooks hooks{.interrupt = scan_interrupt_hook()};
  run_without_python_lock([&] { r = bayes::bayescpi_sampler(in.y, in.m_view, in.x_view, s, hooks); });
  const std::size_t p = r.beta.size(), q = r.alpha.size();
  return result_tuple(hand_over(std::move(r.beta), {p}), hand_over(std::move(r.alpha), {q}), to_float(r.var_b), r.var_e,
                      r.h2, r.h2_var);
}

}  // namespace veskar::py
