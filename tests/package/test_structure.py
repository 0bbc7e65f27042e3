"""Principal components and ADMIXTURE fits of a genotype set, checked against numpy
restatements of the same matrices and against the simulated truth."""
import itertools

import numpy as np
import pytest

import veskar
from helpers.plink import write_plink
from helpers.processes import run_isolated
from helpers.structure import max_angle, structured_cohort
from helpers.vcf import dosage_calls, write_vcf


def relationship(dosage):
    """The matrix the PCA factors, in numpy: minor-allele counts centred by twice their frequency
    (missing calls at the mean), A'A over the sum of 2 m (1 - m); frequencies over these samples."""
    d = np.where(dosage < 0, np.nan, dosage).astype(np.float64)
    p = np.nanmean(d, axis=1) / 2
    m = np.minimum(p, 1 - p)
    a = np.where(np.isnan(d), 0.0, d - 2 * p[:, None])
    return a.T @ a / np.sum(2 * m * (1 - m)), m


def standardised_pcs(dosage, k):
    """Leading left singular vectors (samples) of the per-marker standardised matrix."""
    d = np.where(dosage < 0, np.nan, dosage).astype(np.float64)
    p = np.nanmean(d, axis=1) / 2
    varies = (p > 0) & (p < 1)
    d, p = d[varies], p[varies]
    z = np.where(np.isnan(d), 0.0, (d - 2 * p[:, None]) / np.sqrt(2 * p * (1 - p))[:, None])
    u, _, _ = np.linalg.svd(z.T, full_matrices=False)
    return u[:, :k]


@pytest.fixture(scope="module")
def cohort(tmp_path_factory):
    rng = np.random.default_rng(11)
    dosage, labels = structured_cohort(rng, 1500, 120, pops=3, fst=0.12)
    # a few monomorphic and rare markers for the frequency filter
    dosage[:20] = 0
    dosage[20:40] = np.where(rng.random((20, 120)) < 0.02, 1, 0)
    iids = [f"s{j}" for j in range(120)]
    prefix = write_plink(tmp_path_factory.mktemp("pca") / "c", dosage, sample_ids=iids)
    return prefix, dosage, labels, iids


SUBSETS = {
    "all": None,
    "subset in another order": list(np.random.default_rng(3).permutation(120)[:90]),
}


@pytest.mark.parametrize("subset", SUBSETS.values(), ids=SUBSETS.keys())
def test_pca_agrees_with_numpy_on_the_same_samples(cohort, subset):
    prefix, dosage, _, iids = cohort
    cols = np.arange(120) if subset is None else np.array(subset)
    samples = None if subset is None else [iids[j] for j in cols]
    res = veskar.pca(prefix, k=4, samples=samples)
    assert list(res.pcs.index) == [iids[j] for j in cols] and res.pcs.index.name == "IID"
    assert list(res.pcs.columns) == ["PC1", "PC2", "PC3", "PC4"]
    sub = dosage[:, cols]
    rel, _ = relationship(sub)
    w, v = np.linalg.eigh(rel)
    w, v = w[::-1], v[:, ::-1]
    pcs = res.pcs.to_numpy()
    # three populations: two axes of structure, well separated from the rest
    for j in range(2):
        assert abs(np.corrcoef(pcs[:, j], v[:, j])[0, 1]) >= 0.999
    assert max_angle(pcs[:, :2], standardised_pcs(sub, 2)) < 0.05
    np.testing.assert_allclose(res.eigenvalues[:2], w[:2], rtol=1e-4)
    np.testing.assert_allclose(res.explained_variance_ratio[:2], w[:2] / np.trace(rel), rtol=1e-4)
    assert res.explained_variance_ratio.sum() < 1
    assert np.all(np.diff(res.eigenvalues) <= 0)
    # each component's largest entry is positive
    lead = pcs[np.argmax(np.abs(pcs), axis=0), np.arange(4)]
    assert (lead > 0).all()


def test_pca_rows_follow_the_samples_given(cohort):
    prefix, _, _, iids = cohort
    order = [iids[j] for j in np.random.default_rng(5).permutation(120)]
    full = veskar.pca(prefix, k=2)
    shuffled = veskar.pca(prefix, k=2, samples=order)
    # the same samples in another order: the same components, row for row by IID
    np.testing.assert_allclose(shuffled.pcs.loc[full.pcs.index].to_numpy(), full.pcs.to_numpy(), atol=1e-5)
    np.testing.assert_allclose(shuffled.eigenvalues, full.eigenvalues, rtol=1e-5)


def test_pca_frequency_filter_counts_over_the_analysed_samples(cohort):
    prefix, dosage, _, iids = cohort
    cols = np.arange(0, 120, 2)
    res = veskar.pca(prefix, k=2, samples=[iids[j] for j in cols], maf=0.05)
    d = np.where(dosage[:, cols] < 0, np.nan, dosage[:, cols])
    p = np.nanmean(d, axis=1) / 2
    keep = np.minimum(p, 1 - p) >= 0.05
    assert res.n_markers == keep.sum() < 1500
    rel, _ = relationship(dosage[keep][:, cols])
    w = np.linalg.eigvalsh(rel)[::-1]
    np.testing.assert_allclose(res.eigenvalues, w[:2], rtol=1e-4)
    np.testing.assert_allclose(res.explained_variance_ratio, w[:2] / np.trace(rel), rtol=1e-4)


def test_pca_of_a_vcf_equals_that_of_the_plink_set(cohort, tmp_path):
    prefix, dosage, _, iids = cohort
    calls = dosage_calls(dosage)
    records = [("1", 1000 + 10 * i, "A", "G", calls[i]) for i in range(len(dosage))]
    vcf = tmp_path / "c.vcf.gz"
    write_vcf(vcf, iids, records, bgzip=True)
    a = veskar.pca(prefix, k=3, samples=iids[10:70])
    b = veskar.pca(vcf, k=3, samples=iids[10:70])
    assert list(b.pcs.index) == iids[10:70]
    np.testing.assert_allclose(b.pcs.to_numpy(), a.pcs.to_numpy(), atol=1e-5)
    np.testing.assert_allclose(b.eigenvalues, a.eigenvalues, rtol=1e-5)


BAD = [
    (dict(k=0), ValueError, "k must be ≥ 1"),
    (dict(k=121), ValueError, "k=121: only 120 samples"),
    (dict(k=4, samples=["s1", "s2", "s3"]), ValueError, "k=4: only 3 samples"),
    (dict(maf=0.6), ValueError, "maf must be within"),
    (dict(threads=-1), ValueError, "threads must be ≥ 0"),
    (dict(samples=["s1", "nobody"]), ValueError, "not in"),
    (dict(samples=["s1", "s1"]), ValueError, "more than once"),
    (dict(samples="s1"), TypeError, "not one string"),
]


@pytest.mark.parametrize("kwargs, kind, message", BAD)
def test_pca_refuses_bad_arguments(cohort, kwargs, kind, message):
    with pytest.raises(kind, match=message):
        veskar.pca(cohort[0], **kwargs)


def test_structure_refuses_a_missing_file_and_markers_that_do_not_vary(tmp_path):
    with pytest.raises(FileNotFoundError) as err:
        veskar.pca(tmp_path / "none")
    assert err.value.filename == str(tmp_path / "none.bed")
    flat = write_plink(tmp_path / "flat", np.ones((5, 8), dtype=np.int8))
    with pytest.raises(ValueError, match="no marker varies"):
        veskar.pca(flat, k=2)
    fixed = write_plink(tmp_path / "fixed", np.zeros((5, 8), dtype=np.int8))
    with pytest.raises(ValueError, match="no marker left"):
        veskar.pca(fixed, k=2, maf=0.01)
    with pytest.raises(ValueError, match="no marker varies"):
        veskar.admixture(fixed, K=2)


def admixed(rng, m, n, k, missing=0.01):
    """Dosages of ALT copies (int8, -9 missing) of samples drawn from k ancestral populations with
    Dirichlet ancestry, each sample leaning to one; the true Q (n x k) and ALT frequencies P."""
    p = rng.beta(0.6, 0.6, size=(m, k)).clip(0.01, 0.99)
    lead = np.arange(n) % k
    alpha = np.full((n, k), 0.4)
    alpha[np.arange(n), lead] = 4.0
    q = np.vstack([rng.dirichlet(a) for a in alpha])
    alt = rng.binomial(2, p @ q.T).astype(np.int8)
    alt[rng.random(alt.shape) < missing] = -9
    return alt, p, q


def best_permutation(est, truth):
    k = truth.shape[1]
    return max(itertools.permutations(range(k)),
               key=lambda perm: sum(np.corrcoef(est[:, perm[c]], truth[:, c])[0, 1] for c in range(k)))


@pytest.mark.parametrize("k", [2, 3])
def test_admixture_recovers_ancestry_and_reports_its_likelihood(tmp_path, k):
    rng = np.random.default_rng(40 + k)
    alt, p_true, q_true = admixed(rng, 2500, 150, k)
    iids = [f"i{j}" for j in range(150)]
    # the .bed counts the sixth .bim field (REF = "G" here): 2 - ALT copies
    prefix = write_plink(tmp_path / "adm", np.where(alt < 0, -9, 2 - alt).astype(np.int8), sample_ids=iids,
                         sites=[("1", 100 + i, "A", "G") for i in range(2500)])
    fit = veskar.admixture(prefix, K=k, seed=7)
    assert list(fit.q.index) == iids and list(fit.q.columns) == [f"K{c + 1}" for c in range(k)]
    assert list(fit.p.index) == [f"rs{i}" for i in range(2500)] and list(fit.p.columns) == list(fit.q.columns)
    q, p = fit.q.to_numpy(), fit.p.to_numpy()
    np.testing.assert_allclose(q.sum(axis=1), 1.0, rtol=1e-5)
    perm = best_permutation(q, q_true)
    for c in range(k):
        assert np.corrcoef(q[:, perm[c]], q_true[:, c])[0, 1] >= 0.95
        assert np.corrcoef(p[:, perm[c]], p_true[:, c])[0, 1] >= 0.9  # frequencies of ALT
    g = np.where(alt < 0, 3, alt).astype(np.uint8)
    assert fit.loglik == veskar.admx_loglikelihood(g, p, q)
    # a maximum: no worse than the simulated truth, up to the optimiser's stopping rule
    assert fit.loglik >= veskar.admx_loglikelihood(g, p_true, q_true) - 0.01 * abs(fit.loglik)
    assert 0 < fit.iterations <= 1500


def test_admixture_of_a_subset_equals_that_of_the_subset_written_alone(tmp_path):
    rng = np.random.default_rng(8)
    alt, _, _ = admixed(rng, 800, 60, 2)
    iids = [f"i{j}" for j in range(60)]
    full = write_plink(tmp_path / "full", alt, sample_ids=iids)
    order = list(rng.permutation(60)[:45])
    alone = write_plink(tmp_path / "alone", alt[:, order], sample_ids=[iids[j] for j in order])
    a = veskar.admixture(full, K=2, samples=[iids[j] for j in order])
    b = veskar.admixture(alone, K=2)
    assert list(a.q.index) == list(b.q.index) == [iids[j] for j in order]
    np.testing.assert_allclose(a.q.to_numpy(), b.q.to_numpy(), atol=1e-5)
    np.testing.assert_allclose(a.loglik, b.loglik, rtol=1e-9)


def test_admixture_of_a_vcf_reports_the_frequencies_of_its_alt(tmp_path):
    rng = np.random.default_rng(12)
    alt, _, _ = admixed(rng, 600, 50, 2)
    iids = [f"i{j}" for j in range(50)]
    calls = dosage_calls(alt)
    vcf = tmp_path / "a.vcf"
    write_vcf(vcf, iids, [("1", 100 + i, "G", "A", calls[i]) for i in range(600)])
    # the same genotypes as a PLINK set whose fifth .bim column is the ALT "A"
    bfile = write_plink(tmp_path / "a", np.where(alt < 0, -9, 2 - alt).astype(np.int8), sample_ids=iids,
                        sites=[("1", 100 + i, "A", "G") for i in range(600)])
    a, b = veskar.admixture(vcf, K=2), veskar.admixture(bfile, K=2)
    # the SVD start sees each row counting another allele, so the climbs end a little apart (the
    # optimiser stops on a gain below 0.1); the other allele's frequencies would be far off
    np.testing.assert_allclose(a.q.to_numpy(), b.q.to_numpy(), atol=5e-3)
    np.testing.assert_allclose(a.p.to_numpy(), b.p.to_numpy(), atol=5e-3)
    g = np.where(alt < 0, 3, alt).astype(np.uint8)
    assert a.loglik == veskar.admx_loglikelihood(g, a.p.to_numpy(), a.q.to_numpy())


def test_admixture_with_one_population_is_the_allele_frequency(tmp_path):
    rng = np.random.default_rng(9)
    alt, _, _ = admixed(rng, 200, 30, 2)
    fit = veskar.admixture(write_plink(tmp_path / "one", alt), K=1)
    assert (fit.q.to_numpy() == 1.0).all()
    d = np.where(alt < 0, np.nan, alt)
    ref_freq = np.nanmean(d, axis=1) / 2  # the .bed counted these copies: the ALT is the other
    np.testing.assert_allclose(fit.p["K1"].to_numpy(), np.clip(1 - ref_freq, 1e-5, 0.99999), atol=2e-3)


@pytest.mark.parametrize("kwargs, message", [(dict(K=0), "K must be ≥ 1"), (dict(K=31), "must not exceed")])
def test_admixture_refuses_bad_population_counts(tmp_path, kwargs, message):
    prefix = write_plink(tmp_path / "c", np.random.default_rng(1).integers(0, 3, size=(50, 30)))
    with pytest.raises(ValueError, match=message):
        veskar.admixture(prefix, **kwargs)


def test_the_same_bits_for_any_pool_size_or_threads_argument(tmp_path):
    rng = np.random.default_rng(13)
    alt, _, _ = admixed(rng, 700, 64, 3)
    prefix = write_plink(tmp_path / "t", alt)
    code = f"""
        # the first call builds the process-wide pool: of THREADS workers, or of VESKAR_NUM_THREADS
        res = veskar.pca({prefix!r}, k=3, samples=[f"s{{j}}" for j in range(63, 0, -2)], threads=THREADS)
        fit = veskar.admixture({prefix!r}, K=3)
        np.savez(OUT, pcs=res.pcs.to_numpy(), ev=res.eigenvalues, share=res.explained_variance_ratio,
                 q=fit.q.to_numpy(), p=fit.p.to_numpy(), loglik=fit.loglik)
    """
    runs = []
    for threads, env, blas in ((1, None, 1), (3, None, 4), (0, 4, 2)):
        d = tmp_path / f"run{threads}"
        d.mkdir()
        runs.append(run_isolated(d, code.replace("THREADS", str(threads)), env_threads=env,
                                 extra_env={"OPENBLAS_NUM_THREADS": blas}))
    for other in runs[1:]:
        for key, value in runs[0].items():
            assert np.array_equal(other[key], value), key
