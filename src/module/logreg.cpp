// Best AND/NOT rule fit: fit_best_and_not. Runs on the calling thread with the interpreter
// lock held; a pending Ctrl+C ends the search.
#include "module/binding.hpp"
#include "module/call_args.hpp"
#include "stats/logreg/best_and_not.hpp"

namespace veskar::py {

namespace {

std::vector<std::vector<std::uint8_t>> to_byte_rows(const std::vector<Ref>& seq, const char* name) {
  std::vector<std::vector<std::uint8_t>> rows;
  for (const Ref& row : seq) {
    auto items = to_sequence(row.get(), name);
    std::vector<std::uint8_t> values;
    values.reserve(items.size());
    for (const Ref& v : items) values.push_back(to_u8(v.get(), name));
    rows.push_back(std::move(values));
  }
  return rows;
}

std::vector<double> to_f64_list(const std::vector<Ref>& seq, const char* name) {
  std::vector<double> out;
  out.reserve(seq.size());
  for (const Ref& v : seq) out.push_back(to_f64(v.get(), name));
  return out;
}

Ref rule_dict(const logreg::BestRule& rule) {
  Ref literals = own(PyList_New(0));
  Ref indices = own(PyList_New(0));
  Ref indices_1based = own(PyList_New(0));
  for (const auto& l : rule.literals) {
    Ref pair = own(Py_BuildValue("(nO)", static_cast<Py_ssize_t>(l.column), l.negated ? Py_True : Py_False));
    if (PyList_Append(literals.get(), pair.get()) < 0) throw PythonErrorSet{};
    Ref i0 = own(PyLong_FromSize_t(l.column));
    Ref i1 = own(PyLong_FromSize_t(l.column + 1));
    if (PyList_Append(indices.get(), i0.get()) < 0 || PyList_Append(indices_1based.get(), i1.get()) < 0)
      throw PythonErrorSet{};
  }
  Ref expression = from_string(logreg::rule_expression(rule.literals));
  Ref xcombine = own(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(rule.mask.data()),
                                               static_cast<Py_ssize_t>(rule.mask.size())));
  Ref score = own(PyFloat_FromDouble(rule.score));
  Ref d = own(PyDict_New());
  const std::pair<const char*, PyObject*> items[] = {
      {"literals", literals.get()},     {"indices", indices.get()},   {"indices_1based", indices_1based.get()},
      {"expression", expression.get()}, {"xcombine", xcombine.get()}, {"score", score.get()}};
  for (const auto& [key, value] : items)
    if (PyDict_SetItemString(d.get(), key, value) < 0) throw PythonErrorSet{};
  return d;
}

}  // namespace

VESKAR_FUNCTION(fit_best_and_not,
                "fit_best_and_not(x, y, response=\"binary\", score=\"loglik\", max_literals=0, allow_empty=True, "
                "weights=None)",
                "Find the AND/NOT rule over binary predictors that best splits a response.\n"
                "\n"
                "Searches every conjunction of literals ``Xj`` (column j is 1) and ``!Xj`` (column j\n"
                "is 0), columns increasing and each at most once. A rule splits the rows into those\n"
                "where it holds and the rest; each group is fitted by its (weighted) mean of y and the\n"
                "rule is scored by the negative log-likelihood or the mean squared error. The lowest\n"
                "score wins; scores within 1e-12 of each other go to the rule with fewer literals,\n"
                "then to the rule found first.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "x : sequence of sequences of int\n"
                "    n rows of p values, each 0 or 1 (a row-major list of rows, all of one length).\n"
                "y : sequence of float\n"
                "    The response, one value per row; 0 or 1 for a binary response.\n"
                "response : str, default \"binary\"\n"
                "    ``\"binary\"`` (also ``\"b\"``, ``\"bin\"``) fits Bernoulli means clamped to\n"
                "    [1e-9, 0.999999999]; ``\"continuous\"`` (also ``\"c\"``, ``\"cont\"``) fits normal\n"
                "    means. Case does not matter.\n"
                "score : str, default \"loglik\"\n"
                "    ``\"loglik\"`` (also ``\"ll\"``, ``\"nll\"``, ``\"negloglik\"``, ``\"loglikelihood\"``,\n"
                "    ``\"log_likelihood\"``): the negative log-likelihood; ``\"mse\"``: the weighted mean\n"
                "    squared error.\n"
                "max_literals : int, default 0\n"
                "    The most literals a rule may hold; 0, or more than p, means no limit.\n"
                "allow_empty : bool, default True\n"
                "    Whether the rule without literals (true for every row) is a candidate.\n"
                "weights : sequence of float, optional\n"
                "    Non-negative row weights with a positive sum; None weighs every row 1.\n"
                "\n"
                "Returns\n"
                "-------\n"
                "dict\n"
                "    ``\"literals\"``: list of ``(column, negated)`` tuples of the best rule, 0-based\n"
                "    columns increasing; ``\"indices\"``: its columns, 0-based; ``\"indices_1based\"``:\n"
                "    the same plus one; ``\"expression\"``: the rule as text, e.g. ``\"X3 & !X5\"``, or\n"
                "    ``\"1\"`` for the rule without literals; ``\"xcombine\"``: bytes, n values, 1 where\n"
                "    the rule holds; ``\"score\"``: float, its score.\n"
                "\n"
                "Raises\n"
                "------\n"
                "RuntimeError\n"
                "    For an unknown response or score, an empty or ragged x, a value of x other than\n"
                "    0 or 1, y or weights of another length than x, a negative weight or weights\n"
                "    summing to 0, a binary y other than 0/1, and \"no valid conjunction found\" when\n"
                "    `allow_empty` is false and no rule was scored.\n"
                "ValueError\n"
                "    For a non-finite y or weight.\n"
                "OverflowError\n"
                "    For a value of x outside 0..255.\n"
                "KeyboardInterrupt\n"
                "    When Ctrl+C is pressed during the search.\n"
                "\n"
                "Notes\n"
                "-----\n"
                "The number of rules grows as 3**p (the sum over k <= max_literals of C(p, k) 2**k);\n"
                "each is scored in one pass over the rows, held as bit sets. The search runs on the\n"
                "calling thread and keeps the interpreter lock.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> x = [[1, 0], [1, 1], [0, 0], [0, 1]]\n"
                ">>> rule = veskar.fit_best_and_not(x, [1, 0, 0, 0])\n"
                ">>> rule[\"expression\"], rule[\"indices_1based\"]\n"
                "('X1 & !X2', [1, 2])\n"
                ">>> rule[\"xcombine\"]\n"
                "b'\\x01\\x00\\x00\\x00'\n"
                ">>> y = [2.0, 0.5, 0.4, 0.6]\n"
                ">>> fit = veskar.fit_best_and_not(x, y, response=\"continuous\", score=\"mse\")\n"
                ">>> fit[\"literals\"], round(fit[\"score\"], 6)\n"
                "([(0, False), (1, True)], 0.005)\n") {
  auto x = to_byte_rows(args.sequence("x"), "x");
  auto y = to_f64_list(args.sequence("y"), "y");
  std::optional<std::vector<double>> weights;
  if (args.has("weights")) weights = to_f64_list(args.sequence("weights"), "weights");
  logreg::RuleFitOptions o;
  o.response = logreg::parse_response(args.str("response", "binary"));
  o.score = logreg::parse_score(args.str("score", "loglik"));
  o.max_literals = static_cast<std::size_t>(args.u64("max_literals", 0));
  o.allow_empty = args.boolean("allow_empty", true);
  // The search runs on this thread with the interpreter lock held and reads no setting; a
  // pending Ctrl+C propagates as the interpreter raised it.
  const CallContext ctx{.pool = PoolPolicy::serial(), .hooks = {.interrupt = interrupt_hook()}};
  std::optional<std::span<const double>> w;
  if (weights) w = std::span<const double>(*weights);
  return rule_dict(logreg::fit_best_and_not(x, y, w, o, ctx.hooks)).release();
}

}  // namespace veskar::py
