"""The numpy PLINK writer now lives in helpers.plinkfiles; kept importable here."""
from helpers.plinkfiles import pack_bed_rows, random_geno, write_plink  # noqa: F401
