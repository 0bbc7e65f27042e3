"""2-bit PLINK row packing of code matrices, for tests of the packed kernels."""
import numpy as np


def pack_codes(codes):
    """(m, n) array of 2-bit codes -> (m, (n + 3) // 4) uint8, first sample in the lowest bits."""
    codes = np.asarray(codes, dtype=np.uint8)
    m, n = codes.shape
    padded = np.zeros((m, (n + 3) // 4 * 4), dtype=np.uint8)
    padded[:, :n] = codes
    q = padded.reshape(m, -1, 4)
    return (q[:, :, 0] | (q[:, :, 1] << 2) | (q[:, :, 2] << 4) | (q[:, :, 3] << 6)).astype(np.uint8)
