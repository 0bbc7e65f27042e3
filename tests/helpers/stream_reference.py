"""Plain-Python transcription of the seeded stream: PCG32 seed expansion and ChaCha12 blocks.

Written from the PCG and ChaCha papers (O'Neill 2014; Bernstein 2008), sharing nothing with the
module's C++ code.
"""
M64 = (1 << 64) - 1
M32 = (1 << 32) - 1
PCG_MUL = 6364136223846793005
PCG_INC = 11634580027462260723


def pcg32_key(seed):
    """Eight PCG32 outputs from state = seed, the state advanced before each output."""
    state = seed & M64
    words = []
    for _ in range(8):
        state = (state * PCG_MUL + PCG_INC) & M64
        xorshifted = (((state >> 18) ^ state) >> 27) & M32
        rot = state >> 59
        words.append(((xorshifted >> rot) | (xorshifted << ((32 - rot) & 31))) & M32)
    return words


def _rotl(v, n):
    return ((v << n) | (v >> (32 - n))) & M32


def _quarter(x, a, b, c, d):
    x[a] = (x[a] + x[b]) & M32
    x[d] = _rotl(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & M32
    x[b] = _rotl(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & M32
    x[d] = _rotl(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & M32
    x[b] = _rotl(x[b] ^ x[c], 7)


def chacha_block(key, counter, rounds=12, stream=0):
    """One block: constants, key, 64-bit counter (low word first), 64-bit stream id."""
    state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574, *key,
             counter & M32, (counter >> 32) & M32, stream & M32, (stream >> 32) & M32]
    x = list(state)
    for _ in range(rounds // 2):
        _quarter(x, 0, 4, 8, 12)
        _quarter(x, 1, 5, 9, 13)
        _quarter(x, 2, 6, 10, 14)
        _quarter(x, 3, 7, 11, 15)
        _quarter(x, 0, 5, 10, 15)
        _quarter(x, 1, 6, 11, 12)
        _quarter(x, 2, 7, 8, 13)
        _quarter(x, 3, 4, 9, 14)
    return [(a + b) & M32 for a, b in zip(x, state)]


def stream_words(seed, n):
    """The first n 32-bit keystream words of the stream seeded with `seed`."""
    key = pcg32_key(seed)
    out = []
    block = 0
    while len(out) < n:
        out.extend(chacha_block(key, block))
        block += 1
    return out[:n]


class Stream:
    """The keystream read as the module reads it: 32-bit words in order, 64-bit outputs as two
    words (low first), and unbiased integers by Lemire's multiply-and-reject."""

    def __init__(self, seed):
        self.key = pcg32_key(seed)
        self.block = 0
        self.buf = []

    def next_u32(self):
        if not self.buf:
            self.buf = chacha_block(self.key, self.block)
            self.block += 1
        return self.buf.pop(0)

    def next_u64(self):
        lo = self.next_u32()
        return lo | (self.next_u32() << 32)

    def uniform_int(self, lo, hi):
        """An integer in [lo, hi): high half of next_u64() * span, redrawn while the low half
        falls below 2^64 mod span."""
        span = hi - lo
        if span <= 1:
            return lo
        threshold = (1 << 64) % span
        while True:
            m = self.next_u64() * span
            if m & M64 >= threshold:
                return lo + (m >> 64)
