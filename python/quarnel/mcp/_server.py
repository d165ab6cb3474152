"""The MCP server over one Memory, and its two transports (stdio, streamable HTTP).

``open_memory`` loads the offline embedder (once, before serving, so the
first call is not slow) and opens the file; ``build_server`` makes the SDK's
low-level ``Server`` whose tools are ``_tools.Tools``; ``serve_stdio`` and
``serve_http`` run it until the client goes (stdin's end) or a SIGTERM or
SIGINT arrives, and return, so that the caller closes the Memory.
``StopSignals`` catches those two signals from before the Memory opens, so
that one arriving at any moment ends in that clean return.

Threads: the event loop never runs a Memory call itself: each tool call runs
on a worker thread (anyio's), where the Memory's locking and the one write
lock of ``Tools`` order them. The server keeps no state of its own beyond
the Memory: whatever it answers is read from the Memory at that call.
"""

from __future__ import annotations

import asyncio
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


class StopSignals:
    """SIGTERM and SIGINT caught from the moment this is made (the first may
    come while the embedder loads): each one noted, and the serving that
    ``on_stop`` names told to stop. ``restore`` puts the previous handlers back."""

    SIGNALS = (signal.SIGTERM, signal.SIGINT)

    def __init__(self) -> None:
        self.received: list[int] = []
        self._on_stop: Callable[[], None] | None = None
        self._previous = {sig: signal.signal(sig, self._caught) for sig in self.SIGNALS}

    def _caught(self, sig: int, frame: object) -> None:
        self.received.append(sig)
        if self._on_stop is not None:
            self._on_stop()

    def on_stop(self, callback: Callable[[], None] | None) -> None:
        """callback runs at the next signal (at once when one came already)."""
        self._on_stop = callback
        if callback is not None and self.received:
            callback()

    def restore(self) -> None:
        for sig, handler in self._previous.items():
            signal.signal(sig, handler if handler is not None else signal.SIG_DFL)


async def _stdio(server: Server, stop: StopSignals, ready: Callable[[], None]) -> None:
    async with stdio_server() as (read, write):
        async with anyio.create_task_group() as tasks:
            # A signal handler runs between two steps of the loop: it only
            # asks the loop to cancel, as the loop's next callback.
            loop = asyncio.get_running_loop()
            stop.on_stop(lambda: loop.call_soon_threadsafe(tasks.cancel_scope.cancel))
            ready()
            await server.run(read, write, server.create_initialization_options())
            tasks.cancel_scope.cancel()
    stop.on_stop(None)


def serve_stdio(server: Server, stop: StopSignals, ready: Callable[[], None]) -> None:
    """Serves one client over stdin and stdout until stdin ends or a signal
    comes; ready() runs once a signal can stop it cleanly."""
    if not stop.received:
        anyio.run(_stdio, server, stop, ready)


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


def serve_http(server: Server, sock: socket.socket, host: str, token: str | None,
               stop: StopSignals, ready: Callable[[], None]) -> None:
    """Serves streamable HTTP at /mcp on the listening sock until SIGTERM or
    SIGINT; ready() runs once a signal can stop it cleanly. With a token,
    every request must carry ``Authorization: Bearer <token>``."""
    import uvicorn

    app: Any = server.streamable_http_app(host=host)
    if token is not None:
        app = BearerToken(app, token)
    config = uvicorn.Config(app, log_level="warning", lifespan="on")
    runner = uvicorn.Server(config)

    async def serve() -> None:
        loop = asyncio.get_running_loop()
        # uvicorn takes SIGTERM and SIGINT over once it starts, and raises the
        # one it caught again under stop's handler when it is done, which only
        # notes it: the caller then closes the Memory. Before that, stop's
        # handler asks it to exit.
        stop.on_stop(lambda: loop.call_soon_threadsafe(setattr, runner, "should_exit", True))
        ready()
        await runner.serve([sock])
        stop.on_stop(None)

    if not stop.received:
        anyio.run(serve)


def say(message: str) -> None:
    """One line for the person running the server (stderr: stdout may be the wire)."""
    print(f"quarnel-mcp: {message}", file=sys.stderr, flush=True)
