"""Peak resident memory of this process over a stretch of work (Linux: /proc/self)."""


def _status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def reset_peak():
    """Resets the peak to the current resident size and returns that size in bytes."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return _status("VmRSS:")


def peak():
    """The peak resident size in bytes since the last reset_peak()."""
    return _status("VmHWM:")
