"""The MCP server over one Memory, and its two transports (stdio, streamable HTTP).

``open_memory`` loads the offline embedder (once, before serving, so the
first call is not slow) and opens the file; ``build_server`` makes the SDK's
low-level ``Server`` whose tools are ``_tools.Tools``; ``serve_stdio`` and
``serve_http`` run it until the client goes (stdin's end) or a SIGTERM or
SIGINT arrives, and return, so that the caller closes the Memory.

Threads: the event loop never runs a Memory call itself: each tool call runs
on a worker thread (anyio's), where the Memory's locking and the one write
lock of ``Tools`` order them. The server keeps no state of its own beyond
the Memory: whatever it answers is read from the Memory at that call.
"""

from __future__ import annotations

import signal
import socket
import sys
import threading
from collections.abc import Callable
from importlib import metadata
from typing import Any

import anyio
import mcp_types as types
from mcp.server.lowlevel import Server
from mcp.server.stdio import stdio_server

from quarnel import Memory

from ._auth import BearerToken
from ._tools import Tools

__all__ = ["open_memory", "build_server", "serve_stdio", "serve_http", "INSTRUCTIONS"]

INSTRUCTIONS = """\
A persistent memory that outlives this conversation, searched by meaning.
Plain memories: `remember` stores a text (with optional metadata labels), `recall` finds
the memories closest in meaning to a question, `get`/`update`/`forget` work on one memory
by key, `link` ties two memories together and `focus` gathers the memories linked to one,
`list_memories` browses them. A knowledge graph on the same memory: entities with
observations and relations between them (`create_entities`, `create_relations`,
`add_observations`, `search_nodes`, `open_nodes`, `read_graph`, `delete_*`); graph
entities and observations are memories too, so `recall` finds them as well."""


def _version() -> str:
    try:
        return metadata.version("quarnel_core")
    except metadata.PackageNotFoundError:  # pragma: no cover - run from a source tree
        return "0"


def open_memory(path: str) -> Memory:
    """The Memory at path with the offline embedder, loaded now.

    Raises:
        ImportError: the text embedder (wordllama) is not installed.
        RuntimeError, ValueError, OSError: the file cannot be opened as a memory
            (locked by another process, not a memory file, not writable).
    """
    from quarnel.embed import default_embedder
    embed = default_embedder()
    embed(["warm up"])
    return Memory(path, embed=embed)


def build_server(memory: Memory) -> Server:
    """The low-level SDK server whose tools act on memory."""
    tools = Tools(memory, threading.Lock())
    listed = types.ListToolsResult(tools=tools.list())

    async def on_list_tools(ctx: Any, params: Any) -> types.ListToolsResult:
        return listed

    async def on_call_tool(ctx: Any, params: types.CallToolRequestParams) -> types.CallToolResult:
        return await anyio.to_thread.run_sync(tools.call, params.name, params.arguments)

    return Server("quarnel", version=_version(), title="quarnel memory",
                  instructions=INSTRUCTIONS, on_list_tools=on_list_tools,
                  on_call_tool=on_call_tool)


async def _cancel_on_signal(scope: anyio.CancelScope) -> None:
    with anyio.open_signal_receiver(signal.SIGTERM, signal.SIGINT) as signals:
        async for _ in signals:
            scope.cancel()
            return


async def _stdio(server: Server) -> None:
    async with stdio_server() as (read, write):
        async with anyio.create_task_group() as tasks:
            tasks.start_soon(_cancel_on_signal, tasks.cancel_scope)
            await server.run(read, write, server.create_initialization_options())
            tasks.cancel_scope.cancel()


def serve_stdio(server: Server) -> None:
    """Serves one client over stdin and stdout until stdin ends or a signal comes."""
    anyio.run(_stdio, server)


def listening_socket(host: str, port: int) -> socket.socket:
    """A TCP socket bound to host:port (port 0: a free one) and listening.

    Raises:
        OSError: the address cannot be bound (in use, not this machine's).
    """
    family, kind, proto, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0]
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
        sock.listen(128)
    except BaseException:
        sock.close()
        raise
    sock.set_inheritable(False)
    return sock


def serve_http(server: Server, sock: socket.socket, host: str, token: str | None) -> None:
    """Serves streamable HTTP at /mcp on the listening sock until SIGTERM or SIGINT.
    With a token, every request must carry ``Authorization: Bearer <token>``."""
    import uvicorn

    app: Any = server.streamable_http_app(host=host)
    if token is not None:
        app = BearerToken(app, token)
    config = uvicorn.Config(app, log_level="warning", lifespan="on")
    runner = uvicorn.Server(config)
    # uvicorn catches SIGTERM and SIGINT while it serves, then raises the
    # signal again under the handlers it found: these, so that the raise
    # ends nothing and the caller gets to close the Memory.
    previous: dict[int, Callable | int | None] = {}
    for sig in (signal.SIGTERM, signal.SIGINT):
        previous[sig] = signal.signal(sig, lambda *_: None)
    try:
        anyio.run(runner.serve, [sock])
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler if handler is not None else signal.SIG_DFL)


def say(message: str) -> None:
    """One line for the person running the server (stderr: stdout may be the wire)."""
    print(f"quarnel-mcp: {message}", file=sys.stderr, flush=True)
