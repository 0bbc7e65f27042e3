// Module start-up: one init function, single-phase, registering the classes and the module
// functions in their fixed order. Entries are registered once their bindings exist, so
// __all__ is always the final order restricted to what is built.
#define VESKAR_IMPORT_ARRAY_HERE
#include "module/binding.hpp"
#include "module/classes.hpp"

#include <array>
#include <deque>
#include <string_view>

namespace veskar::py {
namespace {

constexpr std::array<std::string_view, 11> kClassOrder = {
    "BedChunkReader",  "VcfChunkReader",  "HmpChunkReader", "TxtChunkReader", "VcfPackedReader", "PlinkStreamWriter",
    "VcfStreamWriter", "HmpStreamWriter", "SiteInfo",       "PyMergeStats",   "PyConvertStats",
};

constexpr std::array<std::string_view, 82> kFunctionOrder = {
    // conversion and loading
    "merge_genotypes",
    "convert_genotypes",
    "count_vcf_snps",
    "count_hmp_snps",
    "load_bed_2bit_packed",
    "load_bed_u8_matrix",
    "read_fam",
    "read_bim",
    "bed_read_rows",
    "bed_take_rows",
    "load_gwas_triplet_fast",
    "format_tsv_rows",
    "read_table",
    "write_output",
    // association
    "glmf32",
    "glmf32_full",
    "glmf32_packed",
    "glmf32_packed_table",
    "bed_packed_row_flip_mask",
    "bed_packed_row_counts",
    "bed_packed_decode_rows_f32",
    "student_t_p_f64",
    "farmcpu_rem_dense",
    "farmcpu_rem_packed",
    "farmcpu_super_dense",
    "farmcpu_super_packed",
    "lmm_reml_null_f32",
    "ml_loglike_null_f32",
    "ai_reml_null_f64",
    "ai_reml_multi_f64",
    "lmm_reml_chunk_f32",
    "lmm_reml_chunk_from_snp_f32",
    "lmm_assoc_chunk_f32",
    "lmm_assoc_chunk_from_snp_f32",
    "fastlmm_assoc_chunk_f32",
    "fastlmm_assoc_packed_f32",
    "fastlmm_reml_null_f32",
    "fastlmm_reml_chunk_f32",
    // Bayesian regression
    "bayesa",
    "bayesb",
    "bayescpi",
    // population structure
    "admx_multiply_at_omega",
    "admx_multiply_a_omega",
    "admx_multiply_at_omega_inplace",
    "admx_multiply_a_omega_inplace",
    "admx_rsvd_power_step_inplace",
    "admx_rsvd_stream",
    "admx_rsvd_stream_sample",
    "rsvd_packed_subset",
    "grm_packed_f64",
    "grm_packed_f32",
    "grm_finish",
    "admx_allele_frequency",
    "admx_loglikelihood",
    "admx_loglikelihood_f32",
    "admx_rmse_f32",
    "admx_rmse_f64",
    "admx_kl_divergence",
    "admx_map_q_f32",
    "admx_map_p_f32",
    "admx_em_step",
    "admx_em_step_inplace",
    "admx_em_step_inplace_f32",
    "admx_adam_update_p",
    "admx_adam_update_q",
    "admx_adam_update_p_inplace",
    "admx_adam_update_q_inplace",
    "admx_adam_update_p_inplace_f32",
    "admx_adam_update_q_inplace_f32",
    "admx_adam_optimize_f32",
    "admx_set_threads",
    // rule fit, bulk-segregant preprocessing
    "fit_best_and_not",
    "preprocess_bsa",
    // trees
    "geno_chunk_to_alignment_u8",
    "geno_chunk_to_alignment_u8_siteinfo",
    "geno_chunk_to_alignment_u8_sites",
    "nj_newick_from_alignment_u8",
    "ml_newick_from_alignment_u8",
    // the calling thread's pool
    "set_thread_scope",
    // dense linear algebra on one BLAS thread
    "eigh_f64",
    "matmul_f64",
    "qr_r_f64",
};

// The extension lives inside the package as veskar._core; its functions and classes name the
// package as their module, where users import them from.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "veskar._core", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Method-table entries must outlive their function objects: kept for the process, in a
// container that never moves them (an import retried after a failure appends more).
std::deque<PyMethodDef>& method_defs() {
  static std::deque<PyMethodDef> defs;
  return defs;
}

int64_t g_interpreter_id = -1;
PyObject* g_module = nullptr;

void add_object(PyObject* module, const char* name, PyObject* obj /* borrowed */) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonErrorSet{};
    PyErr_Clear();
    all = check(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      throw PythonErrorSet{};
    }
  }
  Ref all_ref(all);
  Ref key = from_string(name);
  if (PyList_Append(all, key.get()) < 0) throw PythonErrorSet{};
  if (PyObject_SetAttr(module, key.get(), obj) < 0) throw PythonErrorSet{};
}

void add_module_contents(PyObject* module) {
  const auto& classes = registered_classes();
  for (ClassDef* c : classes) {
    bool known = false;
    for (auto n : kClassOrder) known |= n == c->name;
    if (!known) throw InternalAbort(std::string("class ") + c->name + " has no place in the registration order");
  }
  for (auto name : kClassOrder) {
    for (ClassDef* c : classes) {
      if (name != c->name) continue;
      PyTypeObject* t = class_type(*c);
      add_object(module, c->name, reinterpret_cast<PyObject*>(t));
    }
  }

  const auto& functions = registered_functions();
  for (const auto& f : functions) {
    bool known = false;
    for (auto n : kFunctionOrder) known |= n == f.name;
    if (!known) throw InternalAbort(std::string("function ") + f.name + " has no place in the registration order");
  }
  auto& defs = method_defs();
  for (auto name : kFunctionOrder) {
    for (const auto& f : functions) {
      if (name != f.name) continue;
      defs.push_back(PyMethodDef{f.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f.entry)),
                                 METH_FASTCALL | METH_KEYWORDS, f.doc});
      Ref module_name = from_string("veskar");
      Ref fn = own(PyCFunction_NewEx(&defs.back(), module, module_name.get()));
      Ref fname = own(PyObject_GetAttrString(fn.get(), "__name__"));
      if (!PyUnicode_Check(fname.get())) type_error("function __name__ is not a str");
      add_object(module, f.name, fn.get());
    }
  }
}

PyObject* init_module() {
  arm_abort_trap();
  PyInterpreterState* interp = PyInterpreterState_Get();
  const int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1) return nullptr;
  if (g_interpreter_id == -1) {
    g_interpreter_id = id;
  } else if (g_interpreter_id != id) {
    PyErr_SetString(PyExc_ImportError,
                    "veskar does not support sub-interpreters: it can be imported in one interpreter per process");
    return nullptr;
  }
  if (g_module) return Py_NewRef(g_module);
  if (PyArray_ImportNumPyAPI() < 0) return nullptr;
  PyObject* module = PyModule_Create(&g_module_def);
  if (!module) return nullptr;
  PyObject* ok = guarded([&]() -> PyObject* {
    add_module_contents(module);
    // The missing-file class, reachable by its qualified name so that pickle (multiprocessing,
    // Dask) can send it back; private: callers catch FileNotFoundError or RuntimeError.
    if (PyModule_AddObjectRef(module, "_FileNotFoundError", check(file_not_found_type())) < 0) throw PythonErrorSet{};
    // Public: callers catch it by name, and pickle finds it as veskar.InputError.
    if (PyModule_AddObjectRef(module, "InputError", input_error_type()) < 0) throw PythonErrorSet{};
    return Py_NewRef(Py_None);
  });
  if (!ok) {
    Py_DECREF(module);
    return nullptr;
  }
  Py_DECREF(ok);
  g_module = module;
  return Py_NewRef(module);
}

}  // namespace
}  // namespace veskar::py

PyMODINIT_FUNC PyInit__core(void) { return veskar::py::init_module(); }
