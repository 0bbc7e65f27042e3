// Window smoothing: for each chromosome, windows of a fixed width whose centre steps along
// from the first position; a window with enough variants gives one line of means.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/call_context.hpp"
#include "stats/bsa/chromosomes.hpp"

namespace veskar::bsa {

// Width, half width and step in base pairs; windows holding fewer than min_snps variants
// (max(5, floor(width / 10^4))) give no line.
struct WindowParameters {
  double window = 0, half = 0, step = 0;
  std::uint64_t min_snps = 5;
  std::int32_t ed_power = 4;
};
WindowParameters window_parameters(double window_mb, double step_mb, std::int32_t ed_power);

// Window settings the loop can honour on these chromosomes: ValueError "step_mb is too small to
// move the window at positions near {m}" when a step would not move the centre at the data's
// coordinates, "step_mb gives more than 1000000000 window positions" beyond that many in all.
void check_window_steps(const WindowParameters& w, const std::vector<ChromosomeRows>& chromosomes);

// Lines (without line end) of one chromosome: name, off + c, c, the window means of idx1,
// idx2, delta and ED^ed_power (infinite only for a window that holds an infinite term), and
// the tricube-weighted mean of G. No line when the chromosome spans less than one window.
std::vector<std::string> smooth_chromosome(const std::string& name, const std::vector<double>& pos,
                                           const std::vector<double>& idx1, const std::vector<double>& idx2,
                                           const std::vector<double>& delta, const std::vector<double>& ed,
                                           const std::vector<double>& g, double offset, const WindowParameters& w);
// smooth_chromosome of every chromosome, in axis order, the chromosomes shared out among the
// pool's workers; the lines do not depend on how many there are.
std::vector<std::vector<std::string>> smooth_chromosomes(const std::vector<ChromosomeRows>& chromosomes,
                                                         const ChromosomeAxis& axis, const WindowParameters& w,
                                                         const Pool& pool);

}  // namespace veskar::bsa
