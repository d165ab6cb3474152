"""The ``quarnel-mcp`` command: serve a memory file over MCP, or import a graph into one.

    quarnel-mcp PATH                      stdio (for desktop and coding assistants)
    quarnel-mcp PATH --http [HOST:]PORT   streamable HTTP at http://HOST:PORT/mcp
    quarnel-mcp import GRAPH.jsonl PATH   a reference memory server's file into PATH

Exit status: 0 after a clean shutdown or import, 1 when the file cannot be
opened or the import finds faults (nothing written), 2 for a bad command line.
"""

from __future__ import annotations

import argparse
import ipaddress
import logging
import os
import sys
from collections.abc import Sequence

__all__ = ["main"]

TOKEN_ENV = "QUARNEL_MCP_TOKEN"
DEFAULT_HOST = "127.0.0.1"
MAX_FAULTS_SHOWN = 50

_DESCRIPTION = """\
Serve the memory file PATH (made if missing) to MCP clients: memory tools (remember,
recall, get, update, forget, link, focus, list_memories) and knowledge-graph tools
named and shaped like the reference memory server's (create_entities, create_relations,
add_observations, delete_entities, delete_observations, delete_relations, read_graph,
search_nodes, open_nodes). The file is named only here, never by a tool's arguments.
The offline text embedder is loaded before serving. The server stops, closing the
file, when its client goes (stdio), or on SIGTERM or SIGINT."""

_EPILOG = f"""\
HTTP: --http serves streamable HTTP at http://HOST:PORT/mcp, on {DEFAULT_HOST} unless
HOST is given (PORT 0: a free port, printed on stderr). --token TOKEN, or the
environment variable {TOKEN_ENV} (which, unlike the option, no other user can see
in the process list), makes every request need "Authorization: Bearer TOKEN"; any
other request gets 401. A host other than a loopback address is refused without a
token unless --no-token-ok says the network is trusted.

Import: quarnel-mcp import GRAPH.jsonl PATH reads a knowledge-graph file of the
reference memory server (one {{"type": "entity", ...}} or {{"type": "relation", ...}}
object a line) into PATH. Every line is checked first; on any fault, each is
reported by line number and nothing is written. A path named "import" is given as
./import."""


def _serve_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="quarnel-mcp", description=_DESCRIPTION, epilog=_EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("path", metavar="PATH", help="the memory file to serve (made if missing)")
    p.add_argument("--http", metavar="[HOST:]PORT",
                   help=f"serve streamable HTTP instead of stdio (host {DEFAULT_HOST} "
                        f"unless given; [::1]:PORT for IPv6)")
    p.add_argument("--token", metavar="TOKEN",
                   help=f"require 'Authorization: Bearer TOKEN' over HTTP (default: ${TOKEN_ENV})")
    p.add_argument("--no-token-ok", action="store_true",
                   help="serve a non-loopback host without a token (a trusted network only)")
    return p


def _import_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="quarnel-mcp import",
        description="Import a reference memory server's knowledge-graph JSONL file into the "
                    "memory file PATH: all lines are checked first, then written in one "
                    "batch; on any fault nothing is written.")
    p.add_argument("jsonl", metavar="GRAPH.jsonl", help="the knowledge-graph file to read")
    p.add_argument("path", metavar="PATH", help="the memory file to import into (made if missing)")
    return p


def parse_address(text: str) -> tuple[str, int]:
    """'8000', 'HOST:8000', '[::1]:8000' -> (host, port). ValueError when malformed."""
    host, sep, port_text = text.rpartition(":")
    if not sep:
        host = DEFAULT_HOST
    elif host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    if not host or ":" in host and not _is_ip(host):
        raise ValueError(f"{text!r} is not [HOST:]PORT")
    if not port_text.isdigit() or not 0 <= int(port_text) <= 65535:
        raise ValueError(f"{text!r}: the port must be a number from 0 to 65535")
    return host, int(port_text)


def _is_ip(host: str) -> bool:
    try:
        ipaddress.ip_address(host)
        return True
    except ValueError:
        return False


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _fail(message: str, status: int = 1) -> int:
    from ._server import say
    say(message)
    return status


def _open(path: str):
    from ._server import open_memory
    try:
        return open_memory(path)
    except (ImportError, OSError, RuntimeError, ValueError) as err:
        _fail(f"cannot open {path}: {err}")
        return None


def _serve(argv: Sequence[str]) -> int:
    parser = _serve_parser()
    args = parser.parse_args(argv)
    token = args.token if args.token is not None else os.environ.get(TOKEN_ENV) or None
    address = None
    if args.http is None:
        if args.token is not None:
            parser.error("--token applies to --http only (stdio has no requests to check)")
    else:
        try:
            address = parse_address(args.http)
        except ValueError as err:
            parser.error(f"--http: {err}")
        if args.token is not None and not args.token:
            parser.error("--token must not be empty")
        if token is None and not is_loopback(address[0]) and not args.no_token_ok:
            return _fail(f"refusing to serve {address[0]} without a token: anyone who reaches it "
                         f"could read and change the memory. Give --token TOKEN (or "
                         f"{TOKEN_ENV}), or --no-token-ok if the network is trusted.", 2)
    from . import _server
    stop = _server.StopSignals()
    try:
        return _serve_until_stopped(args, address, token, stop)
    finally:
        stop.restore()


def _serve_until_stopped(args: argparse.Namespace, address: tuple[str, int] | None,
                         token: str | None, stop) -> int:
    from . import _server
    sock = None
    if address is not None:
        try:
            sock = _server.listening_socket(*address)
        except OSError as err:
            return _fail(f"cannot listen on {args.http}: {err}")
    memory = _open(args.path)
    if memory is None:
        if sock is not None:
            sock.close()
        return 1
    try:
        server = _server.build_server(memory)
        if sock is None:
            _server.serve_stdio(server, stop,
                                lambda: _server.say(f"serving {args.path} over stdio"))
        else:
            host, port = sock.getsockname()[:2]
            shown = f"[{host}]" if ":" in host else host
            guard = "a bearer token" if token else "no token"
            _server.serve_http(server, sock, address[0], token, stop, lambda: _server.say(
                f"serving {args.path} at http://{shown}:{port}/mcp ({guard})"))
    finally:
        memory.close()
        if sock is not None:
            sock.close()
    _server.say("stopped; the memory is closed")
    return 0


def _import(argv: Sequence[str]) -> int:
    from ._graph import ENTITY, Graph
    from ._jsonl import check_ends, read_graph_file
    args = _import_parser().parse_args(argv)
    try:
        with open(args.jsonl, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as err:
        return _fail(f"cannot read {args.jsonl}: {err}")
    graph = read_graph_file(text)
    existed = os.path.exists(args.path)
    if not existed:
        check_ends(graph)
    if graph.faults:
        return _report(args.jsonl, graph.faults)
    memory = _open(args.path)
    if memory is None:
        return 1
    try:
        if existed:
            known = {k[len(ENTITY):] for k in memory if k.startswith(ENTITY)}
            for e in graph.entities:
                if e.name in known:
                    graph.faults.append(f"line {graph.entity_lines[e.name]}: entity {e.name!r} "
                                        f"exists in {args.path} already")
            check_ends(graph, known)
            if graph.faults:
                return _report(args.jsonl, graph.faults)
        import threading
        Graph(memory, threading.Lock()).import_batch(graph.entities, graph.relations)
    finally:
        memory.close()
    repeats = f" ({graph.repeats} repeated items dropped)" if graph.repeats else ""
    print(f"imported {len(graph.entities)} entities, {graph.observations} observations and "
          f"{len(graph.relations)} relations from {args.jsonl} into {args.path}{repeats}")
    return 0


def _report(source: str, faults: list[str]) -> int:
    from ._server import say
    for fault in faults[:MAX_FAULTS_SHOWN]:
        say(f"{source}: {fault}")
    if len(faults) > MAX_FAULTS_SHOWN:
        say(f"{source}: ... and {len(faults) - MAX_FAULTS_SHOWN} more")
    return _fail(f"{len(faults)} faults in {source}: nothing imported")


def main(argv: Sequence[str] | None = None) -> int:
    """The command's entry point; returns the exit status."""
    argv = list(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(stream=sys.stderr, level=logging.WARNING,
                        format="quarnel-mcp: %(levelname)s %(name)s: %(message)s")
    if argv[:1] == ["import"]:
        return _import(argv[1:])
    return _serve(argv)
