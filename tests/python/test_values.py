"""The value classes: construction, validation, reprs, equality and immutability."""

import datetime as dt
import inspect
import math
import weakref

import pytest

import korvane

UTC = dt.timezone.utc
OPEN = "9999-12-31T23:59:59.999999Z"
JAN = "2024-01-01T00:00:00.000000Z"
FEB = "2024-02-01T00:00:00.000000Z"


def edge(**overrides):
    args = {"valid_from": "2024-01-01T00:00:00Z", **overrides}
    return korvane.EdgeAssertion("a", "b", "rel", **args)


def concept(**overrides):
    args = {"valid_from": "2024-01-01T00:00:00Z", **overrides}
    return korvane.ConceptUpsert("c1", "Title", **args)


# ---- every class ----

CLASSES = ["AttributeMode", "ConceptUpsert", "EdgeAssertion", "Annotation", "Interval",
           "NodeAttributes", "NodeData", "EdgeRef", "Subgraph", "MaterializedState", "ArchiveReport",
           "RehydrateReport", "ChainCheck", "RebuildReport", "KindMetrics", "MetricsSnapshot",
           "CheckpointReport", "BlobStat", "Branch", "Divergence", "Database", "_FakeClock",
           "VectorHit", "FilterStrategy", "CostEstimate"]


@pytest.mark.parametrize("name", CLASSES)
def test_class_is_final_and_reports_korvane(name):
    cls = getattr(korvane, name)
    assert (cls.__module__, cls.__qualname__) == ("korvane", name)
    assert repr(cls) == f"<class 'korvane.{name}'>"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", ["AttributeMode", "NodeAttributes", "NodeData", "EdgeRef",
                                  "Subgraph", "MaterializedState", "ArchiveReport", "RehydrateReport",
                                  "ChainCheck", "RebuildReport", "KindMetrics", "MetricsSnapshot",
                                  "CheckpointReport", "BlobStat", "Branch", "Divergence",
                                  "Database", "VectorHit", "FilterStrategy", "CostEstimate"])
def test_class_without_constructor(name):
    with pytest.raises(TypeError):
        getattr(korvane, name)()


@pytest.mark.parametrize("name", CLASSES)
def test_no_unconstructed_instance_can_be_made(name):
    # Such an instance would hand uninitialised memory to every getter.
    cls = getattr(korvane, name)
    for make in (cls.__new__, object.__new__):
        with pytest.raises(TypeError):
            make(cls)


@pytest.mark.parametrize("name,signature", [
    ("Interval", "(valid_from, valid_to=None)"),
    ("Annotation", "(concept_id, label, value)"),
    ("EdgeAssertion", "(source, target, edge_type, *, valid_from, valid_to=None, weight=1.0, "
                      "properties=..., branch=None)"),
    ("ConceptUpsert", "(id, title, *, valid_from, content=..., embedding_model=None, "
                      "valid_to=None, retired=False, branch=None, extra=None)"),
    ("_FakeClock", "(initial)"),
])
def test_constructor_text_signature(name, signature):
    cls = getattr(korvane, name)
    assert cls.__text_signature__ == signature
    assert not cls.__doc__.startswith(name + "(")
    names = [p.strip(" *").split("=")[0] for p in signature.strip("()").split(",")]
    assert list(inspect.signature(cls).parameters) == [n for n in names if n]


@pytest.mark.parametrize("value", [
    korvane.Interval(JAN), edge(), concept(), korvane.Annotation("c", "l", "v"),
    korvane.AttributeMode.OMIT,
], ids=lambda v: type(v).__name__)
def test_instances_are_immutable_and_unhashable(value):
    with pytest.raises(AttributeError):
        value.anything = 1
    with pytest.raises(AttributeError):
        value.__dict__
    with pytest.raises(TypeError):
        weakref.ref(value)
    with pytest.raises(TypeError):
        hash(value)
    with pytest.raises(TypeError):
        value < value
    assert value == value and not value != value
    assert value != "x" and not value == "x"
    assert str(value) == repr(value)


def test_getters_cannot_be_set_and_init_cannot_rebuild():
    interval = korvane.Interval(JAN, FEB)
    with pytest.raises(AttributeError):
        interval.valid_from = None
    interval.__init__(None)  # ignored on a live instance
    assert interval.valid_from == dt.datetime(2024, 1, 1, tzinfo=UTC)


# ---- Interval ----

def test_interval_bounds():
    interval = korvane.Interval("2024-01-01T00:00:00Z", dt.datetime(2024, 2, 1, tzinfo=UTC))
    assert repr(interval) == f'Interval(valid_from="{JAN}", valid_to="{FEB}")'
    assert not interval.is_open()
    assert interval.contains(JAN) and interval.contains(ts="2024-01-31T23:59:59.999999Z")
    assert not interval.contains(FEB)
    assert korvane.Interval(JAN).is_open()
    assert not korvane.Interval(JAN).contains(None)
    assert korvane.Interval(FEB, JAN) == korvane.Interval(FEB, JAN)  # reversed is accepted


@pytest.mark.parametrize("a,b,expected", [
    ((JAN, FEB), (FEB, None), False),           # touching
    ((JAN, FEB), ("2024-01-31T00:00:00Z", None), True),
    ((JAN, None), (FEB, None), True),
    ((FEB, None), (JAN, FEB), False),
])
def test_interval_overlaps(a, b, expected):
    x, y = korvane.Interval(*a), korvane.Interval(*b)
    assert x.overlaps(y) is expected and y.overlaps(other=x) is expected


def test_interval_argument_errors():
    with pytest.raises(TypeError, match=r"^overlaps\(\) argument 'other' must be korvane\.Interval"):
        korvane.Interval(JAN).overlaps("x")
    with pytest.raises(TypeError, match=r"^Interval\(\) missing required argument 'valid_from'"):
        korvane.Interval()
    with pytest.raises(TypeError, match=r"^Interval\(\) takes at most 2 positional"):
        korvane.Interval(JAN, FEB, None)
    with pytest.raises(TypeError, match=r"got multiple values for argument 'valid_from'"):
        korvane.Interval(JAN, valid_from=JAN)
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'start'"):
        korvane.Interval(start=JAN)


# ---- EdgeAssertion ----

def test_edge_assertion_defaults_and_repr():
    e = korvane.EdgeAssertion("a", "b", "rel", valid_from="2024-01-01T00:00:00Z")
    assert (e.source, e.target, e.edge_type, e.properties, e.branch) == ("a", "b", "rel", "{}", None)
    assert (e.valid_from, e.valid_to, e.weight) == (dt.datetime(2024, 1, 1, tzinfo=UTC), None, 1.0)
    assert repr(e) == (f'EdgeAssertion("a" -> "b", "rel", valid_from="{JAN}", '
                       f'valid_to="{OPEN}", weight=1)')


def test_edge_assertion_open_start_and_odd_text_in_repr():
    e = korvane.EdgeAssertion('q"\\', "t\n", "REL", valid_from=None, weight=2)
    assert (e.valid_from, e.valid_to, e.weight) == (None, None, 2.0)
    assert repr(e).startswith('EdgeAssertion("q\\"\\\\" -> "t\\n", "REL", ')
    assert repr(e).endswith("weight=2)")


@pytest.mark.parametrize("kwargs,error,attribute", [
    ({"source": ""}, korvane.InvalidIdError, "id"),
    ({"target": "x|y"}, korvane.InvalidIdError, "id"),
    ({"edge_type": "MixedCase"}, korvane.InvalidEdgeTypeError, "edge_type"),
    ({"branch": ""}, korvane.InvalidBranchIdError, "branch"),
    ({"branch": " lead"}, korvane.InvalidBranchIdError, "branch"),
    ({"valid_to": "soon"}, korvane.InvalidTimestampError, "value"),
    # Instants are checked before the branch name.
    ({"valid_from": "later", "branch": ""}, korvane.InvalidTimestampError, "value"),
])
def test_edge_assertion_validation(kwargs, error, attribute):
    args = {"source": "a", "target": "b", "edge_type": "rel", "valid_from": JAN, **kwargs}
    positional = [args.pop(k) for k in ("source", "target", "edge_type")]
    with pytest.raises(error) as caught:
        korvane.EdgeAssertion(*positional, **args)
    assert caught.value.written is None and hasattr(caught.value, attribute)


@pytest.mark.parametrize("kwargs,argument", [
    ({"weight": "1"}, "weight"), ({"properties": None}, "properties"),
    ({"branch": 1}, "branch"), ({"valid_from": None, "target": None}, "target"),
])
def test_edge_assertion_argument_kinds(kwargs, argument):
    args = {"source": "a", "target": "b", "edge_type": "rel", "valid_from": JAN, **kwargs}
    positional = [args.pop(k) for k in ("source", "target", "edge_type")]
    with pytest.raises(TypeError, match=rf"^EdgeAssertion\(\) argument '{argument}' must be"):
        korvane.EdgeAssertion(*positional, **args)


def test_edge_assertion_keyword_only_and_unchecked_fields():
    with pytest.raises(TypeError, match="positional"):
        korvane.EdgeAssertion("a", "b", "rel", JAN)
    with pytest.raises(TypeError, match="missing required argument 'valid_from'"):
        korvane.EdgeAssertion("a", "b", "rel")
    assert edge(weight=-3, properties="not json").weight == -3.0  # checked when written


def test_edge_assertion_equality():
    assert edge() == edge()
    assert edge(properties='{"k": 1}') != edge()
    assert edge(branch="exp") != edge()
    assert edge(weight=1) == edge(weight=1.0)
    nan = edge(weight=math.nan)
    assert nan != nan and not nan == nan


def test_edge_assertion_on_branch_and_interval():
    base = edge(valid_to=FEB)
    moved = base.on_branch("exp")
    assert (moved.branch, base.branch) == ("exp", None)
    assert moved.on_branch(branch="main").branch == "main"  # not folded into None
    assert moved != base and moved.on_branch("exp") == moved
    with pytest.raises(TypeError, match=r"^on_branch\(\) argument 'branch' must be str"):
        base.on_branch(None)
    with pytest.raises(korvane.InvalidBranchIdError):
        base.on_branch("")
    assert base.interval() == korvane.Interval(JAN, FEB)


# ---- ConceptUpsert ----

def test_concept_upsert_defaults_and_repr():
    c = korvane.ConceptUpsert("c1", "Title", valid_from=dt.datetime(2024, 1, 1, tzinfo=UTC))
    assert (c.id, c.title, c.content, c.embedding_model) == ("c1", "Title", "", None)
    assert (c.extra, c.retired, c.branch, c.valid_to) == (None, False, None, None)
    assert repr(c) == (f'ConceptUpsert(id="c1", title="Title", valid_from="{JAN}", '
                       f'valid_to="{OPEN}", retired=False)')
    r = concept(retired=True, content="body", embedding_model="m", branch="b", extra="{}")
    assert (r.retired, r.content, r.embedding_model, r.branch, r.extra) == (
        True, "body", "m", "b", "{}")
    assert repr(r).endswith("retired=True)")


@pytest.mark.parametrize("kwargs,error", [
    ({"extra": "[1, 2]"}, korvane.InvalidExtraError),
    ({"extra": "{"}, korvane.InvalidExtraError),
    ({"extra": "{\"a\": NaN}"}, korvane.InvalidExtraError),
    ({"extra": "[" * 70000}, korvane.InvalidExtraError),
    ({"branch": "tab\there"}, korvane.InvalidBranchIdError),
    ({"valid_from": dt.datetime(2024, 1, 1)}, korvane.InvalidTimestampError),
])
def test_concept_upsert_validation(kwargs, error):
    with pytest.raises(error):
        concept(**kwargs)


def test_concept_upsert_id_is_checked():
    with pytest.raises(korvane.InvalidIdError):
        korvane.ConceptUpsert("", "t", valid_from=None)


@pytest.mark.parametrize("kwargs,argument", [
    ({"retired": 1}, "retired"), ({"content": None}, "content"),
    ({"embedding_model": 3}, "embedding_model"), ({"extra": {}}, "extra"),
])
def test_concept_upsert_argument_kinds(kwargs, argument):
    with pytest.raises(TypeError, match=rf"^ConceptUpsert\(\) argument '{argument}' must be"):
        concept(**kwargs)


def test_concept_upsert_equality_and_on_branch():
    assert concept() == concept()
    for field, value in [("content", "x"), ("embedding_model", "m"), ("retired", True),
                         ("branch", "b"), ("extra", "{}"), ("valid_to", FEB)]:
        assert concept(**{field: value}) != concept(), field
    moved = concept().on_branch("exp")
    assert moved.branch == "exp" and moved == concept(branch="exp")


# ---- Annotation ----

def test_annotation():
    a = korvane.Annotation("c1", "louvain.community", "3")
    assert (a.concept_id, a.label, a.value) == ("c1", "louvain.community", "3")
    assert repr(a) == 'Annotation(concept_id="c1", label="louvain.community", value="3")'
    assert a == korvane.Annotation(concept_id="c1", label="louvain.community", value="3")
    assert a != korvane.Annotation("c1", "louvain.community", "4")
    with pytest.raises(TypeError, match=r"^Annotation\(\) argument 'value' must be str"):
        korvane.Annotation("c1", "l", 3)


# ---- AttributeMode ----

@pytest.mark.parametrize("name,number", [("CURRENT", 0), ("AT_TIME", 1), ("OMIT", 2)])
def test_attribute_mode_members(name, number):
    member = getattr(korvane.AttributeMode, name)
    assert member is getattr(korvane.AttributeMode, name)
    assert repr(member) == f"AttributeMode.{name}"
    assert int(member) == number
    assert member == number and not member != number
    assert all(member != other for other in range(-1, 4) if other != number)
    assert member != str(number) and member != float(number) + 0.5


def test_attribute_mode_is_closed():
    mode = korvane.AttributeMode
    assert mode.CURRENT != mode.OMIT
    with pytest.raises(TypeError):
        mode.CURRENT < mode.OMIT
    with pytest.raises(AttributeError):
        mode.CURRENT = mode.OMIT
    assert mode.CURRENT == 0
