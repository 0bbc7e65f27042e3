"""Tables read back independently of veskar, with pandas."""
import pandas as pd


def exact_floats():
    """The read_csv option that parses every number exactly: pandas before 3.0 is within an ulp by
    default (3.0 is exact and deprecates the option)."""
    return {"float_precision": "round_trip"} if int(pd.__version__.split(".")[0]) < 3 else {}


def read_tsv(path, **kwargs):
    """A TAB-separated table as veskar writes it, every float to the bit."""
    return pd.read_csv(path, sep="\t", **exact_floats(), **kwargs)
