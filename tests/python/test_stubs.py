"""The typed stub of the package: current, installed, in agreement with the module, and
good enough for `mypy --strict` on the examples."""

import ast
import importlib.util
import inspect
import os
import subprocess
import sys
import types
import typing
from pathlib import Path

import pytest

import _korvane
import korvane

ROOT = Path(__file__).resolve().parents[2]
GENERATOR = ROOT / "tools" / "gen_stubs.py"
COMMITTED = ROOT / "python" / "korvane" / "__init__.pyi"
PACKAGE = Path(korvane.__file__).parent


def load_generator():
    spec = importlib.util.spec_from_file_location("gen_stubs", GENERATOR)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_committed_stub_is_what_the_generator_writes():
    assert load_generator().generate(_korvane) == COMMITTED.read_text(), (
        "python/korvane/__init__.pyi is stale: run tools/gen_stubs.py")


def test_package_ships_the_stub_and_the_typed_marker():
    # Checked where `import korvane` found the package, so an installed copy is checked too.
    assert (PACKAGE / "__init__.pyi").read_text() == COMMITTED.read_text()
    assert (PACKAGE / "py.typed").is_file()


# What the runtime says a callable accepts: (name, kind, default) per parameter, with
# the instance left out. The text signature is what inspect reads; without one there is
# nothing to compare beyond the name.
def runtime_parameters(obj):
    try:
        signature = inspect.signature(obj)
    except (TypeError, ValueError):
        return None
    return [(p.name, p.kind.name, p.default) for p in signature.parameters.values()]


def stub_parameters(node, method):
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(args.defaults))
    defaults += [ast.literal_eval(d) for d in args.defaults]
    out = []
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        kind = "POSITIONAL_ONLY" if i < len(args.posonlyargs) else "POSITIONAL_OR_KEYWORD"
        out.append((arg.arg, kind, default))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        value = inspect.Parameter.empty if default is None else ast.literal_eval(default)
        out.append((arg.arg, "KEYWORD_ONLY", value))
    if method and not any(isinstance(d, ast.Name) and d.id == "staticmethod"
                          for d in node.decorator_list):
        out = out[1:]
    return out


def compare_callable(where, node, obj, method):
    got = runtime_parameters(obj)
    if got is None:
        return []
    want = stub_parameters(node, method)
    if got != want:
        return [f"{where}: the stub says {want}, the module {got}"]
    return []


def disagreements(stub_text, module):
    """Every way the stub and the module differ, as readable lines."""
    tree = ast.parse(stub_text)
    faults = []
    seen = []
    for node in tree.body:
        if isinstance(node, ast.Assign) and node.targets[0].id == "__all__":
            if ast.literal_eval(node.value) != module.__all__:
                faults.append("the stub's __all__ differs from the module's")
            continue
        name = getattr(node, "name", None) or getattr(getattr(node, "target", None), "id", None)
        if name is None or (name.startswith("_") and name not in module.__all__):
            continue  # the stub's own helpers
        seen.append(name)
        if not hasattr(module, name):
            faults.append(f"{name} is in the stub and not in the module")
            continue
        value = getattr(module, name)
        if isinstance(node, ast.FunctionDef):
            faults += compare_callable(name, node, value, method=False)
        elif isinstance(node, ast.ClassDef):
            faults += compare_class(node, value)
    if seen != module.__all__:
        missing = [n for n in module.__all__ if n not in seen]
        faults.append(f"the stub's names are not the module's, in order (missing: {missing})")
    return faults


def compare_class(node, cls):
    faults = []
    if issubclass(cls, BaseException):
        bases = [b.id for b in node.bases]
        if bases != [cls.__bases__[0].__name__]:
            faults.append(f"{node.name}: the stub's base is {bases}")
        return faults
    stubbed = set()
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            stubbed.add(item.name)
            where = f"{node.name}.{item.name}"
            if item.name == "__init__":
                faults += compare_callable(where, item, cls, method=True)
            elif item.name not in cls.__dict__:
                faults.append(f"{where} is in the stub and not in the module")
            elif any(isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
                if not isinstance(cls.__dict__[item.name], property):
                    faults.append(f"{where} is a property in the stub only")
            else:
                faults += compare_callable(where, item, getattr(cls, item.name), method=True)
        elif isinstance(item, ast.AnnAssign):
            stubbed.add(item.target.id)
    for member, raw in cls.__dict__.items():
        if member in ("__doc__", "__module__", "__repr__", "__init__") or member in stubbed:
            continue
        if raw is not None or member != "__hash__":
            faults.append(f"{node.name}.{member} is in the module and not in the stub")
    if cls.__text_signature__ and "__init__" not in stubbed:
        faults.append(f"{node.name} can be constructed but the stub has no __init__")
    return faults


def test_stub_and_module_agree():
    assert disagreements(COMMITTED.read_text(), _korvane) == []


# Each edit makes the stub lie in one way the agreement check must see.
@pytest.mark.parametrize("old,new,expected", [
    ("def retire_edge(self, source: str, target: str, edge_type: str, valid_from: _Instant, "
     "valid_to: _Instant, *, branch",
     "def retire_edge(self, source: str, target: str, edge_type: str, valid_from: _Instant, "
     "valid_to: _Instant, branch", "Database.retire_edge"),
    ("top_k: int = 10, raw: bool = False", "top_k: int = 5, raw: bool = False",
     "Database.keyword_search"),
    ("def kv_get(self, key: str)", "def kv_get(self, name: str)", "Database.kv_get"),
    ("    def is_open(self) -> bool:", "    def _is_open(self) -> bool:", "Interval.is_open"),
    ("def engine_linked() -> bool:", "def engine_linked(strict: bool) -> bool:",
     "engine_linked"),
    ("class BranchError(KorvaneError):", "class BranchError(ValidationError):",
     "BranchError"),
])
def test_agreement_check_sees_a_lying_stub(old, new, expected):
    text = COMMITTED.read_text()
    assert text.count(old) == 1
    faults = disagreements(text.replace(old, new), _korvane)
    assert any(expected in fault for fault in faults), faults


def test_mypy_strict_passes_on_every_example(tmp_path):
    # mypy reads no PYTHONPATH; a folder holding only the imported package points it at
    # the same korvane (and its stub) these tests import, installed or not.
    (tmp_path / "path").mkdir()
    (tmp_path / "path" / "korvane").symlink_to(PACKAGE)
    examples = sorted(str(p) for p in (ROOT / "examples").glob("*.py"))
    assert examples
    env = dict(os.environ, MYPYPATH=str(tmp_path / "path"))
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
         "--cache-dir", str(tmp_path / "cache"), *examples],
        capture_output=True, text=True, env=env, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


# The stub's types are written by hand in the generator's tables; these check them
# against what the module really hands back, on a small store that yields every class.
def annotation_namespace(generator):
    header = generator.HEADER.replace("from _typeshed import ReadableBuffer\n",
                                      "ReadableBuffer = bytes\n")
    namespace = {name: getattr(korvane, name) for name in korvane.__all__}
    exec(header, namespace)  # noqa: S102  (our own generator's header text)
    return namespace


def conforms(value, tp):
    origin, args = typing.get_origin(tp), typing.get_args(tp)
    if tp is None or tp is type(None):
        return value is None
    if origin in (typing.Union, types.UnionType):
        return any(conforms(value, arg) for arg in args)
    if origin is typing.Literal:
        return value in args
    if origin in (list, set):
        return type(value) is origin and all(conforms(item, args[0]) for item in value)
    if origin is dict:
        return type(value) is dict and all(conforms(k, args[0]) and conforms(v, args[1])
                                           for k, v in value.items())
    if origin is tuple:
        if len(args) == 2 and args[1] is Ellipsis:
            return type(value) is tuple and all(conforms(item, args[0]) for item in value)
        return (type(value) is tuple and len(value) == len(args)
                and all(conforms(item, arg) for item, arg in zip(value, args)))
    if tp in (int, float, str, bool, bytes):
        return type(value) is tp  # a bool is not an int here, nor an int a float
    if tp is typing.Any:
        return True
    return isinstance(value, tp)


@pytest.mark.parametrize("value,tp,ok", [
    (1, "int", True), (True, "int", False), (1, "float", False), (None, "int | None", True),
    ([("a", 1)], "list[tuple[str, int]]", True), ([("a", "1")], "list[tuple[str, int]]", False),
    ({"a": [1.0]}, "dict[str, list[float]]", True), ((1, 2, 3), "tuple[int, ...]", True),
])
def test_type_check_helper(value, tp, ok):
    assert conforms(value, eval(tp)) is ok


def test_stub_types_match_what_the_module_returns(tmp_path):
    generator = load_generator()
    namespace = annotation_namespace(generator)
    checked, faults = set(), []

    def check(key, value, text):
        checked.add(key)
        if not conforms(value, eval(text, namespace)):
            faults.append(f"{key}: the stub says {text}, the module gave {value!r}")

    def returned(owner, member, value):
        key = f"{owner}.{member}" if owner else member
        check(key, value, generator.RETURNS[key])
        return value

    def getters(obj):
        name = type(obj).__name__
        for prop, text in generator.PROPERTIES.get(name, {}).items():
            check(f"{name}.{prop}", getattr(obj, prop), text)

    ts = "2024-01-01T00:00:00Z"
    with korvane.Database.open(tmp_path / "t.db") as db:
        getters(db)
        getters(korvane.CancelToken())
        getters(korvane.Annotation("a", "l", "{}"))
        for cid in "abc":
            db.upsert_concept(korvane.ConceptUpsert(cid, cid.upper(), valid_from=ts))
        edge = korvane.EdgeAssertion("a", "b", "rel", valid_from=ts, weight=0.5)
        getters(edge)
        getters(korvane.ConceptUpsert("a", "A", valid_from=ts, extra="{}"))
        getters(returned("EdgeAssertion", "interval", edge.interval()))
        db.assert_edge(edge)
        db.register_model("m", 2)
        db.upsert_embeddings("m", [("a", [1.0, 0.0]), ("b", [0.0, 1.0])])
        returned("Database", "blob_put", db.blob_put(b"x"))
        getters(returned("Database", "blob_stat", db.blob_stat(db.blob_put(b"x"))))
        plan = korvane.ReadPlan(branch="main", valid=ts, limit=5)
        getters(plan)
        returned("Database", "edges", db.edges(plan))
        returned("Database", "query_as_of_edges", db.query_as_of_edges())
        state = returned("Database", "reconstruct", db.reconstruct(None))
        getters(state)
        for attrs in state.concepts.values():
            getters(attrs)
        getters(returned("Database", "verify_snapshot_chain", db.verify_snapshot_chain(None)))
        for branch in returned("Database", "fork", db.fork("exp")), *db.branches():
            getters(branch)
        returned("Database", "ancestry", db.ancestry("exp"))
        db.assert_edge(korvane.EdgeAssertion("a", "c", "rel", valid_from=ts, branch="exp"))
        for row in returned("Database", "diff", db.diff("exp", "main")):
            getters(row)
        returned("Database", "kv_scan", db.kv_scan("", 10))
        returned("Database", "keyword_search", db.keyword_search("A"))
        for hit in returned("Database", "search_vector", db.search_vector("m", [1.0, 0.0])):
            getters(hit)
        hits, cost = returned("Database", "search_filtered",
                              db.search_filtered("m", [1.0, 0.0], "a"))
        getters(cost)
        returned("Database", "hybrid_search", db.hybrid_search("m", "A", [1.0, 0.0]))
        for node in returned("Database", "traverse", db.traverse("a")):
            getters(node)
        returned("Database", "traverse_ids_explained", db.traverse_ids_explained("a"))
        sg = returned("Database", "load_subgraph",
                      db.load_subgraph("a", 2, 1 << 20, content=True, extra=True))
        getters(returned("Subgraph", "node", sg.node("a")))
        for ref in returned("Subgraph", "out_edges", sg.out_edges("a")):
            getters(ref)
        returned("Subgraph", "to_dict", sg.to_dict())
        returned("Subgraph", "astar", sg.astar("a", "b"))
        returned("Subgraph", "dijkstra", sg.dijkstra("a"))
        returned("Subgraph", "k_core", sg.k_core(0))
        returned("Subgraph", "louvain", sg.louvain())
        returned("Subgraph", "scc", sg.scc())
        getters(returned("Database", "rebuild_current", db.rebuild_current()))
        report = returned("Database", "checkpoint", db.checkpoint())
        getters(report)
        metrics = returned("Database", "metrics", db.metrics())
        getters(metrics)
        for row in metrics.kinds:
            getters(row)
        returned("Database", "diagnostic_query", db.diagnostic_query("SELECT 1, 2.5, NULL, 'x'"))
        getters(returned("Database", "archive", db.archive("2000-01-01T00:00:00Z")))
        getters(returned("Database", "rehydrate", db.rehydrate(["a"])))
    returned("", "estimate_bulk_hold", korvane.estimate_bulk_hold([edge]))
    returned("", "_coerce_embedding", korvane._coerce_embedding([1.0]))
    returned("", "_render_timestamp", korvane._render_timestamp(korvane.OPEN))
    assert not faults, "\n".join(faults)
    # Every class with typed getters was met at least once.
    untouched = {name for name in generator.PROPERTIES
                 if not any(key.startswith(name + ".") for key in checked)}
    assert not untouched, untouched


def test_every_none_the_stub_allows_without_a_none_default_is_taken(tmp_path):
    # A parameter whose default is None takes None by its own declaration; the others
    # the generator marks "| None" are listed in NONE_ACCEPTED, and each is called here
    # with None, so a listed parameter the runtime refuses fails this test.
    ts = "2024-01-01T00:00:00Z"
    calls = {
        "Interval.__init__.valid_from": lambda db: korvane.Interval(None),
        "Interval.contains.ts": lambda db: korvane.Interval(ts).contains(None),
        "Database.open.snapshot_every_entries": lambda db: korvane.Database.open(
            tmp_path / "o.db", snapshot_every_entries=None).close(),
        "Database._open_with_clock.snapshot_every_entries":
            lambda db: korvane.Database._open_with_clock(
                tmp_path / "c.db", korvane._FakeClock(ts), snapshot_every_entries=None).close(),
        "Database.reconstruct.ts": lambda db: db.reconstruct(None),
        "Database.verify_snapshot_chain.ts": lambda db: db.verify_snapshot_chain(None),
        "Database.reconstruct_on.ts": lambda db: db.reconstruct_on(None, "main"),
        "Database.archive.cutoff": lambda db: db.archive(None),
        "Database.archive_windowed.cutoff": lambda db: db.archive_windowed(None, 3600),
    }
    assert set(calls) == load_generator().NONE_ACCEPTED
    with korvane.Database.open(tmp_path / "t.db") as db:
        for key, call in calls.items():
            call(db)  # raises where the runtime refuses None
    # A required parameter the generator does not list is typed without None, as the
    # runtime refuses it.
    assert "def kv_scan(self, prefix: str, limit: int) ->" in COMMITTED.read_text()
