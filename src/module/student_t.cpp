// Two-sided Student-t p-values of statistics the caller computed (for example the Wald
// statistics of a mixed-model scan, tested as GEMMA does).
#include <cstdint>
#include <vector>

#include "math/student_t.hpp"
#include "module/binding.hpp"

namespace veskar::py {

VESKAR_FUNCTION(student_t_p_f64) {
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
