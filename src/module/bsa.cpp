// Bulk-segregant preprocessing: preprocess_bsa. The whole run releases the interpreter lock;
// the funnel list is built after it.
#include "module/binding.hpp"
#include "stats/bsa/bsa.hpp"

namespace veskar::py {

VESKAR_FUNCTION(preprocess_bsa,
                "preprocess_bsa(input_path, bulk1, bulk2, out_prefix, min_dp, min_gq, total_dp_min, total_dp_max, "
                "ref_allele_freq, depth_difference, window_mb, step_mb, ed_power=4)",
                "Turn a table of two bulks' read depths into raw and window-smoothed BSA statistics.\n"
                "\n"
                "Reads a tab-separated table of per-variant read depths of two pooled bulks\n"
                "(bulk-segregant analysis), filters its rows, and writes two tab-separated files: one\n"
                "line per kept variant with the SNP index of each bulk, their difference, ED and the G\n"
                "statistic, and one line per sliding window with their window means and the\n"
                "tricube-smoothed G (G'). Returns the two file names and a funnel of how many rows each\n"
                "filter removed.\n"
                "\n"
                "Parameters\n"
                "----------\n"
                "input_path : str or os.PathLike\n"
                "    The table (plain text): a header line, then one line per variant. It needs the\n"
                "    columns \"CHROM\", \"POS\" and, for each bulk name B, \"B.DP\" (total depth), \"B.AD\"\n"
                "    (allele depths, comma-separated, the alternative allele's last) and \"B.GQ\"\n"
                "    (genotype quality), found by exact name in any order.\n"
                "bulk1 : str\n"
                "    Name of the first bulk, as in its column names.\n"
                "bulk2 : str\n"
                "    Name of the second bulk.\n"
                "out_prefix : str or os.PathLike\n"
                "    Prefix of the outputs \"{out_prefix}_raw.tsv\" and \"{out_prefix}_smooth.tsv\" (used\n"
                "    verbatim, directories included).\n"
                "min_dp : int\n"
                "    Least depth of each bulk.\n"
                "min_gq : int\n"
                "    Least genotype quality of each bulk.\n"
                "total_dp_min : int\n"
                "    Least depth of the two bulks together.\n"
                "total_dp_max : int\n"
                "    Most depth of the two bulks together.\n"
                "ref_allele_freq : float\n"
                "    A row is removed when both SNP indices (alternative-allele count / depth) are\n"
                "    below this value, or both are above 1 minus it.\n"
                "depth_difference : int\n"
                "    Most absolute difference between the two bulks' depths.\n"
                "window_mb : float\n"
                "    Window width in Mb; positive.\n"
                "step_mb : float\n"
                "    Distance between window centres in Mb; positive.\n"
                "ed_power : int, default 4\n"
                "    Power to which ED is raised before its window mean (the \"ED_power\" column).\n"
                "\n"
                "Returns\n"
                "-------\n"
                "raw_path : str\n"
                "    \"{out_prefix}_raw.tsv\": columns chr, pos (on one axis across chromosomes), pos_raw,\n"
                "    \"{bulk1}.SNPindex\", \"{bulk2}.SNPindex\", \"Delta.SNPindex({bulk2}-{bulk1})\", ED, G.\n"
                "smooth_path : str\n"
                "    \"{out_prefix}_smooth.tsv\": the same columns with ED_power and Gprime for the last\n"
                "    two, one line per window centre with enough variants.\n"
                "funnel : list of tuple\n"
                "    Thirteen (name, remaining, removed) tuples of a str and two ints: \"input_rows\";\n"
                "    the filters in the order applied, \"columns_available\", \"min_dp_bulk1\",\n"
                "    \"min_dp_bulk2\", \"min_gq_bulk1\", \"min_gq_bulk2\", \"total_dp_min\", \"total_dp_max\",\n"
                "    \"depth_difference\", \"ref_allele_freq\", \"valid_chr\", \"valid_pos\", each with the\n"
                "    rows left after it and the rows it removed; then \"kept_rows\".\n"
                "\n"
                "Raises\n"
                "------\n"
                "FileNotFoundError\n"
                "    When an input file does not exist (also a RuntimeError); `filename` names it.\n"
                "    When the folder of an output does not exist, likewise.\n"
                "RuntimeError\n"
                "    \"window_mb and step_mb must be positive\"; \"failed to open input {}: {}\", \"input\n"
                "    file is empty\", \"missing column: {}\" for the first required column not found, and\n"
                "    the read and write errors of the files (each naming its step, e.g. \"failed to\n"
                "    create {}: {}\").\n"
                "ValueError\n"
                "    \"window_mb and step_mb must be finite and positive\"; a `step_mb` too small to move\n"
                "    the window at the positions of the data, or one giving too many window positions.\n"
                "TypeError\n"
                "    For an argument of the wrong type.\n"
                "OverflowError\n"
                "    For an integer outside the signed 64-bit range (`ed_power`: 32-bit).\n"
                "\n"
                "Notes\n"
                "-----\n"
                "Per row: the counts that do not parse read as 0; the depth filters apply in the order\n"
                "of the funnel; a row whose depth is below 1 in either bulk is then dropped without a\n"
                "count. Chromosome names are normalised: upper case, a leading \"CHR\" removed, numeric\n"
                "names as integers (chr01 and 1 both give 1); an empty name, NA, NAN or NULL counts in\n"
                "valid_chr; a position that is no finite number counts in valid_pos. Chromosomes are\n"
                "written numeric ones first in numeric order, then the others in byte order; rows of\n"
                "one chromosome in input order (the windows assume they are sorted by position).\n"
                "\n"
                "SNP index = alternative-allele count / depth, delta = index of bulk 2 - index of\n"
                "bulk 1, ED = sqrt(2) abs(delta), and G the G statistic of the 2 x 2 table of allele\n"
                "counts. Windows are centred from the first position + step on, every step; a window\n"
                "needs max(5, window_bp / 10000) variants.\n"
                "\n"
                "The whole run releases the interpreter lock; chromosomes are smoothed in parallel on\n"
                "the process-wide pool, with the same output for any number of workers. Both files\n"
                "appear under their names only when the run succeeds.\n"
                "\n"
                "Examples\n"
                "--------\n"
                ">>> header = \"CHROM\\tPOS\\tH.DP\\tH.AD\\tH.GQ\\tL.DP\\tL.AD\\tL.GQ\"\n"
                ">>> rows = [header]\n"
                ">>> for i in range(12):\n"
                "...     h, lo = 5 + i % 4, 15 - i % 3\n"
                "...     ad_h, ad_l = f\"{20 - h},{h}\", f\"{20 - lo},{lo}\"\n"
                "...     fields = [\"chr1\", 1000 * (i + 1), 20, ad_h, 99, 20, ad_l, 99]\n"
                "...     rows.append(\"\\t\".join(map(str, fields)))\n"
                ">>> rows.append(\"chr2\\t500\\t3\\t2,1\\t99\\t20\\t10,10\\t99\")\n"
                ">>> _ = open(\"depth.tsv\", \"w\").write(\"\\n\".join(rows) + \"\\n\")\n"
                ">>> raw, smooth, funnel = veskar.preprocess_bsa(\n"
                "...     \"depth.tsv\", \"H\", \"L\", \"toy\", min_dp=10, min_gq=20, total_dp_min=20,\n"
                "...     total_dp_max=100, ref_allele_freq=0.1, depth_difference=15, window_mb=0.005,\n"
                "...     step_mb=0.0025)\n"
                ">>> raw, smooth\n"
                "('toy_raw.tsv', 'toy_smooth.tsv')\n"
                ">>> funnel[0], funnel[2], funnel[-1]\n"
                "(('input_rows', 13, 0), ('min_dp_bulk1', 12, 1), ('kept_rows', 12, 0))\n"
                ">>> with open(raw) as f:\n"
                "...     print(f.readline().split())\n"
                "...     print(f.readline().split()[:6])\n"
                "['chr', 'pos', 'pos_raw', 'H.SNPindex', 'L.SNPindex', 'Delta.SNPindex(L-H)', 'ED', 'G']\n"
                "['1', '1000.0000', '1000.0000', '0.250000', '0.750000', '0.500000']\n"
                ">>> len(open(smooth).readlines())\n"
                "4\n") {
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
  run_without_python_lock([&] { r = bsa::bsa_pipeline(s, pool); });

  Ref funnel = own(PyList_New(0));
  auto add = [&](const char* name, std::uint64_t remaining, std::uint64_t removed) {
    Ref item = own(Py_BuildValue("(sKK)", name, static_cast<unsigned long long>(remaining),
                                 static_cast<unsigned long long>(removed)));
    if (PyList_Append(funnel.get(), item.get()) < 0) throw PythonErrorSet{};
  };
  std::uint64_t remaining = r.funnel[0];
  add(bsa::kFunnelNames[0], remaining, 0);
  for (std::size_t i = 1; i + 1 < r.funnel.size(); ++i) {
    remaining -= r.funnel[i];  // each counted row left the funnel once
    add(bsa::kFunnelNames[i], remaining, r.funnel[i]);
  }
  add(bsa::kFunnelNames[12], r.funnel[12], 0);
  Ref raw = from_string(r.raw_path), smooth = from_string(r.smooth_path);
  return own(PyTuple_Pack(3, raw.get(), smooth.get(), funnel.get())).release();
}

}  // namespace veskar::py
