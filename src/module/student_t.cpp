// Two-sided Student-t p-values of statistics the caller computed (for example the Wald
// statistics of a mixed-model scan, tested as GEMMA does).
#include <cstdint>
#include <vector>

#include "math/student_t.hpp"
#include "module/binding.hpp"

namespace veskar::py {

VESKAR_FUNCTION(student_t_p_f64, "student_t_p_f64(t, df)",
                "Two-sided p-values of Student-t statistics.\n"
                "\n"
                "``P(|T| >= |t|)`` for T following Student's t distribution with `df` degrees of freedom,\n"
                "through the regularised incomplete beta function, the p-values of the GLM scans. A\n"
                "squared statistic is an F(1, df) statistic, so this is also the F test of one\n"
                "coefficient (GEMMA's Wald p-value with df = n - q - 1).\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "t : numpy.ndarray of float64, shape (m,)\n"
                "    The statistics; any stride.\n"
                "df : int\n"
                "    Degrees of freedom; at least 1.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "numpy.ndarray of float64, shape (m,)\n"
                "    The p-values, within [2.2250738585072014e-308, 1]; NaN where `t` is NaN, the\n"
                "    smallest value for an infinite `t`.\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    \"df must be > 0\".\n"
                "TypeError\n"
                "    For an argument of the wrong type, dtype or number of dimensions.\n"
                "OverflowError\n"
                "    For a negative `df` or one above 4294967295.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> p = veskar.student_t_p_f64(np.array([0.0, 2.0, -2.0, np.nan]), 10)\n"
                ">>> p.round(6)\n"
                "array([1.      , 0.073388, 0.073388,      nan])\n") {
  auto t = args.array<const double, 1>("t");
  const std::uint32_t df = args.u32("df");
  if (df == 0) runtime_error("df must be > 0");
  const Flat<const double> values(t);
  const math::StudentT dist(df);
  std::vector<double> p(values.size());
  math::student_t_two_sided_p_many(dist, values.data(), p.data(), values.size());
  return hand_over(std::move(p), {values.size()}).release();
}

}  // namespace veskar::py
