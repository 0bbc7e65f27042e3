// Bulk-segregant preprocessing: preprocess_bsa. The whole run releases the interpreter lock;
// the funnel list is built after it.
#include "module/binding.hpp"
#include "stats/bsa/bsa.hpp"

namespace veskar::py {

// Reads every setting from the named arguments before any work starts. Only ed_power has a
// default, which is 4.
VESKAR_FUNCTION(preprocess_bsa) {
  bsa::BsaSettings s;
  s.input_path = args.path("input_path");
  s.bulk1 = args.str("bulk1");
  s.bulk2 = args.str("bulk2");
  s.out_prefix = args.path("out_prefix");
  s.min_dp = args.i64("min_dp");
  s.min_gq = args.i64("min_gq");
  s.total_dp_min = args.i64("total_dp_min");
  s.total_dp_max = args.i64("total_dp_max");
  s.ref_allele_freq = args.f64("ref_allele_freq");
  s.depth_difference = args.i64("depth_difference");
  s.window_mb = args.f64("window_mb");
  s.step_mb = args.f64("step_mb");
  s.ed_power = args.i32("ed_power", 4);
  const Pool pool(PoolPolicy::global());
  bsa::BsaResult r;
  // r is assigned inside the lambda by reference. Nothing after this line runs until the pipeline
  // has returned.
  run_without_python_lock([&] { r = bsa::bsa_pipeline(s, pool); });

  Ref funnel = own(PyList_New(0));
  auto add = [&](const char* name, std::uint64_t remaining, std::uint64_t removed) {
    Ref item = own(Py_BuildValue("(sKK)", name, static_cast<unsigned long long>(remaining),
                                 static_cast<unsigned long long>(removed)));
    if (PyList_Append(funnel.get(), item.get()) < 0) throw PythonErrorSet{};
  };
  // funnel[0] is the starting row count. Each middle stage subtracts the rows it removed, and
  // index 12 is reported as its own count. For example, funnel[0]=100 and funnel[1]=10 give ("…",
  // 100, 0) and then ("…", 90, 10).
  std::uint64_t remaining = r.funnel[0];
  add(bsa::kFunnelNames[0], remaining, 0);
  for (std::size_t i = 1; i + 1 < r.funnel.size(); ++i) {
    remaining -= r.funnel[i];  // each counted row left the funnel once
    add(bsa::kFunnelNames[i], remaining, r.funnel[i]);
  }
  add(bsa::kFunnelNames[12], r.funnel[12], 0);
  Ref raw = from_string(r.raw_path), smooth = from_string(r.smooth_path);
  // Returns (raw path, smooth path, funnel list). release() hands the tuple's new reference to the
  // caller.
  return own(PyTuple_Pack(3, raw.get(), smooth.get(), funnel.get())).release();
}

}  // namespace veskar::py
