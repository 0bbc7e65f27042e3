"""The quick start's example files, written by its hidden set-up and by the plot drawn beside it:
a PLINK set ``cohort`` of 120 samples and 300 markers on three chromosomes, ``height.txt``
driven by marker 43 of chromosome 1, and ``covariates.txt`` with the samples' ages."""

import os

import numpy as np

import veskar


def write_cohort(folder: str = ".") -> None:
    rng = np.random.default_rng(7)
    n, m = 120, 300
    geno = rng.binomial(2, rng.uniform(0.1, 0.5, (m, 1)), (m, n)).astype(np.int8)
    ids = [f"s{i}" for i in range(n)]
    sites = [veskar.SiteInfo(str(1 + j // 100), 1000 * (j % 100 + 1), "A", "G") for j in range(m)]
    with veskar.PlinkStreamWriter(os.path.join(folder, "cohort"), ids, None) as w:
        w.write_chunk(geno, sites)
    age = rng.normal(50, 10, n)
    height = 0.8 * geno[42] + 0.02 * age + rng.normal(size=n)
    with open(os.path.join(folder, "height.txt"), "w") as f:
        f.write("FID IID height\n")
        f.writelines(f"{i} {i} {v:.3f}\n" for i, v in zip(ids, height))
    with open(os.path.join(folder, "covariates.txt"), "w") as f:
        f.write("FID IID age\n")
        f.writelines(f"{i} {i} {v:.1f}\n" for i, v in zip(ids, age))
