import sys
from pathlib import Path

# The numpy PLINK writer of the io tests.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "io"))
