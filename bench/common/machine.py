"""What the report says about the machine and the measured build."""

from __future__ import annotations

import importlib.metadata
import os
import platform
import subprocess

import numpy as np

from bench.common.paths import ROOT


def source_revision(paths=("src", "bindings", "CMakeLists.txt", "pyproject.toml")):
    """The commit the measured package was built from, and whether the tree
    had local changes in the engine's sources."""
    root = ROOT
    try:
        head = subprocess.run(["git", "-C", str(root), "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(root), "status", "--porcelain", "--", *paths],
                               capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    return head + (" with local changes" if dirty else "")


def machine_description(distributions=("quarnel_core",)):
    """The processor, cores, memory, kernel, and the versions of Python, numpy
    and of the distributions named (None for one not installed)."""
    cpu = platform.processor() or "unknown"
    flags = set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name") and cpu in ("unknown", "", "x86_64"):
                    cpu = line.split(":", 1)[1].strip()
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
    except OSError:
        pass
    mem_gib = None
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    mem_gib = int(line.split()[1]) / (1 << 20)
    except OSError:
        pass
    isa = [x for x in ("avx2", "fma", "avx512f", "avx512_fp16") if x in flags]
    versions = {"python": platform.python_version(), "numpy": np.__version__}
    for dist in distributions:
        try:
            versions[dist] = importlib.metadata.version(dist)
        except importlib.metadata.PackageNotFoundError:
            versions[dist] = None
    return {"cpu": cpu, "cores": os.cpu_count(), "usable_cores": len(os.sched_getaffinity(0)),
            "memory_gib": mem_gib, "isa": isa,
            "kernel": platform.release(), "versions": versions}
