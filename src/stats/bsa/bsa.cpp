/*
 * Runs the bulk-segregant pipeline end to end. It checks the window sizes, filters the depth
 * table, and checks the window steps against the kept chromosomes. It then lays those chromosomes
 * on one axis and writes the raw and smoothed rows, committing both files at the end.
 */
#include "stats/bsa/bsa.hpp"

#include <cmath>

#include "common/error.hpp"
#include "stats/bsa/chromosomes.hpp"
#include "stats/bsa/filter.hpp"
#include "stats/bsa/smooth.hpp"
#include "stats/bsa/write.hpp"

namespace veskar::bsa {

BsaResult bsa_pipeline(const BsaSettings& s, const Pool& pool) {
  // NaN fails every comparison, so a NaN size passes this test and is rejected by the finiteness
  // test below as ValueError; +infinity takes the same path.
  if (s.window_mb <= 0 || s.step_mb <= 0) runtime_error("window_mb and step_mb must be positive");
  if (!std::isfinite(s.window_mb) || !std::isfinite(s.step_mb))
    value_error("window_mb and step_mb must be finite and positive");
  const FilteredTable t = filter_table(s);
  const WindowParameters w = window_parameters(s.window_mb, s.step_mb, s.ed_power);
  check_window_steps(w, t.chromosomes);
  const ChromosomeAxis axis = lay_out_chromosomes(t.chromosomes);

  // Both files appear under their names only when the whole run succeeds.
  BsaOutputs out(s.out_prefix);
  out.write_headers(s.bulk1, s.bulk2);
  out.write_raw(t.chromosomes, axis);
  out.write_smooth(smooth_chromosomes(t.chromosomes, axis, w, pool));
  out.commit();
  return BsaResult{out.raw_path(), out.smooth_path(), t.funnel};
}

}  // namespace veskar::bsa
