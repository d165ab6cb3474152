"""What /proc says about this process and the machine: resident set and busy cores."""

from __future__ import annotations

import gc
import os


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def trim_heap():
    """Gives the C heap's free pages back to the system, so that a forked
    child cannot reuse its parent's resident free memory unseen."""
    try:
        import ctypes
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def reset_peak() -> int:
    """Resets VmHWM to the current resident set where the kernel allows it;
    returns the resident set now, in KiB."""
    gc.collect()
    trim_heap()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    return _status_kib("VmRSS")


def rss_parts() -> dict:
    return {"anon": _status_kib("RssAnon"), "file": _status_kib("RssFile")}


def parts_growth_mib(parts0: dict) -> dict:
    now = rss_parts()
    return {k: max(0, now[k] - parts0[k]) / 1024.0 for k in now}


def peak_growth_mib(rss0_kib: int) -> float:
    return max(0, _status_kib("VmHWM") - rss0_kib) / 1024.0


def rss_growth_mib(rss0_kib: int) -> float:
    return max(0, _status_kib("VmRSS") - rss0_kib) / 1024.0


def busy_seconds() -> float:
    """CPU seconds the whole machine has spent busy since boot."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    return (fields[0] + fields[1] + fields[2] + fields[5] + fields[6]) / os.sysconf("SC_CLK_TCK")


def own_seconds() -> float:
    """CPU seconds of this process and its finished children."""
    t = os.times()
    return t.user + t.system + t.children_user + t.children_system


class BusyCores:
    """How many cores other processes kept busy since this object was made."""

    def __init__(self) -> None:
        self.busy0, self.own0 = busy_seconds(), own_seconds()

    def others(self, elapsed_s: float) -> float:
        others = (busy_seconds() - self.busy0) - (own_seconds() - self.own0)
        return max(0.0, others) / max(elapsed_s, 1e-9)
