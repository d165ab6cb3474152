"""A retrieval-quality set built offline: memories full of look-alike
identifiers among ordinary sentences, and questions labelled with the one
memory that answers each.

Every memory states one fact, a (subject, problem, context) triple drawn
without repeats from hand-written phrases, most of them tied to one
identifier of a kind: a ticket id (PRJ-4821 beside PRJ-4822, PRJ-1482,
OPS-4821), a hostname (db-07.eu-west beside db-17.eu-west, db-07.us-east), a
package version (payments-sdk 2.14.0 beside 2.14.1, 2.4.1), a function name
(parse_invoice_total beside parse_invoice_totals, parseInvoiceTotal), a
person (Anna Berg beside Hanna Berg, Anna Borg) or an amount ($1,250 beside
$1,205, $12,500); the rest state the fact alone. Each identifier is in one
memory only.

Questions, three kinds:

* ``identifier``: the bare identifier or a short question around it
  ("What is PRJ-4821 about?");
* ``paraphrase``: the fact in other words, without the identifier: every
  phrase has a second wording with other words written beside it ("the
  sign-in screen hangs until it gives up for people on the office network
  proxy" for "the login page times out for users behind the corporate
  proxy"), and the question keeps none of the statement's content words;
* ``both``: the identifier with part of the fact in other words.

Deterministic: `build(seed)` returns the same set for the same seed.

    from bench.memory.retrieval_set import build
    data = build()          # data.memories, data.questions
"""

from __future__ import annotations

import random
from dataclasses import dataclass

SEED = 20250117

# (statement wording, question wording): the second shares no content word
# with the first.
SUBJECTS = [
    ("the login page", "the sign-in screen"),
    ("the billing export", "the invoice download"),
    ("the search index", "the lookup catalogue"),
    ("nightly backups", "the overnight snapshots"),
    ("the mobile app", "the phone client"),
    ("the payment gateway", "card processing"),
    ("email notifications", "mail alerts"),
    ("the reporting dashboard", "the metrics board"),
    ("user avatars", "profile pictures"),
    ("the audit log", "the activity trail"),
    ("CSV imports", "spreadsheet uploads"),
    ("the checkout flow", "the purchase steps"),
    ("password resets", "credential recovery"),
    ("the job scheduler", "the task timer"),
    ("PDF rendering", "document printing"),
    ("the chat widget", "the messaging bubble"),
    ("webhook delivery", "callback dispatch"),
    ("the translation service", "language conversion"),
    ("image thumbnails", "picture previews"),
    ("the shopping cart", "the basket"),
    ("two-factor codes", "one-time passcodes"),
    ("the calendar sync", "agenda syncing"),
    ("the data warehouse load", "the analytics ingestion"),
    ("session cookies", "browser tokens"),
    ("the address autocomplete", "street suggestions"),
]
PROBLEMS = [
    ("times out", "hangs until it gives up"),
    ("crashes", "falls over"),
    ("is very slow", "takes ages"),
    ("shows the wrong currency", "displays money in an incorrect denomination"),
    ("loses data", "drops records"),
    ("returns duplicate rows", "gives back repeated entries"),
    ("rejects valid input", "refuses correct entries"),
    ("leaks memory", "keeps eating RAM"),
    ("sends everything twice", "fires off each message a second time"),
    ("ignores the timezone", "disregards local clock offsets"),
    ("uses stale settings", "keeps outdated configuration"),
    ("logs passwords in plain text", "writes credentials unmasked"),
]
CONTEXTS = [
    ("for users behind the corporate proxy", "for people on the office network gateway"),
    ("after the daylight saving change", "once clocks moved an hour"),
    ("on Safari", "in Apple's browser"),
    ("when a file exceeds two gigabytes", "with huge uploads"),
    ("during the end-of-month close", "at month end accounting"),
    ("for customers in Japan", "for Japanese clients"),
    ("right after a deploy", "just following a release rollout"),
    ("under heavy load", "at peak traffic"),
    ("when the network drops", "on flaky connectivity"),
    ("for accounts created before 2019", "for older sign-ups"),
]

# How many memories of each kind (the rest of the triples are not used).
KIND_COUNTS = {"ticket": 600, "host": 350, "version": 250, "function": 350, "person": 250,
               "amount": 200, "plain": 400}

STATEMENTS = {
    "ticket": "Ticket {id}: {s} {p} {c}.",
    "host": "On {id}, {s} {p} {c}.",
    "version": "Since {id}, {s} {p} {c}.",
    "function": "The function {id} is why {s} {p} {c}.",
    "person": "{id} reported that {s} {p} {c}.",
    "amount": "Fixing how {s} {p} {c} cost {id}.",
    "plain": "{S} {p} {c}.",
}
IDENTIFIER_QUESTIONS = {
    "ticket": ["{id}", "What is {id} about?", "Tell me about ticket {id}."],
    "host": ["{id}", "What happened on {id}?"],
    "version": ["What changed in {id}?", "{id}"],
    "function": ["{id}", "What is wrong with {id}?"],
    "person": ["What did {id} report?", "{id}"],
    "amount": ["Which fix cost {id}?", "{id}"],
}
PARAPHRASE_QUESTIONS = {
    "ticket": "Which ticket says {s} {p} {c}?",
    "host": "Where does {s} {p} {c}?",
    "version": "Since which release does {s} {p} {c}?",
    "function": "Which code makes {s} {p} {c}?",
    "person": "Who noticed that {s} {p} {c}?",
    "amount": "What did the repair cost when {s} {p} {c}?",
    "plain": "Does {s} {p} {c}?",
}
BOTH_QUESTIONS = {
    "ticket": "Is {id} the one where {s} {p}?",
    "host": "On {id}, what goes wrong with {s}?",
    "version": "In {id}, does {s} {p}?",
    "function": "Does {id} make {s} {p}?",
    "person": "Did {id} say {s} {p}?",
    "amount": "Was {id} spent because {s} {p}?",
}
KINDS = ("identifier", "paraphrase", "both")


@dataclass
class Question:
    text: str
    kind: str  # identifier | paraphrase | both
    answer: int  # index of the memory that answers it
    memory_kind: str


@dataclass
class RetrievalSet:
    memories: list[str]
    memory_kinds: list[str]
    questions: list[Question]


def _ticket_ids(rng: random.Random, n: int) -> list[str]:
    prefixes = ["PRJ", "OPS", "SEC", "WEB", "API"]
    out: list[str] = []
    seen: set[str] = set()
    while len(out) < n:
        base = f"{rng.randrange(1000, 10000)}"
        # The number, its neighbours, a changed last digit, a rotation, a swap.
        variants = {base, str(int(base) + 1), str(int(base) - 1), base[:3] + str(rng.randrange(10)),
                    base[-1] + base[:3], base[:2] + base[3] + base[2]}
        for v in sorted(variants):
            for prefix in rng.sample(prefixes, 3):
                tid = f"{prefix}-{v}"
                if len(v) == 4 and v[0] != "0" and tid not in seen:
                    seen.add(tid)
                    out.append(tid)
    rng.shuffle(out)
    return out[:n]


def _hosts(rng: random.Random, n: int) -> list[str]:
    roles = ["db", "cache", "web", "api", "queue"]
    regions = ["eu-west", "eu-east", "us-east", "us-west", "ap-south"]
    all_hosts = [f"{r}-{i:02d}.{g}" for r in roles for i in range(1, 21) for g in regions]
    return rng.sample(all_hosts, n)


def _versions(rng: random.Random, n: int) -> list[str]:
    packages = ["payments-sdk", "auth-service", "etl-runner", "web-client", "search-api"]
    numbers: set[str] = set()
    while len(numbers) < 80:
        a, b, c = rng.randrange(1, 4), rng.randrange(0, 25), rng.randrange(0, 4)
        numbers.update({f"{a}.{b}.{c}", f"{a}.{b}.{c + 1}", f"{a}.{b % 10}.{c}"})
    all_versions = [f"{p} {v}" for p in packages for v in sorted(numbers)]
    return rng.sample(all_versions, n)


def _functions(rng: random.Random, n: int) -> list[str]:
    verbs = ["parse", "load", "save", "compute", "validate", "render", "fetch", "merge"]
    nouns = ["invoice", "order", "user", "session", "report", "payment", "address", "token"]
    tails = ["total", "totals", "id", "ids", "name", "date", "status", "items"]
    names: set[str] = set()
    for v in verbs:
        for a in nouns:
            for t in tails:
                names.add(f"{v}_{a}_{t}")
                names.add(f"{v}{a.capitalize()}{t.capitalize()}")
    return rng.sample(sorted(names), n)


def _people(rng: random.Random, n: int) -> list[str]:
    first = ["Anna", "Hanna", "Ana", "Anne", "Jon", "John", "Joan", "Mark", "Marc", "Maria", "Mario",
             "Lena", "Lina", "Erik", "Eric", "Sara", "Sarah"]
    last = ["Berg", "Borg", "Berger", "Bergman", "Lind", "Lindqvist", "Lindgren", "Holm", "Holmes",
            "Strand", "Strom", "Nyberg", "Nyman", "Dahl", "Dahlberg", "Ek", "Ekberg"]
    return rng.sample([f"{f} {l}" for f in first for l in last], n)


def _amounts(rng: random.Random, n: int) -> list[str]:
    amounts: set[str] = set()
    while len(amounts) < n:
        digits = f"{rng.randrange(1000, 10000)}"
        for v in {digits, digits[:2] + digits[3] + digits[2], digits + "0", digits[:3]}:
            amounts.add(f"${int(v):,}")
    out = sorted(amounts)
    rng.shuffle(out)
    return out[:n]


def build(seed: int = SEED, n_questions: int = 600) -> RetrievalSet:
    """The memories and n_questions questions (a third of each kind)."""
    rng = random.Random(seed)
    triples = [(s, p, c) for s in range(len(SUBJECTS)) for p in range(len(PROBLEMS))
               for c in range(len(CONTEXTS))]
    rng.shuffle(triples)
    makers = {"ticket": _ticket_ids, "host": _hosts, "version": _versions, "function": _functions,
              "person": _people, "amount": _amounts}
    memories: list[str] = []
    kinds: list[str] = []
    facts: list[tuple[int, int, int]] = []
    ids: list[str | None] = []
    order = [kind for kind, count in KIND_COUNTS.items() for _ in range(count)]
    rng.shuffle(order)
    pools = {kind: iter(makers[kind](rng, count)) for kind, count in KIND_COUNTS.items() if kind in makers}
    for i, kind in enumerate(order):
        s, p, c = triples[i]
        ident = next(pools[kind]) if kind in pools else None
        subj = SUBJECTS[s][0]
        text = STATEMENTS[kind].format(id=ident, s=subj, S=subj[0].upper() + subj[1:],
                                       p=PROBLEMS[p][0], c=CONTEXTS[c][0])
        memories.append(text)
        kinds.append(kind)
        facts.append((s, p, c))
        ids.append(ident)

    per_kind = n_questions // len(KINDS)
    questions: list[Question] = []
    with_id = [i for i, k in enumerate(kinds) if k != "plain"]
    for i in rng.sample(with_id, per_kind):
        template = rng.choice(IDENTIFIER_QUESTIONS[kinds[i]])
        questions.append(Question(template.format(id=ids[i]), "identifier", i, kinds[i]))
    for i in rng.sample(range(len(memories)), per_kind):
        s, p, c = facts[i]
        text = PARAPHRASE_QUESTIONS[kinds[i]].format(s=SUBJECTS[s][1], p=PROBLEMS[p][1], c=CONTEXTS[c][1])
        questions.append(Question(text, "paraphrase", i, kinds[i]))
    for i in rng.sample(with_id, per_kind):
        s, p, _ = facts[i]
        text = BOTH_QUESTIONS[kinds[i]].format(id=ids[i], s=SUBJECTS[s][1], p=PROBLEMS[p][1])
        questions.append(Question(text, "both", i, kinds[i]))
    return RetrievalSet(memories, kinds, questions)


def speed_texts(n: int, seed: int = SEED) -> list[str]:
    """n short memory-like texts for timing (facts may repeat, identifiers
    made unique by a running number)."""
    rng = random.Random(seed)
    base = build(seed).memories
    out = []
    for i in range(n):
        text = base[i % len(base)]
        if i >= len(base):
            text = f"{text} Ref {rng.choice(['PRJ', 'OPS', 'SEC'])}-{i}, owner {rng.choice(['anna', 'jon', 'lena'])}_{i % 97}."
        out.append(text)
    return out


if __name__ == "__main__":
    data = build()
    print(len(data.memories), "memories,", len(data.questions), "questions")
    for q in data.questions[:: len(data.questions) // 9]:
        print(f"[{q.kind}] {q.text}\n    -> {data.memories[q.answer]}")
