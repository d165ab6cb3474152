"""quarnel-mcp, driven by the MCP SDK's own client: over stdio (a subprocess of
.venv/bin/quarnel-mcp) and over streamable HTTP (a server on a free loopback
port), every tool called and its answers checked against a Memory opened on
the same file afterwards; a table of bad arguments (an error result, the
server still serving, the file unchanged); a server killed with SIGKILL in
the middle of a stream of writes; the reference memory server's JSONL
imported and read back."""

from __future__ import annotations

import contextlib
import hashlib
import json
import math
import os
import random
import signal
import subprocess
import sys
import threading
import time
from contextlib import asynccontextmanager
from pathlib import Path

import anyio
import numpy as np
import pytest

pytest.importorskip("mcp")
pytest.importorskip("wordllama")

import httpx2  # noqa: E402
from anyio.from_thread import start_blocking_portal  # noqa: E402
from mcp import ClientSession, MCPError, StdioServerParameters  # noqa: E402
from mcp.client.stdio import stdio_client  # noqa: E402
from mcp.client.streamable_http import streamable_http_client  # noqa: E402

from quarnel import Memory  # noqa: E402
from quarnel.mcp._tools import Tools  # noqa: E402

COMMAND = Path(sys.executable).with_name("quarnel-mcp")
TOKEN = "s3cret-token-for-tests"
MEMORY_TOOLS = ["remember", "recall", "get", "update", "forget", "link", "focus", "list_memories"]
GRAPH_TOOLS = ["create_entities", "create_relations", "add_observations", "delete_entities",
               "delete_observations", "delete_relations", "read_graph", "search_nodes",
               "open_nodes"]


# --- a synchronous face on the SDK client -------------------------------------------

class Client:
    """An initialised ClientSession, driven from the test's thread."""

    def __init__(self, portal, session: ClientSession) -> None:
        self._portal = portal
        self.session = session

    def call(self, name: str, **arguments):
        return self._portal.call(self.session.call_tool, name, arguments)

    def ok(self, name: str, **arguments) -> dict:
        """The structured answer of a call that must succeed."""
        result = self.call(name, **arguments)
        assert not result.is_error, (name, result.content[0].text)
        text, structured = result.content[0].text, result.structured_content
        if text != structured.get("message"):  # the reference's delete_* give the message
            assert json.loads(text) in (structured, *structured.values())
        return structured

    def tools(self) -> list:
        return self._portal.call(self.session.list_tools).tools


@asynccontextmanager
async def _session(transport):
    async with transport as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            yield session


@contextlib.contextmanager
def connect(transport_factory):
    with start_blocking_portal() as portal:
        with portal.wrap_async_context_manager(_session(transport_factory())) as session:
            yield Client(portal, session)


def stdio(path, errlog):
    params = StdioServerParameters(command=str(COMMAND), args=[str(path)])
    return lambda: stdio_client(params, errlog=errlog)


def http(url, token=None):
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    return lambda: streamable_http_client(url, http_client=httpx2.AsyncClient(headers=headers))


def file_digest(path) -> str:
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def server_pid(path) -> int:
    """The pid of this process's child serving path (found in /proc)."""
    me = os.getpid()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            cmdline = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        if ppid == me and str(path).encode() in cmdline:
            return int(entry.name)
    raise LookupError(f"no child serving {path}")


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """One stdio server for the module's table tests, on a file with a few memories."""
    path = tmp_path_factory.mktemp("served") / "table.qdb"
    with open(path.with_suffix(".log"), "w") as errlog, connect(stdio(path, errlog)) as client:
        client.ok("remember", text="Ada maintains the search index", key="ada")
        client.ok("remember", text="Bob drinks green tea", key="bob")
        client.ok("create_entities", entities=[
            {"name": "Ada", "entityType": "person", "observations": ["Speaks Spanish"]}])
        client.path = path
        yield client


# --- every tool, over stdio, checked against the file ----------------------------------

def test_every_tool_over_stdio_and_the_file_agrees(tmp_path):
    path = tmp_path / "agent.qdb"
    with open(tmp_path / "server.log", "w") as errlog, connect(stdio(path, errlog)) as c:
        listed = {t.name: t for t in c.tools()}
        assert sorted(listed) == sorted(MEMORY_TOOLS + GRAPH_TOOLS)
        for tool in listed.values():
            assert len(tool.description) > 80 and tool.input_schema["type"] == "object"
            assert tool.output_schema is not None
        assert set(listed["create_relations"].input_schema["properties"]["relations"]["items"]
                   ["properties"]) == {"from", "to", "relationType"}

        ada = c.ok("remember", text="Ada maintains the search index",
                   metadata={"kind": "fact"})["key"]
        assert c.ok("remember", text="Bob drinks green tea", key="bob") == {"key": "bob"}
        c.ok("remember", text="Ship the index on Friday", key="ship", metadata={"kind": "task"})
        hits = c.ok("recall", query="who works on the index?", k=2)["hits"]
        assert hits[0]["key"] == ada and len(hits) == 2
        assert hits[0]["score"] > hits[1]["score"]
        only_tasks = c.ok("recall", query="index", k=5, where={"kind": "task"})["hits"]
        assert [h["key"] for h in only_tasks] == ["ship"]
        assert c.ok("get", key="bob") == {"key": "bob", "text": "Bob drinks green tea",
                                          "score": 1.0, "metadata": {}}
        updated = c.ok("update", key="bob", text="Bob drinks black coffee",
                       metadata={"diet": "caffeine"})
        assert updated["text"] == "Bob drinks black coffee"
        assert updated["metadata"] == {"diet": "caffeine"}
        assert c.ok("link", key=ada, other="bob", weight=0.5) == {"key": ada, "other": "bob",
                                                                 "weight": 0.5}
        c.ok("link", key="bob", other="ship")
        assert [h["key"] for h in c.ok("focus", key=ada)["hits"]] == ["bob", "ship"]
        c.ok("remember", text="A passing thought", key="passing")
        assert c.ok("forget", key="passing") == {"forgotten": "passing"}

        made = c.ok("create_entities", entities=[
            {"name": "Ada_Lovelace", "entityType": "person",
             "observations": ["Speaks fluent Spanish", "Prefers morning meetings"]},
            {"name": "Acme", "entityType": "organization", "observations": []},
            {"name": "Ada_Lovelace", "entityType": "person", "observations": ["a repeat"]}])
        assert [e["name"] for e in made["entities"]] == ["Ada_Lovelace", "Acme"]
        assert c.ok("create_entities", entities=[
            {"name": "Acme", "entityType": "company", "observations": []}]) == {"entities": []}
        rel = {"from": "Ada_Lovelace", "to": "Acme", "relationType": "works_at"}
        assert c.ok("create_relations", relations=[rel, rel]) == {"relations": [rel]}
        assert c.ok("create_relations", relations=[rel]) == {"relations": []}
        added = c.ok("add_observations", observations=[
            {"entityName": "Acme", "contents": ["Builds search engines", "Builds search engines"]},
            {"entityName": "Ada_Lovelace",
             "contents": ["Speaks fluent Spanish", "Graduated 2019"]}])
        assert added == {"results": [
            {"entityName": "Acme", "addedObservations": ["Builds search engines"]},
            {"entityName": "Ada_Lovelace", "addedObservations": ["Graduated 2019"]}]}
        ada_node = {"name": "Ada_Lovelace", "entityType": "person",
                    "observations": ["Speaks fluent Spanish", "Prefers morning meetings",
                                     "Graduated 2019"]}
        acme_node = {"name": "Acme", "entityType": "organization",
                     "observations": ["Builds search engines"]}
        assert c.ok("read_graph") == {"entities": [ada_node, acme_node], "relations": [rel]}
        assert c.ok("open_nodes", names=["Acme", "Nobody"]) == {"entities": [acme_node],
                                                                 "relations": [rel]}
        assert c.ok("search_nodes", query="who can talk in Spanish?") == {
            "entities": [ada_node], "relations": [rel]}
        assert c.ok("search_nodes", query="photosynthesis in algae") == {
            "entities": [], "relations": []}
        assert c.ok("search_nodes", query="acme")["entities"][0] == acme_node
        # The graph is memories too: recall and focus see it.
        assert c.ok("recall", query="Spanish speaker", k=1)["hits"][0]["text"] == \
            "Speaks fluent Spanish"
        reached = {h["key"] for h in c.ok("focus", key="entity:Ada_Lovelace")["hits"]}
        assert "entity:Acme" in reached
        listed_all = c.ok("list_memories", limit=2, offset=1)
        assert listed_all["total"] == 3 + 2 + 4 + 1 and len(listed_all["memories"]) == 2
        assert listed_all["memories"][0]["key"] == "ship"
        assert c.ok("list_memories", where={"kind": "entity"})["total"] == 2

        assert c.ok("delete_observations", deletions=[
            {"entityName": "Ada_Lovelace", "observations": ["Graduated 2019", "never said"]}]) \
            == {"success": True, "message": "Deleted 1 of 2 observations."}
        assert c.ok("delete_relations", relations=[rel])["message"] == \
            "Relations deleted successfully"
        c.ok("create_relations", relations=[rel])
        assert c.ok("delete_entities", entityNames=["Acme", "Nobody"])["message"] == \
            "Deleted 1 of 2 entities. Not found: Nobody"
        graph_after = {"entities": [{**ada_node, "observations": ada_node["observations"][:2]}],
                       "relations": []}
        assert c.ok("read_graph") == graph_after

    assert "stopped; the memory is closed" in (tmp_path / "server.log").read_text()
    with Memory(path) as mem:
        assert mem.get(ada).text == "Ada maintains the search index"
        assert mem.get(ada).metadata == {"kind": "fact"}
        assert mem.get("bob").text == "Bob drinks black coffee"
        assert mem.get("bob").metadata == {"diet": "caffeine"}
        assert mem.links(ada) == [("bob", 0.5)] and mem.links("bob") == [("ship", 1.0)]
        assert "passing" not in mem and "entity:Acme" not in mem
        assert mem.get("entity:Ada_Lovelace").metadata == {
            "kind": "entity", "name": "Ada_Lovelace", "entityType": "person"}
        kinds = sorted(mem.get(k).metadata.get("kind", "-") for k in mem)
        assert kinds == ["-", "entity", "fact", "observation", "observation", "task"]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_stdio_server_closes_its_memory_on_a_signal(tmp_path, sig):
    path = tmp_path / "signalled.qdb"
    proc = subprocess.Popen([str(COMMAND), str(path)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert "over stdio" in proc.stderr.readline()
        proc.send_signal(sig)
        _, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0 and "stopped; the memory is closed" in err
    with Memory(path) as mem:  # the file is closed and free again
        assert len(mem) == 0


# --- bad arguments: an error result, nothing written, the server still serving -------

BAD = [
    ("remember", {}, "text: required"),
    ("remember", {"text": ""}, "text: String should have at least 1 character"),
    ("remember", {"text": "   \n"}, "text: must not be empty or only whitespace"),
    ("remember", {"text": "x" * 40_000}, "text: String should have at most 32768 characters"),
    ("remember", {"text": 42}, "text: Input should be a valid string"),
    ("remember", {"text": "a", "colour": "red"}, "colour: unknown argument"),
    ("remember", {"text": "a", "metadata": {"n": 1}}, "metadata.n: Input should be a valid string"),
    ("remember", {"text": "a", "metadata": ["n"]}, "metadata: Input should be a valid dictionary"),
    ("remember", {"text": "a", "key": "ada"}, "key 'ada' exists already"),
    ("remember", {"text": "a", "key": "entity:Eve"}, "belongs to the knowledge graph"),
    ("recall", {"query": "tea", "k": 0}, "k: Input should be greater than or equal to 1"),
    ("recall", {"query": "tea", "k": 101}, "k: Input should be less than or equal to 100"),
    ("recall", {"query": "tea", "k": "5"}, "k: Input should be a valid integer"),
    ("recall", {"query": "tea", "k": 2.5}, "k: Input should be a valid integer"),
    ("recall", {"query": "tea", "k": True}, "k: Input should be a valid integer"),
    ("recall", {"query": "tea", "where": {"kind": None}},
     "where.kind: Input should be a valid string"),
    ("recall", {"k": 3}, "query: required"),
    ("get", {"key": "nobody"}, "no memory with key 'nobody'"),
    ("get", {"key": ""}, "key: String should have at least 1 character"),
    ("update", {"key": "bob"}, "give text or metadata"),
    ("update", {"key": "nobody", "text": "x"}, "no memory with key 'nobody'"),
    ("update", {"key": "bob", "text": " "}, "text: must not be empty or only whitespace"),
    ("update", {"key": "entity:Ada", "text": "x"}, "belongs to the knowledge graph"),
    ("forget", {"key": "nobody"}, "no memory with key 'nobody'"),
    ("forget", {"key": "entity:Ada"}, "belongs to the knowledge graph"),
    # The SDK's client sends inf and NaN as null; numbers that a JSON parser
    # reads as inf or NaN are in test_a_weight_read_as_inf_or_nan_is_refused.
    ("link", {"key": "ada", "other": "bob", "weight": 1e400},
     "weight: Input should be a valid number"),
    ("link", {"key": "ada", "other": "bob", "weight": "heavy"},
     "weight: Input should be a valid number"),
    ("link", {"key": "ada", "other": "nobody"}, "no memory with key 'nobody'"),
    ("focus", {"key": "nobody"}, "no memory with key 'nobody'"),
    ("list_memories", {"limit": 0}, "limit: Input should be greater than or equal to 1"),
    ("list_memories", {"offset": -1}, "offset: Input should be greater than or equal to 0"),
    ("create_entities", {"entities": [{"name": "Eve", "entityType": "person"}]},
     "entities.0.observations: required"),
    ("create_entities", {"entities": [{"name": "", "entityType": "p", "observations": []}]},
     "entities.0.name: String should have at least 1 character"),
    ("create_entities", {"entities": [{"name": "Eve", "entityType": "p", "observations": [""]}]},
     "entities.0.observations.0: String should have at least 1 character"),
    ("create_entities", {"entities": {"name": "Eve"}}, "entities: Input should be a valid list"),
    ("create_entities", {"entities": [{"name": "Eve", "entityType": "p", "observations": [],
                                       "age": 3}]}, "entities.0.age: unknown argument"),
    ("create_relations", {"relations": [{"from": "Ada", "to": "Nobody", "relationType": "knows"}]},
     "Entity with name Nobody not found"),
    ("create_relations", {"relations": [{"source": "Ada", "to": "Ada", "relationType": "x"}]},
     "relations.0.from: required"),
    ("add_observations", {"observations": [{"entityName": "Nobody", "contents": ["x"]}]},
     "Entity with name Nobody not found"),
    ("add_observations", {"observations": [{"entityName": "Ada", "contents": "x"}]},
     "observations.0.contents: Input should be a valid list"),
    ("delete_entities", {"entityNames": "Ada"}, "entityNames: Input should be a valid list"),
    ("delete_observations", {"deletions": [{"entityName": "Ada"}]},
     "deletions.0.observations: required"),
    ("delete_relations", {"relations": [{"from": "Ada", "to": "Ada"}]},
     "relations.0.relationType: required"),
    ("read_graph", {"all": True}, "all: unknown argument"),
    ("search_nodes", {"query": "x" * 3000}, "query: String should have at most 2048 characters"),
    ("open_nodes", {"names": ["Ada", 7]}, "names.1: Input should be a valid string"),
    ("no_such_tool", {}, "unknown tool 'no_such_tool'"),
]


@pytest.mark.parametrize("tool,arguments,message", BAD,
                         ids=[f"{t}-{i}" for i, (t, _, _) in enumerate(BAD)])
def test_a_bad_argument_is_a_tool_error_and_writes_nothing(served, tool, arguments, message):
    before = file_digest(served.path)
    result = served.call(tool, **arguments)
    assert result.is_error
    assert message in result.content[0].text
    assert file_digest(served.path) == before
    assert served.ok("get", key="ada")["text"] == "Ada maintains the search index"


@pytest.mark.parametrize("weight", [math.inf, -math.inf, math.nan])
def test_a_weight_read_as_inf_or_nan_is_refused(tmp_path, weight):
    path = tmp_path / "weights.qdb"
    with Memory(path, embed=lambda texts: np.ones((len(texts), 4), np.float32)) as mem:
        mem.remember("a", key="a")
        mem.remember("b", key="b")
        result = Tools(mem, threading.Lock()).call("link", json.loads(
            json.dumps({"key": "a", "other": "b", "weight": weight})))
        assert result.is_error
        assert "weight: Input should be a finite number" in result.content[0].text
        assert mem.links("a") == []


# --- a kill in the middle of a stream of writes ---------------------------------------

@pytest.mark.slow
def test_every_acknowledged_write_survives_a_sigkill(tmp_path):
    path = tmp_path / "killed.qdb"
    rng = random.Random(11)
    acked: dict[str, str] = {}
    entities: list[str] = []

    async def writer(session, worker: int) -> None:
        for i in range(10_000):
            text = f"worker {worker} wrote note {i}: {rng.choice(['tea', 'index', 'ship'])}"
            key = f"w{worker}-{i}"
            if i % 7 == 3:
                name = f"Entity_{worker}_{i}"
                result = await session.call_tool("create_entities", {"entities": [
                    {"name": name, "entityType": "note", "observations": [text]}]})
                assert not result.is_error
                entities.append(name)
            else:
                result = await session.call_tool("remember", {"text": text, "key": key})
                assert not result.is_error
                acked[key] = text

    async def scenario() -> None:
        with open(tmp_path / "server.log", "w") as errlog:
            async with _session(stdio(path, errlog)()) as session:
                pid = server_pid(path)
                with anyio.move_on_after(60):
                    async with anyio.create_task_group() as tasks:
                        for worker in range(4):
                            tasks.start_soon(_until_gone, writer, session, worker)
                        while len(acked) + len(entities) < 150:
                            await anyio.sleep(0.005)
                        await anyio.sleep(rng.random() * 0.05)
                        os.kill(pid, signal.SIGKILL)

    anyio.run(scenario)
    assert len(acked) >= 100 and entities
    with open(tmp_path / "second.log", "w") as errlog, connect(stdio(path, errlog)) as c:
        for key, text in acked.items():
            assert c.ok("get", key=key)["text"] == text
        names = {e["name"] for e in c.ok("read_graph")["entities"]}
        assert set(entities) <= names


async def _until_gone(writer, session, worker) -> None:
    """Runs writer until the server is gone (the call in flight then fails)."""
    with contextlib.suppress(Exception):
        await writer(session, worker)


# --- streamable HTTP -------------------------------------------------------------------

@contextlib.contextmanager
def http_server(path, log, *extra, env=None):
    """quarnel-mcp PATH --http 127.0.0.1:0 ...; yields (process, url); stops it with SIGTERM."""
    proc = subprocess.Popen([str(COMMAND), str(path), "--http", "127.0.0.1:0", *extra],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True,
                            env={**os.environ, **(env or {})})
    try:
        url = None
        deadline = time.monotonic() + 60
        while url is None and time.monotonic() < deadline:
            line = proc.stderr.readline()
            log.append(line)
            if not line:
                break
            if " at http://" in line:
                url = line.split(" at ", 1)[1].split()[0]
        assert url, "".join(log)
        yield proc, url
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            log.append(proc.communicate(timeout=30)[1])
        except subprocess.TimeoutExpired:
            proc.kill()
            raise


def _leaves(error: BaseException) -> list[BaseException]:
    if isinstance(error, BaseExceptionGroup):
        return [leaf for e in error.exceptions for leaf in _leaves(e)]
    return [error]


def test_two_servers_on_one_file_each_see_the_others_writes_at_their_next_call(tmp_path):
    path = tmp_path / "both.qdb"
    with open(tmp_path / "a.log", "w") as log_a, open(tmp_path / "b.log", "w") as log_b, \
            connect(stdio(path, log_a)) as a, connect(stdio(path, log_b)) as b:
        ada = a.ok("remember", text="Ada maintains the search index")["key"]
        assert b.ok("recall", query="who works on the index?", k=1)["hits"][0]["key"] == ada
        b.ok("remember", text="Bob drinks green tea", key="bob")
        b.ok("link", key="bob", other=ada, weight=0.5)
        assert a.ok("get", key="bob")["text"] == "Bob drinks green tea"
        assert [h["key"] for h in a.ok("focus", key="bob")["hits"]] == [ada]
        a.ok("update", key="bob", text="Bob drinks black coffee")
        assert b.ok("get", key="bob")["text"] == "Bob drinks black coffee"
        b.ok("forget", key=ada)
        gone = a.call("get", key=ada)
        assert gone.is_error and ada in gone.content[0].text
        a.ok("create_entities", entities=[
            {"name": "Acme", "entityType": "organization", "observations": ["Builds engines"]}])
        b.ok("add_observations", observations=[{"entityName": "Acme", "contents": ["Hires"]}])
        acme = {"name": "Acme", "entityType": "organization",
                "observations": ["Builds engines", "Hires"]}
        assert a.ok("open_nodes", names=["Acme"])["entities"] == [acme]
        assert b.ok("read_graph")["entities"] == [acme]
    with Memory(path) as mem:
        assert "bob" in mem and ada not in mem


def test_http_with_a_token_refuses_a_wrong_one_and_stops_cleanly_on_sigterm(tmp_path):
    path = tmp_path / "http.qdb"
    log: list[str] = []
    with http_server(path, log, env={"QUARNEL_MCP_TOKEN": TOKEN}) as (proc, url):
        assert "(a bearer token)" in "".join(log)
        hello = {"jsonrpc": "2.0", "id": 1, "method": "ping"}
        for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": TOKEN},
                        {"Authorization": f"Bearer {TOKEN}x"}):
            response = httpx2.post(url, json=hello, headers=headers)
            assert response.status_code == 401, headers
            assert response.headers["www-authenticate"].startswith("Bearer")
        with pytest.raises(BaseExceptionGroup) as refused:
            with connect(http(url, "wrong")):
                pass
        assert any(isinstance(e, MCPError) for e in _leaves(refused.value))
        with connect(http(url, TOKEN)) as c:
            assert sorted(t.name for t in c.tools()) == sorted(MEMORY_TOOLS + GRAPH_TOOLS)
            key = c.ok("remember", text="Ada maintains the search index")["key"]
            c.ok("create_entities", entities=[
                {"name": "Ada", "entityType": "person", "observations": ["Speaks Spanish"]}])
            assert c.ok("recall", query="search index maintainer", k=1)["hits"][0]["key"] == key
            bad = c.call("recall", query="x", k=-1)
            assert bad.is_error and "k:" in bad.content[0].text
            assert c.ok("get", key=key)["key"] == key
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
    assert "stopped; the memory is closed" in "".join(log)
    with Memory(path) as mem:
        assert mem.get(key).text == "Ada maintains the search index"
        assert mem.get("entity:Ada").metadata["entityType"] == "person"


def test_http_without_a_token_serves_loopback(tmp_path):
    path = tmp_path / "open.qdb"
    log: list[str] = []
    with http_server(path, log) as (proc, url):
        assert url.startswith("http://127.0.0.1:") and "(no token)" in "".join(log)
        with connect(http(url)) as c:
            c.ok("remember", text="Bob drinks green tea", key="bob")
            assert c.ok("list_memories")["total"] == 1


@pytest.mark.parametrize("argv,status,message", [
    (["--http", "0.0.0.0:0"], 2, "refusing to serve 0.0.0.0 without a token"),
    (["--http", "example:99999"], 2, "the port must be a number from 0 to 65535"),
    (["--token", TOKEN], 2, "--token applies to --http only"),
])
def test_the_command_line_refuses_unsafe_or_malformed_serving(tmp_path, argv, status, message):
    path = tmp_path / "never.qdb"
    run = subprocess.run([str(COMMAND), str(path), *argv], capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=60)
    assert run.returncode == status and message in run.stderr
    assert not path.exists()


def test_help_tells_the_transports_the_token_and_the_import():
    run = subprocess.run([str(COMMAND), "--help"], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0
    for needed in ("--http", "127.0.0.1", "--token", "QUARNEL_MCP_TOKEN", "Authorization: Bearer",
                   "401", "--no-token-ok", "import GRAPH.jsonl PATH", "never by a tool"):
        assert needed in run.stdout, needed


@pytest.mark.slow
def test_the_example_client_recalls_on_its_second_run(tmp_path):
    example = Path(__file__).resolve().parents[3] / "examples" / "mcp_client.py"
    runs = [subprocess.run([sys.executable, str(example), str(tmp_path / "notes.qdb")],
                           capture_output=True, text=True, timeout=120) for _ in range(2)]
    assert [r.returncode for r in runs] == [0, 0], runs[-1].stderr
    assert "stored 3 notes" in runs[0].stdout
    assert "the memories of an earlier run are there" in runs[1].stdout
    assert "recalled: Ada maintains the search index" in runs[1].stdout
    assert "Ada maintains Search_Index" in runs[1].stdout


# --- the reference server's JSONL ----------------------------------------------------------

REFERENCE_LINES = [
    {"type": "entity", "name": "John_Smith", "entityType": "person",
     "observations": ["Speaks fluent Spanish", "Graduated in 2019"]},
    {"type": "entity", "name": "Anthropic", "entityType": "organization", "observations": []},
    {"type": "entity", "name": "Paris", "entityType": "city",
     "observations": ["Capital of France"]},
    {"type": "relation", "from": "John_Smith", "to": "Anthropic", "relationType": "works_at"},
    {"type": "relation", "from": "John_Smith", "to": "Paris", "relationType": "lives_in"},
]


def _write_jsonl(path, lines) -> None:
    path.write_text("".join((ln if isinstance(ln, str) else json.dumps(ln)) + "\n"
                            for ln in lines))


@pytest.mark.slow
def test_a_reference_jsonl_file_imports_and_read_graph_gives_it_back(tmp_path):
    source, path = tmp_path / "memory.jsonl", tmp_path / "graph.qdb"
    _write_jsonl(source, REFERENCE_LINES[:3] + [""] + REFERENCE_LINES[3:])
    run = subprocess.run([str(COMMAND), "import", str(source), str(path)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "imported 3 entities, 3 observations and 2 relations" in run.stdout
    with open(tmp_path / "server.log", "w") as errlog, connect(stdio(path, errlog)) as c:
        graph = c.ok("read_graph")
        assert graph == {"entities": [{k: v for k, v in ln.items() if k != "type"}
                                      for ln in REFERENCE_LINES[:3]],
                         "relations": [{k: v for k, v in ln.items() if k != "type"}
                                       for ln in REFERENCE_LINES[3:]]}
        assert c.ok("search_nodes", query="who speaks Spanish?")["entities"][0]["name"] == \
            "John_Smith"
    # Importing more into the same file: an entity that exists there is a fault.
    again = subprocess.run([str(COMMAND), "import", str(source), str(path)],
                           capture_output=True, text=True, timeout=120)
    assert again.returncode == 1 and "line 1: entity 'John_Smith' exists in" in again.stderr


def test_a_jsonl_file_with_bad_lines_is_reported_by_line_and_nothing_is_imported(tmp_path):
    source, path = tmp_path / "memory.jsonl", tmp_path / "graph.qdb"
    _write_jsonl(source, [
        REFERENCE_LINES[0],
        "{not json",
        {"type": "entity", "name": "Eve", "entityType": "person"},
        {"type": "person", "name": "Mallory"},
        REFERENCE_LINES[0],
        {"type": "relation", "from": "John_Smith", "to": "Nowhere", "relationType": "visits"},
        ["a", "list"],
        {"type": "entity", "name": "Trent", "entityType": "person", "observations": [""]},
    ])
    run = subprocess.run([str(COMMAND), "import", str(source), str(path)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 1
    for expected in ("line 2: not JSON", "line 3: observations: required",
                     "line 4: \"type\" must be \"entity\" or \"relation\"",
                     "line 5: entity 'John_Smith' appears already on line 1",
                     "line 6: relation 'John_Smith' 'visits' 'Nowhere': no entity named 'Nowhere'",
                     "line 7: not a JSON object",
                     "line 8: observations.0: String should have at least 1 character",
                     "7 faults in", "nothing imported"):
        assert expected in run.stderr, expected
    assert not path.exists()
