"""The seeded stream against a plain-Python PCG32 seed expansion (O'Neill 2014) and ChaCha12
blocks (Bernstein 2008), read from the build's stream-words tool."""
import subprocess
from pathlib import Path

import pytest

import veskar
from helpers.stream_reference import chacha_block, pcg32_key, stream_words

# The tool sits in the build folder, beside the package folder holding the extension.
TOOL = Path(veskar._core.__file__).parent.parent / "veskar_stream_words"
SEEDS = [0, 1, 42, 2**64 - 1]
N_WORDS = 40  # two full blocks and part of a third


def tool_output(seeds, n_words):
    if not TOOL.exists():
        pytest.skip("the stream-words tool is built only with the C++ tests")
    out = subprocess.run([str(TOOL), str(n_words), *map(str, seeds)], check=True, capture_output=True,
                         text=True).stdout.split("\n")
    result = {}
    for seed, key_line, words_line in zip(seeds, out[0::2], out[1::2]):
        assert key_line.split()[0] == "key" and words_line.split()[0] == "words"
        result[seed] = ([int(w, 16) for w in key_line.split()[1:]], [int(w, 16) for w in words_line.split()[1:]])
    return result


def test_reference_chacha_matches_rfc_block():
    # RFC 8439 2.3.2 (20 rounds): counter word 1, nonce words 0x09000000, 0x4a000000, 0.
    key = [int.from_bytes(bytes(range(4 * i, 4 * i + 4)), "little") for i in range(8)]
    block = chacha_block(key, 1 | (0x09000000 << 32), rounds=20, stream=0x4A000000)
    assert block[:4] == [0xE4E7F110, 0x15593BD1, 0x1FDD0F50, 0xC47120A3]
    assert block[-1] == 0x4E3C50A2


def test_reference_pcg32_increment_is_the_standard_one():
    # The first output of PCG32 from state 0 with the standard increment 0xa17654e46fbe17f3.
    state = (0 * 6364136223846793005 + 0xA17654E46FBE17F3) % 2**64
    x = (((state >> 18) ^ state) >> 27) % 2**32
    r = state >> 59
    assert pcg32_key(0)[0] == ((x >> r) | (x << ((32 - r) & 31))) % 2**32


def test_seed_expansion_and_first_words_match_transcription():
    got = tool_output(SEEDS, N_WORDS)
    for seed in SEEDS:
        key, words = got[seed]
        assert key == pcg32_key(seed), f"seed {seed}"
        assert words == stream_words(seed, N_WORDS), f"seed {seed}"
