"""Deterministic byte streams for visits: every stream is a window onto one
random block, chosen by a seed, so a receiver can check each chunk against
the bytes that must be at that position without holding the whole stream."""

import hashlib
import os

BLOCK = 8 << 20
_BASE = os.urandom(BLOCK)
_TWICE = memoryview(_BASE + _BASE)  # any window of up to BLOCK bytes is contiguous
CHUNK = 1 << 20


def chunks(seed, size, chunk=CHUNK):
    """Yields the stream (seed, size) as memoryviews of at most chunk bytes."""
    start = seed % BLOCK
    pos = 0
    while pos < size:
        n = min(chunk, size - pos, BLOCK)
        off = (start + pos) % BLOCK
        yield _TWICE[off:off + n]
        pos += n


def digest(seed, size):
    h = hashlib.sha256()
    for c in chunks(seed, size):
        h.update(c)
    return h.digest()


class Checker:
    """Checks received bytes against the stream (seed, size) as they arrive:
    any byte that differs from its position, or any byte past the end, marks
    the stream corrupt. Also keeps the SHA-256 of what arrived."""

    def __init__(self, seed, size):
        self.seed = seed
        self.size = size
        self.pos = 0
        self.corrupt_at = None
        self.sha = hashlib.sha256()

    def feed(self, data):
        self.sha.update(data)
        if self.corrupt_at is None:
            if self.pos + len(data) > self.size:
                self.corrupt_at = self.pos
            else:
                view = memoryview(data)
                done = 0
                for want in chunks(self.seed + self.pos, len(data)):
                    if view[done:done + len(want)] != want:
                        self.corrupt_at = self.pos + done
                        break
                    done += len(want)
        self.pos += len(data)

    @property
    def corrupt(self):
        return self.corrupt_at is not None

    def complete(self):
        return not self.corrupt and self.pos == self.size and self.sha.digest() == digest(self.seed, self.size)
