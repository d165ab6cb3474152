"""Salvage: what is still readable of a damaged database file, copied into a new one.

    from quarnel import salvage
    report = salvage("agent.qdb", "agent-saved.qdb")
    print(report.summary())

or ``quarnel-check --salvage DAMAGED OUT``. DAMAGED is only read (mapped
read-only, never opened by an engine, never changed); OUT must not exist: it
is written under a temporary name beside it and renamed into place only when
complete.

The nodes are found by scanning the whole file for node records, not only
by following the node chain, which damage may have cut (_salvage_scan.py).
A live node is readable when its record, vector block and text block read
back and lie where node creation puts them; tombstoned nodes are left out
and not counted. An edge list or metadata that does not read (it lies past
the end of a cut file, or its field is damaged) is lost and the node saved
without it (counted as incomplete). A header whose magic alone is damaged is
read with the magic put back; a file whose header is not a database's at all
is salvaged from its records (the dimension from the nodes, the metric from
the header when valid, else cosine for unit vectors and l2 otherwise).

The file is a memory file (``quarnel.Memory``) when more than half of its
readable live nodes hold a memory envelope; OUT is then written through
``Memory`` with the same dimension, metric and max_links: every memory with
its key, text, metadata and stored vector (nothing is embedded), then the
links between saved memories with their weights. Otherwise it is an engine
file and OUT is written through ``quarnel_core.KVEngine``: every readable
live node with its id, vector and text (inserted into the index when it had
a place there), its metadata and its edges between saved nodes
(_salvage_write.py has the rules).

Unreadable counts the live nodes that could not be saved: records that the
file shows were nodes (shaped like one, or a chain link or edge target) but
no longer pass the node rule, texts that do not read or (in a memory file)
are not memories, vectors of another dimension than the others, and a second
memory under one key with another identity. Where the node chain is broken
and the header's node_count and deleted_count can be right, the live nodes
they count and were not saved are unreadable (damage that destroyed several
records in a row leaves no other trace of them).

Not thread-safe for one OUT; DAMAGED must not be written to meanwhile.
"""

from __future__ import annotations

import os
import secrets
from dataclasses import asdict, dataclass

__all__ = ["SalvageReport", "salvage"]

MAX_ATTEMPTS = 6  # an engine file that fills up is written again, twice as large


@dataclass(frozen=True)
class SalvageReport:
    """What a salvage saved.

    kind: "memory" or "engine"; saved: memories (or nodes) written to out;
    unreadable: live ones that could not be read or saved; deleted:
    tombstoned nodes left out; links: links (or edges) written; superseded:
    older versions of an update cut short, merged into the newer one; dim:
    the vectors' dimension (None without any); notes: what else the salvage
    had to decide; incomplete: saved ones whose links (edges) or metadata
    did not read and were left out.
    """

    kind: str
    saved: int
    unreadable: int
    deleted: int
    links: int
    superseded: int
    damaged: str
    out: str
    metric: str
    dim: int | None
    notes: tuple[str, ...] = ()
    incomplete: int = 0

    def summary(self) -> str:
        what = "memories" if self.kind == "memory" else "nodes"
        linked = "links" if self.kind == "memory" else "edges"
        text = (f"saved {self.saved} {what} and {self.links} {linked} of {self.kind} file "
                f"{self.damaged} to {self.out}; {self.unreadable} could not be read; "
                f"{self.deleted} deleted left out")
        if self.superseded:
            text += f"; {self.superseded} interrupted updates finished"
        if self.incomplete:
            text += f"; {self.incomplete} saved without their {linked} or metadata"
        return text

    def to_dict(self) -> dict:
        out = asdict(self)
        out["notes"] = list(self.notes)
        return out


def salvage(damaged: str | os.PathLike, out: str | os.PathLike) -> SalvageReport:
    """Copies every record of damaged that can still be read into the new file out.

    damaged is only read. out is written beside it under a temporary name
    and renamed to out when complete.

    Raises:
        FileExistsError: out exists already (it is never overwritten).
        OSError: damaged cannot be read, or out cannot be written.
        ValueError: damaged is not a database: no database header (one
            that is a database's but for its magic counts) and no node record.
    """
    damaged, out = os.fspath(damaged), os.fspath(out)
    if os.path.lexists(out):
        raise FileExistsError(f"{out} exists already: salvage writes a new file only")
    from quarnel import _salvage_scan, _salvage_write

    buf, length = _salvage_scan.open_image(damaged)
    try:
        scan = _salvage_scan.scan(buf, length, damaged)
        found = _salvage_write.memory_texts(scan)
        live, texts, envelopes = found
        readable = sum(t is not None for t in texts)
        is_memory = readable > 0 and 2 * sum(e is not None for e in envelopes) > readable
        deleted = len(scan.nodes) - len(live)
        size = max(1 << 20, int(1.25 * (scan.image.limit - 4096)) + (1 << 20))
        if is_memory:
            written = _write_beside(
                out, lambda tmp, size_bytes: _salvage_write.write_memory(scan, tmp, size_bytes, found),
                size)
        else:
            written = _write_beside(
                out, lambda tmp, size_bytes: _salvage_write.write_engine(scan, tmp, size_bytes), size)
        metric = _salvage_write.METRIC_NAMES[scan.metric]
        notes = tuple(scan.notes + written.notes)
        unreadable = written.unreadable + len(scan.suspects)
        expected = scan.live_expected()
        if expected is not None and expected - written.saved - written.superseded > unreadable:
            unreadable = expected - written.saved - written.superseded
            notes += (f"the header counts {expected} live nodes: {unreadable} could not be read",)
    finally:
        scan = None
        _release(buf)
    return SalvageReport(
        kind="memory" if is_memory else "engine", saved=written.saved, unreadable=unreadable,
        deleted=deleted, links=written.links, superseded=written.superseded, damaged=damaged,
        out=out, metric=metric, dim=written.dim, notes=notes, incomplete=written.incomplete,
    )


def _write_beside(out: str, write, size: int):
    """write(tmp, size) into a temporary file beside out, then the file
    renamed to out (never over an existing file). A write that finds the
    file full is made again in one twice as large."""
    folder = os.path.dirname(os.path.abspath(out))
    tmp = os.path.join(folder, f".{os.path.basename(out)}.salvage-{os.getpid()}-{secrets.token_hex(4)}")
    try:
        for attempt in range(MAX_ATTEMPTS):
            try:
                written = write(tmp, size)
                break
            except RuntimeError as err:
                if "Disk Full" not in str(err) or attempt == MAX_ATTEMPTS - 1:
                    raise
                _remove(tmp)
                size *= 2
        fd = os.open(tmp, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        _rename_new(tmp, out)
    finally:
        _remove(tmp)
    fd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    return written


def _rename_new(tmp: str, out: str) -> None:
    """tmp becomes out, unless out exists (FileExistsError)."""
    try:
        os.link(tmp, out)  # fails when out exists, unlike a rename
    except FileExistsError:
        raise FileExistsError(f"{out} appeared while the salvage ran: it is left as it is") from None
    except OSError:  # a file system without hard links
        if os.path.lexists(out):
            raise FileExistsError(f"{out} appeared while the salvage ran: it is left as it is") from None
        os.rename(tmp, out)


def _remove(path: str) -> None:
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def _release(buf) -> None:
    """Closes a read-only mapping once nothing refers to it any longer."""
    import gc

    gc.collect()
    try:
        buf.close()
    except (AttributeError, BufferError):
        pass
