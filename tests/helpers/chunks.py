"""Reading a chunk reader to its end, checking the form of every chunk on the way."""
import numpy as np


def read_all(reader, chunk_size):
    """(float32 markers x samples, sites, rows of each chunk) of every chunk left in `reader`."""
    rows, sites, sizes = [], [], []
    while (c := reader.next_chunk(chunk_size)) is not None:
        geno, s = c
        assert geno.dtype == np.float32 and geno.flags.c_contiguous and geno.ndim == 2
        assert len(s) == geno.shape[0] and 1 <= geno.shape[0] <= chunk_size
        rows.append(geno)
        sites += s
        sizes.append(geno.shape[0])
    geno = np.concatenate(rows) if rows else np.zeros((0, len(reader.sample_ids)), np.float32)
    return geno, sites, sizes


def site_tuples(sites):
    return [(s.chrom, s.pos, s.ref_allele, s.alt_allele) for s in sites]


def selected_columns(n, kw, id_prefix):
    """The sample columns of a reader opened with the keyword arguments `kw`, in order: its
    sample_ids (named id_prefix + column), its sample_indices, or all n."""
    if kw.get("sample_ids") is not None:
        return [int(s[len(id_prefix):]) for s in kw["sample_ids"]]
    if kw.get("sample_indices") is not None:
        return list(kw["sample_indices"])
    return list(range(n))
