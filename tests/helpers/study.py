"""A gwas study built the way gwas() builds one, for tests that drive a scanner themselves."""
from veskar import sources, tables
from veskar.association import Study
from veskar.markers import MarkerSet


def make_study(source, pheno, covar=None, kinship=None, threads=1, maf=0.0, chunk=None):
    geno = sources.open_source(source)
    matched = tables.match_samples(geno.fid, geno.iid, pheno, covar)
    markers = MarkerSet(geno, matched.indices, maf=maf, threads=threads, chunk=chunk)
    return Study(geno, matched, matched.design(), markers, threads, kinship, threads)
