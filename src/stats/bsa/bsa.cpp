#include "stats/bsa/bsa.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "common/error.hpp"
#include "common/number_text.hpp"
#include "common/os_error.hpp"
#include "common/output_file.hpp"
#include "common/threads.hpp"
#include "common/utf8.hpp"
#include "io/bsaio/depth_table.hpp"
#include "io/gfcore/field_checks.hpp"

namespace veskar::bsa {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
// More window positions than this is refused: the loop would run for hours and hold every
// line in memory.
constexpr double kMaxWindowPositions = 1e9;

std::int64_t saturate(__int128 v) {
  if (v > kI64Max) return kI64Max;
  if (v < kI64Min) return kI64Min;
  return static_cast<std::int64_t>(v);
}
std::int64_t add_sat(std::int64_t a, std::int64_t b) { return saturate(static_cast<__int128>(a) + b); }

double log_term(double o, double e) {
  o = std::max(o, 1e-10);
  e = std::max(e, 1e-10);
  return o * std::log(o / e);
}

// Repeated squaring, as for an integer power: a negative power gives the reciprocal.
double powi(double a, std::int32_t b) {
  const bool recip = b < 0;
  double r = 1;
  for (;;) {
    if (b & 1) r *= a;
    b /= 2;
    if (b == 0) break;
    a *= a;
  }
  return recip ? 1 / r : r;
}

struct Group {
  std::string name;
  std::vector<double> pos, idx1, idx2, delta, ed, g;
};

struct Table {
  std::vector<Group> groups;
  FunnelCounts funnel{};
};

enum Counter : std::size_t {
  kInputRows,
  kColumns,
  kMinDp1,
  kMinDp2,
  kMinGq1,
  kMinGq2,
  kTotalMin,
  kTotalMax,
  kDepthDiff,
  kRefFreq,
  kValidChr,
  kValidPos,
  kKept
};

// Both outputs begin each line with the chromosome and head their columns with the bulk names:
// a line break in either would split a row for line-based readers (pandas takes a lone carriage
// return as a line end).
void check_output_text(const std::string& what, const std::string& name, const std::string& path, std::uint64_t line) {
  try {
    gfcore::check_text_field(name, what + " '" + name + "'");
  } catch (const BoundaryError& e) {
    runtime_error(path_text(path) + ":" + std::to_string(line) + ": " + e.message());
  }
}

Table read_table(const BsaSettings& s) {
  bsaio::DepthTableReader reader(s.input_path);
  const bsaio::DepthColumns c = reader.columns(s.bulk1, s.bulk2);
  const std::size_t last = c.last();
  check_output_text("bulk1", s.bulk1, s.input_path, 1);
  check_output_text("bulk2", s.bulk2, s.input_path, 1);

  Table t;
  auto& f = t.funnel;
  std::unordered_map<std::string, std::size_t> group_of;
  // Chromosome fields repeat row after row: normalise each distinct text once.
  std::unordered_map<std::string, std::optional<std::string>> names;
  std::string last_chrom_field;
  const std::optional<std::string>* last_name = nullptr;
  std::vector<std::string_view> fields;
  const double fa = s.ref_allele_freq;
  while (reader.next_row(fields, last + 1)) {
    ++f[kInputRows];
    if (fields.size() <= last) {
      ++f[kColumns];
      continue;
    }
    const std::int64_t dp1 = bsaio::parse_count(fields[c.dp1]), dp2 = bsaio::parse_count(fields[c.dp2]);
    const std::int64_t gq1 = bsaio::parse_count(fields[c.gq1]), gq2 = bsaio::parse_count(fields[c.gq2]);
    const std::int64_t total = add_sat(dp1, dp2);
    const std::int64_t diff = saturate(static_cast<__int128>(dp1) - dp2);
    const std::int64_t abs_diff = diff == kI64Min ? kI64Max : (diff < 0 ? -diff : diff);
    if (dp1 < s.min_dp) {
      ++f[kMinDp1];
      continue;
    }
    if (dp2 < s.min_dp) {
      ++f[kMinDp2];
      continue;
    }
    if (gq1 < s.min_gq) {
      ++f[kMinGq1];
      continue;
    }
    if (gq2 < s.min_gq) {
      ++f[kMinGq2];
      continue;
    }
    if (total < s.total_dp_min) {
      ++f[kTotalMin];
      continue;
    }
    if (total > s.total_dp_max) {
      ++f[kTotalMax];
      continue;
    }
    if (abs_diff > s.depth_difference) {
      ++f[kDepthDiff];
      continue;
    }
    const std::int64_t alt1 = bsaio::alt_count(fields[c.ad1]), alt2 = bsaio::alt_count(fields[c.ad2]);
    if (dp1 < 1 || dp2 < 1) continue;
    const double idx1 = static_cast<double>(alt1) / static_cast<double>(dp1);
    const double idx2 = static_cast<double>(alt2) / static_cast<double>(dp2);
    if ((idx1 < fa && idx2 < fa) || (idx1 > 1 - fa && idx2 > 1 - fa)) {
      ++f[kRefFreq];
      continue;
    }
    const std::string_view chrom = fields[c.chrom];
    if (!last_name || chrom != last_chrom_field) {
      last_chrom_field.assign(chrom);
      auto it = names.find(last_chrom_field);
      if (it == names.end()) it = names.emplace(last_chrom_field, normalise_chromosome(chrom)).first;
      last_name = &it->second;
    }
    if (!*last_name) {
      ++f[kValidChr];
      continue;
    }
    const auto position = parse_f64(trim_unicode_space(fields[c.pos]));
    if (!position || !std::isfinite(*position)) {
      ++f[kValidPos];
      continue;
    }
    const RowStatistics r = bsa_row_statistics(dp1, dp2, alt1, alt2);
    auto [git, fresh] = group_of.emplace(**last_name, t.groups.size());
    if (fresh) {
      check_output_text("chromosome", **last_name, s.input_path, reader.line_number());
      t.groups.push_back(Group{**last_name, {}, {}, {}, {}, {}, {}});
    }
    Group& grp = t.groups[git->second];
    grp.pos.push_back(*position);
    grp.idx1.push_back(r.idx1);
    grp.idx2.push_back(r.idx2);
    grp.delta.push_back(r.delta);
    grp.ed.push_back(r.ed);
    grp.g.push_back(r.g);
    ++f[kKept];
  }
  return t;
}

// Window settings the loop can honour: finite, advancing at the data's coordinates, and a
// bounded number of window positions.
void check_window_steps(const WindowParameters& w, const std::vector<Group>& groups) {
  double positions = 0;
  for (const auto& g : groups) {
    const double first = g.pos.front(), last = g.pos.back();
    if (!(last - first >= w.window)) continue;  // gives no line
    const double m = std::max(std::fabs(first + w.step), std::fabs(last));
    if (!(m + w.step > m) || !(-m + w.step > -m))
      value_error("step_mb is too small to move the window at positions near " + std::to_string(m));
    positions += (last - first) / w.step;
  }
  if (positions > kMaxWindowPositions)
    value_error("step_mb gives more than " + std::to_string(static_cast<long long>(kMaxWindowPositions)) +
                " window positions");
}

// An output step whose system failure becomes the run's message "{what}{system text}".
template <class Step>
void output_step(const std::string& what, Step step) {
  try {
    step();
  } catch (const BoundaryError& e) {
    if (e.kind() != ErrorKind::OSError) throw;
    runtime_error(what + e.message());
  }
}

void append_raw_line(std::string& out, const std::string& name, double offset, const Group& g, std::size_t k) {
  out.append(name);
  out.push_back('\t');
  append_fixed(out, offset + g.pos[k], 4);
  out.push_back('\t');
  append_fixed(out, g.pos[k], 4);
  for (double v : {g.idx1[k], g.idx2[k], g.delta[k], g.ed[k], g.g[k]}) {
    out.push_back('\t');
    append_fixed(out, v, 6);
  }
  out.push_back('\n');
}

}  // namespace

std::optional<std::string> normalise_chromosome(std::string_view field) {
  std::string upper = to_unicode_upper(trim_unicode_space(field));
  std::string_view name = upper;
  if (name.size() >= 3 && name.substr(0, 3) == "CHR") name.remove_prefix(3);
  name = trim_unicode_space(name);
  if (name.empty() || name == "NA" || name == "NAN" || name == "NULL") return std::nullopt;
  if (const auto v = parse_f64(name)) {
    // Truncated towards zero, saturating at the 64-bit range (NaN is 0).
    std::int64_t i = 0;
    if (*v >= 9223372036854775808.0) i = kI64Max;
    else if (*v <= -9223372036854775808.0) i = kI64Min;
    else if (!std::isnan(*v)) i = static_cast<std::int64_t>(std::trunc(*v));
    return std::to_string(i);
  }
  return std::string(name);
}

int compare_chromosomes(const std::string& a, const std::string& b) {
  const auto va = parse_f64(a), vb = parse_f64(b);
  if (va && vb) return *va < *vb ? -1 : (*vb < *va ? 1 : 0);
  if (va) return -1;
  if (vb) return 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

RowStatistics bsa_row_statistics(std::int64_t dp1, std::int64_t dp2, std::int64_t alt1, std::int64_t alt2) {
  RowStatistics r{};
  r.idx1 = static_cast<double>(alt1) / static_cast<double>(dp1);
  r.idx2 = static_cast<double>(alt2) / static_cast<double>(dp2);
  r.delta = r.idx2 - r.idx1;
  r.ed = std::sqrt(r.delta * (r.delta + r.delta));
  const std::int64_t ref1 = std::max<std::int64_t>(saturate(static_cast<__int128>(dp1) - alt1), 0);
  const std::int64_t ref2 = std::max<std::int64_t>(saturate(static_cast<__int128>(dp2) - alt2), 0);
  const std::int64_t tot1 = add_sat(alt1, ref1);
  const std::int64_t n = add_sat(add_sat(tot1, ref2), alt2);
  if (n <= 0) {
    r.g = std::numeric_limits<double>::quiet_NaN();
    return r;
  }
  const double np = static_cast<double>(n) + 1e-10;
  const double rr = static_cast<double>(add_sat(ref1, ref2)), aa = static_cast<double>(add_sat(alt1, alt2));
  const double t1 = static_cast<double>(tot1), t2 = static_cast<double>(add_sat(alt2, ref2));
  const double g =
      (((0 + log_term(static_cast<double>(ref1), t1 * rr / np)) + log_term(static_cast<double>(alt1), t1 * aa / np)) +
       log_term(static_cast<double>(ref2), rr * t2 / np)) +
      log_term(static_cast<double>(alt2), aa * t2 / np);
  r.g = 2 * g;
  return r;
}

WindowParameters window_parameters(double window_mb, double step_mb, std::int32_t ed_power) {
  WindowParameters w;
  w.window = window_mb * 1e6;
  w.half = w.window * 0.5;
  w.step = step_mb * 1e6;
  const double need = std::floor(w.window * 0.0001);
  w.min_snps = need >= 1.8446744073709552e19 ? std::numeric_limits<std::uint64_t>::max()
                                             : std::max<std::uint64_t>(5, static_cast<std::uint64_t>(need));
  w.ed_power = ed_power;
  return w;
}

std::vector<std::string> smooth_chromosome(const std::string& name, const std::vector<double>& pos,
                                           const std::vector<double>& idx1, const std::vector<double>& idx2,
                                           const std::vector<double>& delta, const std::vector<double>& ed,
                                           const std::vector<double>& g, double offset, const WindowParameters& w) {
  std::vector<std::string> lines;
  const std::size_t o = pos.size();
  if (o == 0 || !(pos[o - 1] - pos[0] >= w.window)) return lines;
  // Prefix sums of the four averaged columns. ED^p may be infinite (ED = 0 with a negative
  // power, or an overflow): such terms are counted apart, so that they make only the windows
  // holding them infinite instead of every later difference inf - inf.
  std::vector<double> p1(o + 1, 0.0), p2(o + 1, 0.0), pd(o + 1, 0.0), pe(o + 1, 0.0);
  std::vector<std::size_t> pe_inf(o + 1, 0);
  for (std::size_t k = 0; k < o; ++k) {
    p1[k + 1] = p1[k] + idx1[k];
    p2[k + 1] = p2[k] + idx2[k];
    pd[k + 1] = pd[k] + delta[k];
    const double e = powi(ed[k], w.ed_power);  // >= 0: ED is never negative
    const bool inf = std::isinf(e);
    pe[k + 1] = inf ? pe[k] : pe[k] + e;
    pe_inf[k + 1] = pe_inf[k] + inf;
  }
  // The mean of ED^p over [lo, hi). Once finite terms overflow the running total, later
  // windows are summed directly.
  auto ed_mean = [&](std::size_t lo, std::size_t hi, double cnt) {
    if (pe_inf[hi] != pe_inf[lo]) return std::numeric_limits<double>::infinity();
    if (std::isfinite(pe[hi])) return (pe[hi] - pe[lo]) / cnt;
    double sum = 0;
    for (std::size_t k = lo; k < hi; ++k) sum += powi(ed[k], w.ed_power);
    return sum / cnt;
  };
  // First index whose position is >= x (strict = false) or > x (strict = true); positions are
  // taken as ascending, and an unsorted chromosome still ends in range.
  auto first_index = [&](double x, bool strict) {
    std::size_t lo = 0, hi = o;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (strict ? pos[mid] <= x : pos[mid] < x) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  std::string line;
  for (double c = pos[0] + w.step; c < pos[o - 1]; c += w.step) {
    const std::size_t lo = first_index(c - w.half, false), hi = first_index(c + w.half, true);
    const std::size_t count = hi > lo ? hi - lo : 0;
    if (count < w.min_snps) continue;
    const double cnt = static_cast<double>(count);
    double sw = 0, swg = 0;
    for (std::size_t k = lo; k < hi; ++k) {
      const double r = std::fabs(pos[k] - c) / w.half;
      if (r > 1) continue;
      double t = 1 - r * (r * r);
      t = t * (t * t);
      sw += t;
      swg += t * g[k];
    }
    line.assign(name);
    line.push_back('\t');
    append_fixed(line, offset + c, 4);
    line.push_back('\t');
    append_fixed(line, c, 4);
    for (double v : {(p1[hi] - p1[lo]) / cnt, (p2[hi] - p2[lo]) / cnt, (pd[hi] - pd[lo]) / cnt, ed_mean(lo, hi, cnt),
                     sw > 0 ? swg / sw : std::numeric_limits<double>::quiet_NaN()}) {
      line.push_back('\t');
      append_fixed(line, v, 6);
    }
    lines.push_back(line);
  }
  return lines;
}

BsaResult bsa_pipeline(const BsaSettings& s) {
  if (s.window_mb <= 0 || s.step_mb <= 0) runtime_error("window_mb and step_mb must be positive");
  if (!std::isfinite(s.window_mb) || !std::isfinite(s.step_mb))
    value_error("window_mb and step_mb must be finite and positive");
  Table t = read_table(s);
  const WindowParameters w = window_parameters(s.window_mb, s.step_mb, s.ed_power);
  check_window_steps(w, t.groups);

  std::vector<std::size_t> order(t.groups.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return compare_chromosomes(t.groups[a].name, t.groups[b].name) < 0;
  });
  double genome = 0;
  for (std::size_t i : order) genome += t.groups[i].pos.back();
  const double gap = std::floor(0.02 * genome);
  std::vector<double> offsets(order.size(), 0.0);
  for (std::size_t r = 1; r < order.size(); ++r)
    offsets[r] = offsets[r - 1] + (gap + t.groups[order[r - 1]].pos.back());

  BsaResult result;
  result.raw_path = s.out_prefix + "_raw.tsv";
  result.smooth_path = s.out_prefix + "_smooth.tsv";
  result.funnel = t.funnel;
  // Both files appear under their names only when the whole run succeeds.
  std::optional<OutputFile> raw, smooth;
  output_step("failed to create " + result.raw_path + ": ", [&] { raw.emplace(result.raw_path); });
  output_step("failed to create " + result.smooth_path + ": ", [&] { smooth.emplace(result.smooth_path); });
  const std::string delta_name = "Delta.SNPindex(" + s.bulk2 + "-" + s.bulk1 + ")";
  const std::string head = "chr\tpos\tpos_raw\t" + s.bulk1 + ".SNPindex\t" + s.bulk2 + ".SNPindex\t" + delta_name;
  output_step("failed to write raw header: ", [&] { raw->write(head + "\tED\tG\n"); });
  output_step("failed to write smooth header: ", [&] { smooth->write(head + "\tED_power\tGprime\n"); });
  std::string line;
  output_step("failed to write raw data: ", [&] {
    for (std::size_t r = 0; r < order.size(); ++r) {
      const Group& g = t.groups[order[r]];
      for (std::size_t k = 0; k < g.pos.size(); ++k) {
        line.clear();
        append_raw_line(line, g.name, offsets[r], g, k);
        raw->write(line);
      }
    }
  });
  std::vector<std::vector<std::string>> smoothed(order.size());
  pool_parallel_for(nullptr, 0, order.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      const Group& g = t.groups[order[r]];
      smoothed[r] = smooth_chromosome(g.name, g.pos, g.idx1, g.idx2, g.delta, g.ed, g.g, offsets[r], w);
    }
  });
  output_step("failed to write smooth data: ", [&] {
    for (const auto& lines : smoothed)
      for (const auto& l : lines) {
        line.assign(l);
        line.push_back('\n');
        smooth->write(line);
      }
  });
  output_step("failed to flush raw writer: ", [&] { raw->flush(); });
  output_step("failed to flush smooth writer: ", [&] { smooth->flush(); });
  output_step("failed to create " + result.raw_path + ": ", [&] { commit_files({&*raw, &*smooth}); });
  return result;
}

}  // namespace veskar::bsa
