"""QPS at equal recall: interpolation on an ef sweep's recall/QPS curve."""

from __future__ import annotations

import numpy as np


def pareto(sweep):
    """Points not beaten in both recall and QPS, by ascending recall."""
    pts = sorted(((p["recall"], p["qps"]) for p in sweep), key=lambda t: (-t[1], -t[0]))
    front, best_recall = [], -1.0
    for r, qps in pts:  # by descending QPS
        if r > best_recall:
            front.append((r, qps))
            best_recall = r
    return sorted(front)


def qps_at_recall(sweep, target):
    """(qps, exact) at recall target on the sweep curve, log-QPS linear in
    recall between the frontier points around it. exact is False when even
    the fastest point is above the target (the QPS is then a lower bound);
    None when the target is never reached."""
    front = pareto(sweep)
    above = [(r, q) for r, q in front if r >= target]
    if not above:
        return None, None
    below = [(r, q) for r, q in front if r < target]
    hi = above[0]
    if not below:
        return max(q for _, q in above), False
    lo = below[-1]
    t = (target - lo[0]) / (hi[0] - lo[0])
    return float(np.exp(np.log(lo[1]) + t * (np.log(hi[1]) - np.log(lo[1])))), True
