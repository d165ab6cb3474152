"""Child processes: each phase runs in a fork, a library is probed in a
separate interpreter, so that this process never imports a peer."""

from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import tempfile
import traceback

from bench.common.proc import trim_heap


def import_error(module: str) -> str | None:
    """Why the module cannot be imported, or None when it can. Tried in a
    separate interpreter: the peers are imported only in the forked children,
    never in this process."""
    r = subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True,
                       text=True)
    if r.returncode == 0:
        return None
    lines = (r.stderr or r.stdout).strip().splitlines()
    return lines[-1] if lines else f"exit status {r.returncode}"


def run_in_child(fn, *args):
    """fn(*args) in a forked child; returns its dict, or {"error": ...}."""
    fd, result_path = tempfile.mkstemp(prefix="child-", suffix=".json")
    os.close(fd)
    sys.stdout.flush()
    sys.stderr.flush()
    gc.collect()
    trim_heap()
    os.sync()  # nothing left to write back from the phase before
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            out = fn(*args)
        except BaseException:  # noqa: BLE001 - everything goes back to the parent
            out = {"error": traceback.format_exc()}
            code = 1
        try:
            with open(result_path, "w") as f:
                json.dump(out, f)
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    try:
        with open(result_path) as f:
            text = f.read()
        out = json.loads(text) if text else None
    finally:
        os.unlink(result_path)
    if out is None:
        if os.WIFSIGNALED(status):
            return {"error": f"child killed by signal {os.WTERMSIG(status)}"}
        return {"error": f"child exited with status {os.WEXITSTATUS(status)} and no result"}
    return out
