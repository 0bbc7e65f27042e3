"""Module frame: registration order, signatures, import behaviour."""
import importlib
import inspect
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest

import veskar
from helpers.processes import python_env
from veskar import _core

CLASSES = [
    "BedChunkReader", "VcfChunkReader", "HmpChunkReader", "TxtChunkReader", "VcfPackedReader", "PlinkStreamWriter",
    "VcfStreamWriter", "HmpStreamWriter", "SiteInfo", "PyMergeStats", "PyConvertStats",
]
FUNCTIONS = [
    "merge_genotypes", "convert_genotypes", "count_vcf_snps", "count_hmp_snps", "load_bed_2bit_packed",
    "load_bed_u8_matrix", "read_fam", "read_bim", "bed_read_rows", "bed_take_rows", "load_gwas_triplet_fast",
    "format_tsv_rows", "read_table", "write_output",
    "glmf32", "glmf32_full", "glmf32_packed", "glmf32_packed_table", "bed_packed_row_flip_mask",
    "bed_packed_row_counts", "bed_packed_decode_rows_f32", "student_t_p_f64",
    "farmcpu_rem_dense", "farmcpu_rem_packed", "farmcpu_super_dense", "farmcpu_super_packed",
    "lmm_reml_null_f32", "ml_loglike_null_f32", "ai_reml_null_f64", "ai_reml_multi_f64", "lmm_reml_chunk_f32",
    "lmm_reml_chunk_from_snp_f32", "lmm_assoc_chunk_f32", "lmm_assoc_chunk_from_snp_f32",
    "fastlmm_assoc_chunk_f32", "fastlmm_assoc_packed_f32", "fastlmm_reml_null_f32", "fastlmm_reml_chunk_f32",
    "bayesa", "bayesb", "bayescpi",
    "admx_multiply_at_omega", "admx_multiply_a_omega", "admx_multiply_at_omega_inplace",
    "admx_multiply_a_omega_inplace", "admx_rsvd_power_step_inplace", "admx_rsvd_stream",
    "admx_rsvd_stream_sample", "rsvd_packed_subset", "grm_packed_f64", "grm_packed_f32", "grm_finish",
    "admx_allele_frequency", "admx_loglikelihood", "admx_loglikelihood_f32", "admx_rmse_f32", "admx_rmse_f64",
    "admx_kl_divergence", "admx_map_q_f32",
    "admx_map_p_f32", "admx_em_step", "admx_em_step_inplace", "admx_em_step_inplace_f32", "admx_adam_update_p",
    "admx_adam_update_q", "admx_adam_update_p_inplace", "admx_adam_update_q_inplace",
    "admx_adam_update_p_inplace_f32", "admx_adam_update_q_inplace_f32", "admx_adam_optimize_f32",
    "admx_set_threads", "fit_best_and_not", "preprocess_bsa",
    "geno_chunk_to_alignment_u8", "geno_chunk_to_alignment_u8_siteinfo", "geno_chunk_to_alignment_u8_sites",
    "nj_newick_from_alignment_u8", "ml_newick_from_alignment_u8", "set_thread_scope",
    "eigh_f64", "matmul_f64", "qr_r_f64",
]
FINAL_ORDER = CLASSES + FUNCTIONS


def test_all_is_every_class_and_function_in_order():
    assert len(CLASSES) == 11 and len(FUNCTIONS) == 82 and len(set(FINAL_ORDER)) == 93
    # The extension: the eleven classes, then the eighty-two functions, each once and nothing else.
    assert _core.__all__ == FINAL_ORDER
    assert [n for n in _core.__all__ if isinstance(getattr(_core, n), type)] == CLASSES
    assert all(isinstance(getattr(_core, n), types.BuiltinFunctionType) for n in FUNCTIONS)
    # The package gives every kernel by the same name, first and in the same order.
    assert veskar.__all__[: len(FINAL_ORDER)] == FINAL_ORDER
    assert all(getattr(veskar, n) is getattr(_core, n) for n in FINAL_ORDER)


def test_all_is_final_order_of_what_exists():
    names = _core.__all__
    assert isinstance(names, list)
    assert len(set(names)) == len(names)
    assert all(n in FINAL_ORDER for n in names)
    assert names == sorted(names, key=FINAL_ORDER.index)
    # Every public class or function of the extension is listed, nothing is a placeholder; the
    # refusal class is the package's to list (veskar.__all__).
    public = [n for n, v in vars(_core).items()
              if not n.startswith("_") and (isinstance(v, type) or isinstance(v, types.BuiltinFunctionType))]
    assert sorted(public) == sorted([*names, "InputError"])
    assert "InputError" in veskar.__all__
    assert "SiteInfo" in names
    # The package lists each of its public names once, every one of them there.
    assert len(set(veskar.__all__)) == len(veskar.__all__)
    assert all(hasattr(veskar, n) for n in veskar.__all__)


def test_extension_doc_is_empty_and_the_package_maps_itself():
    assert _core.__doc__ == ""
    assert _core.__name__ == "veskar._core"
    doc = veskar.__doc__ or ""
    assert "veskar._core" in doc and "help(veskar." in doc


def test_version_is_the_package_metadata_or_the_source_number():
    from importlib import metadata

    from veskar._version import __version__ as source
    assert veskar.__version__ == source
    try:
        dist = metadata.distribution("veskar")
    except metadata.PackageNotFoundError:
        return
    if Path(str(dist.locate_file("veskar"))).resolve() == Path(veskar.__file__).resolve().parent:
        assert dist.version == veskar.__version__


@pytest.mark.parametrize("name", [n for n in FUNCTIONS if hasattr(veskar, n)] or ["<none built>"])
def test_functions_are_builtins_with_text_signature(name):
    if name == "<none built>":
        pytest.skip("no module function is built yet")
    fn = getattr(veskar, name)
    assert isinstance(fn, types.BuiltinFunctionType)
    assert fn.__module__ == "veskar" and fn.__self__ is _core
    assert fn.__text_signature__ and fn.__text_signature__.startswith("(")
    inspect.signature(fn)  # parses: the parameter list is the function's signature
    # The text signature is kept apart from the documentation that follows it.
    extra = fn.__doc__ or ""
    assert extra.strip() and not extra.startswith(name + "(")


@pytest.mark.parametrize("name", [n for n in CLASSES if hasattr(veskar, n)])
def test_classes_cannot_be_subclassed_and_have_no_dict(name):
    cls = getattr(veskar, name)
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
    assert "__dict__" not in dir(cls)
    assert cls.__module__ == "veskar"


def test_reimport_returns_same_module():
    first = sys.modules["veskar._core"]
    del sys.modules["veskar._core"]
    try:
        again = importlib.import_module("veskar._core")
        assert again is first
        assert again.__all__ is first.__all__
    finally:
        sys.modules["veskar._core"] = first


def test_second_interpreter_import_fails():
    code = textwrap.dedent("""
        import veskar
        try:
            import _interpreters as interpreters
        except ImportError:
            raise SystemExit(77)
        interp = interpreters.create("legacy")
        err = interpreters.run_string(interp, "import veskar")
        assert err is not None, "second interpreter imported veskar"
        print(err.type.__name__)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=python_env())
    if r.returncode == 77:
        pytest.skip("no sub-interpreter support in this interpreter")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ImportError"


def _preloaded_runtimes(text):
    return [name for name in ("libasan", "libubsan") if name in text]


def test_sanitizer_runtimes_reach_child_interpreters_only():
    """A sanitizer run preloads its runtimes into this interpreter: a child interpreter that
    imports the instrumented module needs them too, the peer programs the tests start must not
    get them."""
    with open("/proc/self/maps") as f:
        loaded = _preloaded_runtimes(f.read())
    show = 'printf %s "${LD_PRELOAD-}"'
    assert _preloaded_runtimes(subprocess.run(["sh", "-c", show], capture_output=True, text=True).stdout) == []
    child = subprocess.run(["sh", "-c", show], capture_output=True, text=True, env=python_env()).stdout
    assert _preloaded_runtimes(child) == loaded
