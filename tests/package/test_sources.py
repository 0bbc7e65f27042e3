"""Opening genotype sources for the one-call analyses."""
import os
from pathlib import Path

import numpy as np
import pytest

import veskar
from helpers.plink import write_plink
from helpers.processes import run_python
from veskar import sources


@pytest.fixture
def bfile(tmp_path, rng):
    geno = rng.integers(0, 3, size=(37, 9))
    return write_plink(tmp_path / "c", geno), geno


@pytest.mark.parametrize("block", [1, 2, 3, 7, 1 << 22])
@pytest.mark.parametrize("data", [b"", b"\n", b"a", b"a\n", b"a\nb", b"\n\n a \n\t\r\n\x0b\x0c\nb c\n \n",
                                  b"1 rs1 0 5 A G\r\n\r\n1 rs2 0 6 A G", b"  \n" * 5 + b"x" * 9 + b"\n \t"])
def test_count_records_counts_lines_holding_more_than_white_space(tmp_path, monkeypatch, block, data):
    # Lines split across read blocks, blank and white-space-only lines, no final newline.
    monkeypatch.setattr(sources, "_RECORD_BLOCK", block)
    p = tmp_path / "x.bim"
    p.write_bytes(data)
    assert sources.count_records(str(p)) == sum(1 for line in data.split(b"\n") if line.strip())


@pytest.mark.parametrize("suffix", ["", ".bed", ".bim", ".fam", ".BED"])
def test_plink_set_by_prefix_or_member_and_packed_blocks(bfile, suffix):
    prefix, geno = bfile
    g = sources.open_genotypes(Path(prefix + suffix))
    assert g.kind == "plink" and g.path == prefix and g.n_markers == 37 and g.n_samples == 9
    assert g.iid == [f"s{j}" for j in range(9)] and g.fid == [f"f{j}" for j in range(9)]
    packed = veskar.load_bed_2bit_packed(prefix)[0]
    blocks = list(g.packed_blocks(chunk=5))
    assert [a for a, _ in blocks] == list(range(0, 37, 5))
    assert np.array_equal(np.concatenate([b for _, b in blocks]), packed)
    bim = g.bim()
    assert list(bim.columns) == ["#CHROM", "POS", "ID", "REF", "ALT"] and len(bim) == 37


@pytest.mark.parametrize("member", [".bed", ".bim", ".fam"])
def test_missing_member_is_named(bfile, member):
    prefix, _ = bfile
    os.remove(prefix + member)
    with pytest.raises(FileNotFoundError) as err:
        sources.open_genotypes(prefix)
    assert err.value.filename == prefix + member


def test_wrong_size_and_shrinking_bed_are_refused(bfile):
    prefix, _ = bfile
    g = sources.open_genotypes(prefix)
    with open(prefix + ".bed", "ab") as f:
        f.write(b"\0")
    with pytest.raises(ValueError, match="bytes, expected"):
        sources.open_genotypes(prefix)
    os.truncate(prefix + ".bed", 3 + 10 * 3)
    with pytest.raises(RuntimeError, match="shrank"):
        list(g.packed_blocks(chunk=8))


def test_ctrl_c_while_a_marker_table_is_read_is_a_keyboard_interrupt(tmp_path):
    # The .bim is a pipe that delivers a few lines and then stalls, so the interrupt always lands
    # inside pandas' read: pandas before 3.0 turns it into a ParserError unless it is caught.
    # Python's own handler is back in place afterwards.
    code = f"""
        import os, signal, threading, time
        from veskar import sources
        bim = {str(tmp_path / "g.bim")!r}
        os.mkfifo(bim)
        def feed():
            with open(bim, "w") as f:
                f.write("1\\trs1\\t0\\t1\\tA\\tG\\n" * 1000)
                f.flush()
                time.sleep(0.3)
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(5)
        threading.Thread(target=feed, daemon=True).start()
        try:
            sources.read_bim(bim[:-4])
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", signal.getsignal(signal.SIGINT) is signal.default_int_handler)
    """
    assert run_python(code, timeout=60).split() == ["interrupted", "True"]
