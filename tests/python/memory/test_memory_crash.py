"""Kill-and-reopen runs of the memory layer's crash harness
(tests/crash/memory_crash_harness.py), short enough for every test run: kills
at random instants, inside compactions, inside growths, inside updates of a
memory with many links, inside a batch that filled the file, and during the
reopening that repairs; and the same with several processes sharing the
file (tests/crash/shared_memory_harness.py), one of them killed each round."""

from __future__ import annotations

import memory_crash_harness as mh
import pytest
import shared_memory_harness as sh


@pytest.mark.slow
@pytest.mark.parametrize("opening", ["exclusive", "shared"])
def test_every_acknowledged_operation_survives_kills(tmp_path, opening):
    harness = mh.Harness(mh.parse_args(["--workdir", str(tmp_path), "--quiet", "--rounds", "32",
                                        "--seed", "7", "--compact-rate", "0.25",
                                        "--grow-rate", "0.2", "--update-rate", "0.2",
                                        "--full-rate", "0.2"]
                                       + (["--exclusive"] if opening == "exclusive" else [])))
    status = harness.run()
    s = harness.stats
    assert status == 0 and s["failures"] == 0, harness.summary()
    assert s["kills"] == s["rounds"] == 32
    assert s["acked"] > 100 and s["verified_memories"] > 0
    for kind in ("remember", "many", "update", "forget", "link", "compact"):
        assert s[f"acked_{kind}"] > 0, kind
    # The instants that matter were hit: a kill lands there most of the time.
    assert s["killed_inside_compact"] >= 2
    # A shared file grows in place, in microseconds: only the closing and
    # reopening of a file of one Memory leaves a kill a window inside it.
    assert s["killed_inside_grow"] >= 1 or opening == "shared"
    assert s["killed_inside_full_batch"] >= 1
    assert s["open_killed"] >= 1


@pytest.mark.slow
def test_every_acknowledged_operation_survives_kills_among_processes_sharing_the_file(tmp_path):
    harness = sh.Harness(sh.parse_args(["--workdir", str(tmp_path), "--quiet", "--rounds", "16",
                                        "--workers", "4", "--seed", "5", "--segment", "8",
                                        "--compact-rate", "0.25", "--grow-rate", "0.2",
                                        "--update-rate", "0.2", "--open-kill-rate", "0.25"]))
    status = harness.run()
    s = harness.stats
    assert status == 0 and s["failures"] == 0, harness.summary()
    assert s["kills"] == s["rounds"] == 16 and s["files_checked"] == 2
    assert s["survivor_checks"] == 16 * 3
    for kind in ("remember", "many", "update", "forget", "link", "compact", "claim"):
        assert s[f"acked_{kind}"] > 0, kind
    assert s["claims_won"] > 0 and s["claims_refused"] > 0
