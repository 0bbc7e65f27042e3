"""The numpy quality control reference now lives in helpers.qc_reference; kept importable here."""
from helpers.qc_reference import qc_reference  # noqa: F401
