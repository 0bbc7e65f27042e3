// The best AND/NOT rule over binary predictors: an exhaustive search of conjunctions of
// literals (column j, or its negation), each scored by fitting the rows where the rule holds
// and the rows where it does not by their own (weighted) means of y.
//
// Search order (depth first from column 0, the empty rule, all rows covered): at column j,
// first go on without j, then, while the rule has fewer than max_literals literals, with Xj,
// then with !Xj. A rule is evaluated once, at j = p or as soon as it covers no row (it is not
// extended then). For p = 2: (empty), X2, !X2, X1, X1 & X2, X1 & !X2, !X1, !X1 & X2, !X1 & !X2.
// A rule replaces the best when its score is lower by more than 1e-12, or within 1e-12 with
// fewer literals; the earlier rule keeps every other tie.
//
// Scores (lower is better), from each group's weighted sums: binary responses by the Bernoulli
// negative log-likelihood or mean squared error with means clamped to [1e-9, 1 - 1e-9];
// continuous ones by the Gaussian negative log-likelihood or mean squared error. Rows are kept
// as bit sets, so a group's sums come from popcounts (unit weights, 0/1 response: exact
// integers) or from a walk over the smaller group's rows only, the other group from the
// totals; each group's terms come from one formula and the two are added last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/call_context.hpp"
#include "common/matrix_view.hpp"

namespace veskar::logreg {

enum class ResponseKind { Binary, Continuous };
enum class ScoreKind { LogLik, Mse };

struct Literal {
  std::size_t column = 0;
  bool negated = false;
  bool operator==(const Literal&) const = default;
};

struct RuleFitOptions {
  ResponseKind response = ResponseKind::Binary;
  ScoreKind score = ScoreKind::LogLik;
  std::size_t max_literals = 0;  // 0 or more than the number of columns: no limit
  bool allow_empty = true;
};

struct BestRule {
  std::vector<Literal> literals;   // columns increasing
  std::vector<std::uint8_t> mask;  // one byte per row, 1 where the rule holds
  double score = 0.0;
};

// "b", "bin", "binary", "c", "cont", "continuous" in any case; otherwise RuntimeError
// "invalid response: must be 'binary' or 'continuous'".
ResponseKind parse_response(const std::string& text);
// "ll", "nll", "loglik", "negloglik", "loglikelihood", "log_likelihood", "mse" in any case;
// otherwise RuntimeError "invalid score: must be 'loglik' or 'mse'".
ScoreKind parse_score(const std::string& text);

// x: n rows of p values. Checks the inputs (RuntimeError with the fit's messages; ValueError
// for a non-finite continuous y or weight) and returns the best rule. RuntimeError "no valid
// conjunction found" when no rule with a finite score was accepted. The search runs on the
// calling thread and calls hooks.check_interrupt() every few milliseconds; whatever that
// throws ends the search.
BestRule fit_best_and_not(const std::vector<std::vector<std::uint8_t>>& x, std::span<const double> y,
                          std::optional<std::span<const double>> weights, const RuleFitOptions& options,
                          const CallHooks& hooks);

// "X3 & !X5" (columns one-based), "1" for no literal.
std::string rule_expression(const std::vector<Literal>& literals);

}  // namespace veskar::logreg
