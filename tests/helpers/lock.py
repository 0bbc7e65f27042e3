"""Whether a call releases the interpreter lock while it computes."""
import threading
import time

import numpy as np


def assert_lock_released(call, min_duration=0.01):
    """Runs call() on another thread while this one ticks. Had the call kept the lock, this
    thread would have stalled for the whole call: the longest pause between its ticks inside
    the call would span nearly all of it."""
    span = {}

    def work():
        span["start"] = time.perf_counter()
        call()
        span["end"] = time.perf_counter()

    ticks = []
    t = threading.Thread(target=work)
    t.start()
    while t.is_alive():
        ticks.append(time.perf_counter())
    t.join()
    marks = [span["start"]] + [x for x in ticks if span["start"] < x < span["end"]] + [span["end"]]
    duration = span["end"] - span["start"]
    assert duration > min_duration
    assert max(np.diff(marks)) < 0.5 * duration
