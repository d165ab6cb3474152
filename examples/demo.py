"""A tour of quarnel's agent memory (quarnel.Memory).

1. An assistant's memory of a user and a project: three dozen notes
   remembered with metadata, recalled by meaning (the offline text embedder,
   no network), recalled with a filter, linked, focused on, updated,
   forgotten, and found again after the file is closed and reopened.
2. The same layer at scale: 20,000 real English sentences (docstrings of the
   installed Python packages), with the time each step takes.
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from quarnel import Memory

ROOT = Path(__file__).resolve().parent.parent

# (key, kind, topic, note): what an assistant has learnt working with Maya.
NOTES = [
    ("maya", "fact", "person", "Maya Okafor is a backend engineer who leads the payments team."),
    ("maya-tz", "fact", "person", "Maya works from Lisbon, one hour behind Berlin."),
    ("maya-hours", "preference", "schedule", "Maya prefers meetings after 10 am and keeps Friday afternoons free of calls."),
    ("maya-coffee", "preference", "personal", "Maya drinks oat-milk flat whites and dislikes sweet drinks."),
    ("maya-editor", "preference", "tools", "Maya writes code in Neovim with a dark colour scheme and a large font."),
    ("maya-reviews", "preference", "work", "Maya wants code review comments short, concrete and with a suggested fix."),
    ("maya-summary", "preference", "work", "Maya likes status updates as three bullet points, most important first."),
    ("maya-allergy", "fact", "personal", "Maya is allergic to peanuts; avoid Thai takeaway for team lunches."),
    ("maya-kid", "fact", "personal", "Maya's daughter starts school in September, so mornings are hectic."),
    ("maya-lang", "fact", "person", "Maya speaks English, Portuguese and some German."),
    ("ledger", "project", "ledger", "Project Ledger moves the payment records from the old monolith to a new service."),
    ("ledger-db", "fact", "ledger", "Ledger stores transactions in PostgreSQL 16 with one table per month."),
    ("ledger-deadline", "event", "ledger", "The Ledger cut-over is planned for the night of 14 March."),
    ("ledger-risk", "fact", "ledger", "The riskiest part of Ledger is reconciling refunds issued before 2019."),
    ("ledger-owner", "fact", "ledger", "Tomasz owns the data migration scripts for Ledger."),
    ("ledger-flag", "fact", "ledger", "Ledger traffic is switched with the feature flag payments.ledger_v2."),
    ("ledger-bench", "task", "ledger", "Benchmark the Ledger write path at five times today's peak load."),
    ("ledger-runbook", "task", "ledger", "Write the Ledger rollback runbook before the cut-over rehearsal."),
    ("rehearsal", "event", "ledger", "The cut-over rehearsal is on 3 March in the staging environment."),
    ("tomasz", "fact", "person", "Tomasz is a data engineer who joined from the analytics team last year."),
    ("tomasz-leave", "event", "schedule", "Tomasz is on parental leave for the first two weeks of April."),
    ("priya", "fact", "person", "Priya is the product manager for payments and signs off the Ledger launch."),
    ("priya-metrics", "preference", "work", "Priya judges the launch by failed payments per thousand, not by latency."),
    ("oncall", "fact", "work", "Maya's team is on call the week after the Ledger cut-over."),
    ("standup", "event", "schedule", "The payments stand-up is at 10:15 every weekday on the team's video room."),
    ("offsite", "event", "schedule", "The engineering offsite is in Porto from 22 to 24 May."),
    ("book", "preference", "personal", "Maya is reading a history of the Portuguese spice trade."),
    ("running", "fact", "personal", "Maya runs along the river on Tuesday and Thursday evenings."),
    ("budget", "fact", "ledger", "The Ledger project has budget for two contractors until June."),
    ("alerts", "task", "ledger", "Move the Ledger error alerts from email to the payments paging rotation."),
    ("laptop", "task", "tools", "Order Maya a new laptop: hers has a failing battery."),
    ("travel", "preference", "personal", "Maya prefers trains to planes for trips under six hours."),
    ("postmortem", "event", "work", "The last outage was a certificate that expired on a Sunday night."),
    ("certs", "task", "work", "Set up automatic renewal and expiry alerts for every payment certificate."),
    ("docs", "preference", "work", "Maya wants design documents to start with the decision, then the reasons."),
    ("birthday", "event", "personal", "Maya's birthday is on 9 June; she likes small celebrations."),
]
LINKS = [
    ("maya", "ledger", 0.9), ("ledger", "ledger-deadline", 0.9), ("ledger", "ledger-risk", 0.8),
    ("ledger", "ledger-owner", 0.7), ("ledger-owner", "tomasz", 0.9),
    ("tomasz", "tomasz-leave", 0.8), ("ledger-deadline", "rehearsal", 0.9),
    ("ledger-deadline", "oncall", 0.6), ("priya", "priya-metrics", 0.9), ("ledger", "priya", 0.6),
    ("postmortem", "certs", 0.9), ("maya", "maya-hours", 0.5),
]


def show(hits, indent: str = "  ") -> None:
    """Hits with their score (similarity, higher is closer) and kind or shard."""
    for h in hits:
        label = h.metadata.get("kind") or h.metadata.get("shard", "")
        print(f"{indent}{h.score:+.2f}  [{label}] {h.text}")


def show_focus(hits) -> None:
    """focus() hits, most active first."""
    for h in hits:
        print(f"  - [{h.metadata.get('kind', '')}] {h.text}")


def assistant(path: str) -> None:
    print("== 1. An assistant's memory")
    t0 = time.perf_counter()
    with Memory(path) as mem:
        mem.remember_many([n for *_, n in NOTES], keys=[k for k, *_ in NOTES],
                          metadatas=[{"kind": kind, "topic": topic} for _, kind, topic, _ in NOTES])
        for a, b, w in LINKS:
            mem.link(a, b, w)
        print(f"remembered {len(mem)} notes and {len(LINKS)} links in "
              f"{time.perf_counter() - t0:.2f} s (the embedder's model loads on first use)")

        for question in ("when should I schedule a call with Maya?",
                         "what could go wrong with the migration?",
                         "what should I get her for lunch?"):
            print(f"\nrecall {question!r}")
            show(mem.recall(question, k=3))

        print("\nrecall 'what needs doing?' among tasks only (where={'kind': 'task'})")
        show(mem.recall("what needs doing?", k=4, where={"kind": "task"}))
        print("... and among Ledger events (where={'kind': 'event', 'topic': 'ledger'})")
        show(mem.recall("what is coming up?", k=4, where={"kind": "event", "topic": "ledger"}))

        print("\nlinks of 'ledger':", ", ".join(f"{k} ({w})" for k, w in mem.links("ledger")))
        print("focus on 'ledger-deadline' (activation spreading along the links):")
        show_focus(mem.focus("ledger-deadline"))

        mem.update("ledger-deadline", text="The Ledger cut-over moved to the night of 21 March.",
                   metadata={"changed": "yes"})
        mem.forget("tomasz-leave")
        print("\nupdated 'ledger-deadline' (same key, links kept), forgot 'tomasz-leave'")
        print("focus on 'ledger' now:")
        show_focus(mem.focus("ledger"))
        print(f"links of 'maya' still reach: {[k for k, _ in mem.links('maya')]}")

    print("\n== reopening the file")
    t0 = time.perf_counter()
    with Memory(path) as mem:
        opened = time.perf_counter() - t0
        print(f"{len(mem)} notes back in {opened * 1e3:.1f} ms; "
              f"get('ledger-deadline') -> {mem.get('ledger-deadline').text!r}")
        print("recall 'when is the cut-over?':")
        show(mem.recall("when is the cut-over?", k=2))
        s = mem.stats()
        print(f"file: {s['used_bytes']:,} bytes used of {s['file_size']:,}; "
              f"{s['live']} live nodes, {s['deleted']} superseded or forgotten")


def load_corpus():
    """bench/common/corpus.py, imported from the checkout this demo is in."""
    sys.path.insert(0, str(ROOT))
    from bench.common import corpus
    return corpus


def at_scale(path: str, n: int = 20_000, n_queries: int = 200) -> None:
    print(f"\n== 2. {n:,} real sentences")
    corpus = load_corpus()
    t0 = time.perf_counter()
    sentences = corpus.real_sentences(n + n_queries, seed=1)
    queries, texts = sentences[:n_queries], sentences[n_queries:]
    n = len(texts)
    print(f"{n:,} sentences (and {len(queries)} queries) from the installed packages' "
          f"docstrings in {time.perf_counter() - t0:.1f} s, e.g. {texts[0]!r}")
    from quarnel.embed import default_embedder
    embed = default_embedder()
    t0 = time.perf_counter()
    vectors = np.concatenate([embed(texts[i:i + 4096]) for i in range(0, n, 4096)])
    query_vectors = embed(queries)
    print(f"embedded offline: {n / (time.perf_counter() - t0):,.0f} sentences/s")

    topics = ("alpha", "beta", "gamma", "delta")
    metadatas = [{"shard": topics[i % 4], **({"rare": "yes"} if i % 100 == 0 else {})}
                 for i in range(n)]
    with Memory(path) as mem:
        t0 = time.perf_counter()
        for i in range(0, n, 5000):
            mem.remember_many(texts[i:i + 5000], vectors=vectors[i:i + 5000],
                              metadatas=metadatas[i:i + 5000])
        print(f"remember_many: {n / (time.perf_counter() - t0):,.0f} memories/s "
              f"(the file grew {mem.stats()['growths']} time(s) by itself)")
        for label, where in (("recall", None), ("recall where shard=beta (25%)", {"shard": "beta"}),
                             ("recall where rare=yes (1%)", {"rare": "yes"})):
            took = []
            for q in query_vectors:
                t = time.perf_counter()
                mem.recall(q, k=10, where=where)
                took.append(time.perf_counter() - t)
            print(f"{label}: {np.median(took) * 1e3:.3f} ms per query (median of {len(took)})")
        print(f"\nrecall {queries[0]!r}")
        show(mem.recall(queries[0], k=3))
    t0 = time.perf_counter()
    with Memory(path) as mem:
        took = time.perf_counter() - t0
        print(f"\nreopening {len(mem):,} memories (keys and the metadata index rebuilt from "
              f"the file): {took * 1e3:.0f} ms")


def main() -> None:
    # The two files (about 130 MB) live in a temporary folder that is removed
    # when the demo ends, however it ends.
    with tempfile.TemporaryDirectory(prefix="quarnel-demo-") as folder:
        assistant(os.path.join(folder, "assistant.qdb"))
        at_scale(os.path.join(folder, "sentences.qdb"))
    print(f"\nthe demo's files were in {folder}, removed now")


if __name__ == "__main__":
    main()
