#include "stats/logreg/best_and_not.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "common/ascii_case.hpp"
#include "common/error.hpp"

namespace veskar::logreg {

namespace {

using Word = std::uint64_t;
constexpr double kTieTolerance = 1e-12;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kMuLo = 1e-9, kMuHi = 0.999999999;

double clamp_mu(double mu) { return std::min(std::max(mu, kMuLo), kMuHi); }

double gaussian_score(double sse, double g, ScoreKind score) {
  if (score == ScoreKind::Mse) return sse / g;
  return (g / 2) * (std::log(kTwoPi * std::max(sse / g, 1e-12)) + 1);
}

// One group's part of the binary score from the weights of its ones (a) and zeros (b): a row
// with y = 1 contributes w ln(mu), a row with y = 0 contributes w ln(1 - mu). Without rows the
// group takes the overall mean (its part is 0).
double bernoulli_term(double a, double b, double overall_mean, ScoreKind score) {
  const double w = a + b;
  const double mu = clamp_mu(w > 0 ? a / w : overall_mean);
  if (score == ScoreKind::LogLik) return -(a * std::log(mu) + b * std::log(1 - mu));
  const double d = 1 - mu;
  return a * d * d + b * mu * mu;
}

// Popcounts take the processor's own instruction (the baseline build has none).
[[gnu::target_clones("popcnt", "default")]] std::size_t and_into(const Word* __restrict mask,
                                                                 const Word* __restrict col, bool negated,
                                                                 Word* __restrict out, std::size_t words) {
  const Word flip = negated ? ~Word{0} : 0;
  std::size_t covered = 0;
  for (std::size_t k = 0; k < words; ++k) {
    out[k] = mask[k] & (col[k] ^ flip);
    covered += static_cast<std::size_t>(std::popcount(out[k]));
  }
  return covered;
}

[[gnu::target_clones("popcnt", "default")]] std::size_t and_count(const Word* __restrict a, const Word* __restrict b,
                                                                  std::size_t words) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < words; ++k) n += static_cast<std::size_t>(std::popcount(a[k] & b[k]));
  return n;
}

// Calls f(i) for every row of the group, in increasing order: the set bits of the n-bit set,
// or with flip all ones its clear bits below n (`valid` has the n bits set).
template <class F>
void for_each_bit(const Word* bits, const Word* valid, Word flip, std::size_t words, F f) {
  for (std::size_t k = 0; k < words; ++k)
    for (Word w = (bits[k] ^ flip) & valid[k]; w; w &= w - 1) f(k * 64 + static_cast<std::size_t>(std::countr_zero(w)));
}

class Search {
 public:
  Search(const std::vector<std::vector<std::uint8_t>>& x, std::span<const double> y,
         std::optional<std::span<const double>> weights, const RuleFitOptions& o, const CallHooks& hooks)
      : n_(x.size()), p_(x[0].size()), words_((n_ + 63) / 64), y_(y), weights_(weights), opt_(o), hooks_(hooks) {
    limit_ = (o.max_literals == 0 || o.max_literals > p_) ? p_ : o.max_literals;
    columns_.assign(p_ * words_, 0);
    for (std::size_t i = 0; i < n_; ++i)
      for (std::size_t j = 0; j < p_; ++j)
        if (x[i][j]) columns_[j * words_ + i / 64] |= Word{1} << (i % 64);
    all_.assign(words_, ~Word{0});
    if (n_ % 64) all_.back() = (Word{1} << (n_ % 64)) - 1;
    masks_.assign((limit_ + 1) * words_, 0);
    std::copy(all_.begin(), all_.end(), masks_.begin());
    best_mask_.assign(words_, 0);
    // A rule costs a few passes over at most its n rows: about 4M row visits between checks.
    check_every_ = std::max<std::size_t>(1, (std::size_t{1} << 22) / n_);
    prepare_totals();
  }

  BestRule run() {
    search_conjunctions(0, 0, n_);
    if (!(best_score_ < std::numeric_limits<double>::infinity()) || (!opt_.allow_empty && best_.empty()))
      runtime_error("no valid conjunction found");
    BestRule r;
    r.literals = best_;
    r.score = best_score_;
    r.mask.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) r.mask[i] = static_cast<std::uint8_t>((best_mask_[i / 64] >> (i % 64)) & 1);
    return r;
  }

 private:
  double w(std::size_t i) const { return weights_ ? (*weights_)[i] : 1.0; }

  void prepare_totals() {
    unit_ = !weights_.has_value();
    for (std::size_t i = 0; i < n_; ++i) {
      w_total_ += w(i);
      wy_total_ += w(i) * y_[i];
    }
    overall_mean_ = w_total_ > 0 ? wy_total_ / w_total_ : 0.5;
    g_ = std::max(w_total_, 1e-12);
    if (opt_.response == ResponseKind::Binary) {
      ones_.assign(words_, 0);
      for (std::size_t i = 0; i < n_; ++i)
        if (y_[i] == 1.0) ones_[i / 64] |= Word{1} << (i % 64);
      for (std::size_t i = 0; i < n_; ++i) (y_[i] == 1.0 ? a_total_ : b_total_) += w(i);
    } else {
      // Deviations from the overall mean keep the group sums of squares free of cancellation.
      centred_.resize(n_);
      for (std::size_t i = 0; i < n_; ++i) {
        centred_[i] = y_[i] - overall_mean_;
        c_total_ += w(i) * centred_[i];
        q_total_ += w(i) * centred_[i] * centred_[i];
      }
    }
  }

  // mask & (column or its complement) into out; returns the number of rows still covered.
  std::size_t apply_literal(const Word* mask, std::size_t column, bool negated, Word* out) const {
    return and_into(mask, &columns_[column * words_], negated, out, words_);
  }

  // Depth first: the rule itself (every later column skipped), then, from the last column
  // back to `first`, the rule extended by Xk and by !Xk. This visits rules in the same order
  // as taking, at each column, "without j" before "with Xj" before "with !Xj".
  void search_conjunctions(std::size_t first, std::size_t depth, std::size_t covered) {
    const Word* mask = &masks_[depth * words_];
    if (depth > 0 || opt_.allow_empty) update_best_rule(score_rule(mask, covered), mask);
    poll_interrupt();
    if (covered == 0 || depth >= limit_) return;
    Word* child = &masks_[(depth + 1) * words_];
    for (std::size_t k = p_; k-- > first;) {
      for (bool negated : {false, true}) {
        const std::size_t c = apply_literal(mask, k, negated, child);
        rule_.push_back(Literal{k, negated});
        search_conjunctions(k + 1, depth + 1, c);
        rule_.pop_back();
      }
    }
  }

  void poll_interrupt() {
    if (++since_check_ < check_every_) return;
    since_check_ = 0;
    hooks_.check_interrupt();
  }

  void update_best_rule(double s, const Word* mask) {
    const bool better =
        s < best_score_ - kTieTolerance || (std::fabs(s - best_score_) <= kTieTolerance && rule_.size() < best_.size());
    if (!better) return;
    best_score_ = s;
    best_ = rule_;
    std::copy(mask, mask + words_, best_mask_.begin());
  }

  double score_rule(const Word* mask, std::size_t covered) const {
    return opt_.response == ResponseKind::Binary ? binary_score(mask, covered) : continuous_score(mask, covered);
  }

  // The group whose sums are walked row by row (flip 0: the covered rows, all ones: the
  // others): the smaller one, or the one holding row 0 when both are the same size. The other
  // group comes from the totals. A rule and its complement split the rows alike and so take
  // the same sums in the same order: their scores tie exactly, as the row-by-row score does.
  Word walked_group(const Word* mask, std::size_t covered) const {
    const std::size_t rest = n_ - covered;
    return covered < rest || (covered == rest && (mask[0] & 1)) ? Word{0} : ~Word{0};
  }

  template <class F>
  void walk(const Word* mask, Word flip, F f) const {
    for_each_bit(mask, all_.data(), flip, words_, f);
  }

  // Each group's terms by one formula; the group totals added last.
  double binary_score(const Word* mask, std::size_t covered) const {
    double a1 = 0, b1 = 0, a0 = 0, b0 = 0;
    if (unit_) {
      // Counts are exact, so either group may come from the totals.
      const std::size_t ones = and_count(mask, ones_.data(), words_);
      a1 = static_cast<double>(ones);
      b1 = static_cast<double>(covered - ones);
      a0 = a_total_ - a1;
      b0 = b_total_ - b1;
    } else {
      const Word flip = walked_group(mask, covered);
      binary_sums(mask, flip, a1, b1);
      a0 = a_total_ - a1;
      b0 = b_total_ - b1;
      // Subtracting from the totals would leave mostly rounding error: walk that group too.
      if (!(a0 + b0 > 1e-9 * w_total_)) binary_sums(mask, ~flip, a0, b0);
    }
    const double sum =
        bernoulli_term(a1, b1, overall_mean_, opt_.score) + bernoulli_term(a0, b0, overall_mean_, opt_.score);
    return opt_.score == ScoreKind::LogLik ? sum : sum / g_;
  }

  // The weights of the group's ones (a) and zeros (b); w·y is w or 0 for a 0/1 response.
  void binary_sums(const Word* mask, Word flip, double& a, double& b) const {
    a = b = 0;
    walk(mask, flip, [&](std::size_t i) {
      const double wi = w(i), wy = wi * y_[i];
      a += wy;
      b += wi - wy;
    });
  }

  double continuous_score(const Word* mask, std::size_t covered) const {
    const Word flip = walked_group(mask, covered);
    double wa = 0, sa = 0, qa = 0;
    walk(mask, flip, [&](std::size_t i) {
      const double wi = w(i), wc = wi * centred_[i];
      wa += wi;
      sa += wc;
      qa += wc * centred_[i];
    });
    if (unit_) wa = static_cast<double>(flip ? n_ - covered : covered);
    const double mua = wa > 0 ? sa / wa : 0.0;
    double ssea = qa - sa * mua;
    // A group far from the overall mean, relative to its spread, leaves little of qa: sum its
    // squared deviations directly.
    if (!(ssea > 1e-3 * qa)) ssea = group_sse(mask, flip, mua);
    const double wb = w_total_ - wa, sb = c_total_ - sa;
    const double mub = wb > 0 ? sb / wb : 0.0;
    double sseb = q_total_ - ssea - wa * mua * mua - wb * mub * mub;
    if (!(sseb > 1e-6 * q_total_) || !(wb > 1e-9 * w_total_)) sseb = walked_sse(mask, ~flip);
    return gaussian_score(ssea + sseb, g_, opt_.score);
  }

  // Sum of w (c - mu)^2 over the group.
  double group_sse(const Word* mask, Word flip, double mu) const {
    double sse = 0;
    walk(mask, flip, [&](std::size_t i) {
      const double d = centred_[i] - mu;
      sse += w(i) * d * d;
    });
    return sse;
  }

  // The group's sum of squared deviations from its own mean, both walked.
  double walked_sse(const Word* mask, Word flip) const {
    double wg = 0, sg = 0;
    walk(mask, flip, [&](std::size_t i) {
      wg += w(i);
      sg += w(i) * centred_[i];
    });
    return group_sse(mask, flip, wg > 0 ? sg / wg : 0.0);
  }

  std::size_t n_, p_, words_, limit_ = 0, check_every_ = 1, since_check_ = 0;
  std::span<const double> y_;
  std::optional<std::span<const double>> weights_;
  RuleFitOptions opt_;
  const CallHooks& hooks_;
  bool unit_ = true;
  std::vector<Word> columns_, all_, masks_, ones_, best_mask_;
  std::vector<double> centred_;
  double w_total_ = 0, wy_total_ = 0, overall_mean_ = 0.5, g_ = 1e-12;
  double a_total_ = 0, b_total_ = 0, c_total_ = 0, q_total_ = 0;
  std::vector<Literal> rule_, best_;
  double best_score_ = std::numeric_limits<double>::infinity();
};

void check_inputs(const std::vector<std::vector<std::uint8_t>>& x, std::span<const double> y,
                  std::optional<std::span<const double>> weights, ResponseKind response) {
  if (x.empty()) runtime_error("x must have at least one row");
  if (x[0].empty()) runtime_error("x must have at least one column");
  if (y.size() != x.size()) runtime_error("y length must match number of rows in x");
  for (const auto& row : x) {
    if (row.size() != x[0].size()) runtime_error("x must be a rectangular matrix");
    for (auto v : row)
      if (v > 1) runtime_error("x must contain only 0/1 values");
  }
  if (weights) {
    if (weights->size() != x.size()) runtime_error("weights length must match number of rows in x");
    double sum = 0;
    for (double v : *weights) {
      if (v < 0) runtime_error("weights must be non-negative");
      sum += v;
    }
    if (!(sum > 0)) runtime_error("sum of weights must be > 0");
  }
  if (response == ResponseKind::Binary) {
    for (double v : y)
      if (v != 0.0 && v != 1.0) runtime_error("binary response must be 0/1");
  }
  // Non-finite values would make every score NaN or infinite and no rule comparable.
  if (weights)
    for (double v : *weights)
      if (!std::isfinite(v)) value_error("weights must be finite");
  for (double v : y)
    if (!std::isfinite(v)) value_error("y must be finite");
}

}  // namespace

ResponseKind parse_response(const std::string& text) {
  const std::string t = option_key(text);
  if (t == "b" || t == "bin" || t == "binary") return ResponseKind::Binary;
  if (t == "c" || t == "cont" || t == "continuous") return ResponseKind::Continuous;
  runtime_error("invalid response: must be 'binary' or 'continuous'");
}

ScoreKind parse_score(const std::string& text) {
  const std::string t = option_key(text);
  if (t == "ll" || t == "nll" || t == "loglik" || t == "negloglik" || t == "loglikelihood") return ScoreKind::LogLik;
  if (t == "mse") return ScoreKind::Mse;
  runtime_error("invalid score: must be 'loglik' or 'mse'");
}

BestRule fit_best_and_not(const std::vector<std::vector<std::uint8_t>>& x, std::span<const double> y,
                          std::optional<std::span<const double>> weights, const RuleFitOptions& options,
                          const CallHooks& hooks) {
  check_inputs(x, y, weights, options.response);
  return Search(x, y, weights, options, hooks).run();
}

std::string rule_expression(const std::vector<Literal>& literals) {
  if (literals.empty()) return "1";
  std::string out;
  for (const auto& l : literals) {
    if (!out.empty()) out.append(" & ");
    if (l.negated) out.push_back('!');
    out.push_back('X');
    out.append(std::to_string(l.column + 1));
  }
  return out;
}

}  // namespace veskar::logreg
