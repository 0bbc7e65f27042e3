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

// x rows of one width, y and weights one value per row: checked before the fit reads the values,
// so that a refusal names the argument out of step and both shapes. An empty x is the fit's.
void check_shapes(const std::vector<std::vector<std::uint8_t>>& x, const std::vector<double>& y,
                  const std::optional<std::vector<double>>& weights) {
  if (x.empty() || x[0].empty()) return;
  const std::size_t cols = x[0].size();
  std::vector<Axis> rows{Axis{"x", {x.size(), cols}, 0}, Axis{"y", {y.size()}, 0}};
  if (weights) rows.push_back(Axis{"weights", {weights->size()}, 0});
  if (y.size() != x.size()) shared_extent(rows, "y length must match number of rows in x");
  for (std::size_t i = 1; i < x.size(); ++i)
    if (x[i].size() != cols)
      input_error("x[" + std::to_string(i) + "] has shape " + shape_text({x[i].size()}) + ", expected " +
                  shape_text({cols}) + " (as x[0]): x must be a rectangular matrix");
  if (weights && weights->size() != x.size()) shared_extent(rows, "weights length must match number of rows in x");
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

VESKAR_FUNCTION(fit_best_and_not) {
  auto x = to_byte_rows(args.sequence("x"), "x");
  auto y = to_f64_list(args.sequence("y"), "y");
  std::optional<std::vector<double>> weights;
  if (args.has("weights")) weights = to_f64_list(args.sequence("weights"), "weights");
  logreg::RuleFitOptions o;
  o.response = logreg::parse_response(args.str("response", "binary"));
  o.score = logreg::parse_score(args.str("score", "loglik"));
  o.max_literals = static_cast<std::size_t>(args.u64("max_literals", 0));
  o.allow_empty = args.boolean("allow_empty", true);
  check_shapes(x, y, weights);
  // The search runs on this thread with the interpreter lock held and reads no setting; a
  // pending Ctrl+C propagates as the interpreter raised it.
  const CallContext ctx{.pool = PoolPolicy::serial(), .hooks = {.interrupt = interrupt_hook()}};
  std::optional<std::span<const double>> w;
  if (weights) w = std::span<const double>(*weights);
  return rule_dict(logreg::fit_best_and_not(x, y, w, o, ctx.hooks)).release();
}

}  // namespace veskar::py
