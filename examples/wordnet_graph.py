"""WordNet's nouns as a korvane graph: load, walk, search, and a graph algorithm.

The data is the real lexicon that Debian ships in the package `wordnet-base`
(/usr/share/wordnet, the WordNet 3.0 database files; `apt-get install wordnet-base`).
Each noun synset becomes a concept (id like "n02084071", its words as the title, its
gloss as the content), and its semantic pointers become typed links: hypernym,
instance_hypernym, hyponym, instance_hyponym, part/member/substance meronym and holonym,
as the files state them (so both directions of each relation are stored). The loads are
chunked, with a progress bar drawn from the `progress=` callable.

The vectors are honest but not learned: each gloss is turned into a hashed bag of words
(every word hashed to one of 512 signed dimensions and weighted by how rare
it is among the glosses, then normalised). Two synsets are
near when their glosses share words, nothing more; a real application would store the
vectors of an embedding model instead.

Run, after scripts/quickstart.sh has installed korvane into ./.venv (the full noun set
takes about a minute; --subset loads only the focus word's neighbourhood):
    .venv/bin/python examples/wordnet_graph.py
    .venv/bin/python examples/wordnet_graph.py --subset 2000 --focus dog
From a build tree instead:
    PYTHONPATH=build/bindings/python:python /usr/bin/python3 examples/wordnet_graph.py
"""

from __future__ import annotations

import argparse
import hashlib
import math
import re
import sys
import tempfile
import time
from collections import deque
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import korvane
from korvane import ConceptUpsert, Database, EdgeAssertion

WORDNET_DIR = Path("/usr/share/wordnet")
# WordNet 3.0 was released in December 2006: the lexicon's facts hold from then on.
RELEASED = "2006-12-01T00:00:00Z"
DIM = 512
MODEL = "gloss_bow"

# Pointer symbols of noun synsets (wndb(5WN)) and the edge types they become.
POINTER_TYPES = {
    "@": "hypernym",
    "@i": "instance_hypernym",
    "~": "hyponym",
    "~i": "instance_hyponym",
    "%p": "part_meronym",
    "%m": "member_meronym",
    "%s": "substance_meronym",
    "#p": "part_holonym",
    "#m": "member_holonym",
    "#s": "substance_holonym",
}
UPWARD = ("hypernym", "instance_hypernym")
# Words too common to say anything about a gloss.
STOPWORDS = frozenset(
    "a an and are as at be by for from has have in is it its of on or that the to "
    "which with".split()
)


@dataclass
class Synset:
    id: str
    words: list[str]
    gloss: str
    links: list[tuple[str, str]] = field(default_factory=list)  # (edge type, target id)

    @property
    def title(self) -> str:
        return ", ".join(self.words)


def read_synsets(folder: Path) -> dict[str, Synset]:
    """Every noun synset of data.noun, keyed by "n" + its byte offset."""
    synsets: dict[str, Synset] = {}
    with open(folder / "data.noun", encoding="utf-8") as data:
        for line in data:
            if line.startswith("  "):  # the licence header
                continue
            head, _, gloss = line.partition(" | ")
            fields = head.split()
            word_count = int(fields[3], 16)
            words = [w.replace("_", " ") for w in fields[4 : 4 + 2 * word_count : 2]]
            at = 4 + 2 * word_count
            pointer_count = int(fields[at])
            links: set[tuple[str, str]] = set()
            for i in range(pointer_count):
                symbol, offset, pos, source_target = fields[at + 1 + 4 * i : at + 5 + 4 * i]
                # Semantic pointers only (between whole synsets), within the nouns.
                if pos == "n" and source_target == "0000" and symbol in POINTER_TYPES:
                    links.add((POINTER_TYPES[symbol], "n" + offset))
            synset = Synset("n" + fields[0], words, gloss.strip(), sorted(links))
            synsets[synset.id] = synset
    return synsets


def first_sense(folder: Path, lemma: str) -> str:
    """The id of the most frequent noun sense of `lemma`, from index.noun."""
    key = lemma.lower().replace(" ", "_") + " "
    with open(folder / "index.noun", encoding="utf-8") as index:
        for line in index:
            if line.startswith(key):
                fields = line.split()
                pointer_count = int(fields[3])
                return "n" + fields[6 + pointer_count]
    raise SystemExit(f"no noun {lemma!r} in WordNet")


def neighbourhood(synsets: dict[str, Synset], focus: str, size: int) -> dict[str, Synset]:
    """The focus, its whole hypernym chain, then synsets breadth-first around it."""
    chosen: dict[str, Synset] = {}
    climb = [focus]
    while climb:
        sid = climb.pop()
        if sid not in chosen:
            chosen[sid] = synsets[sid]
            climb += [t for kind, t in synsets[sid].links if kind in UPWARD]
    queue = deque([focus])
    seen = {focus}
    while queue and len(chosen) < size:
        for _, target in synsets[queue.popleft()].links:
            if target not in seen:
                seen.add(target)
                queue.append(target)
                chosen[target] = synsets[target]
                if len(chosen) >= size:
                    break
    return chosen


def words_of(text: str) -> list[str]:
    return [w for w in re.findall(r"[a-z0-9]+", text.lower()) if w not in STOPWORDS]


def rarity(texts: Iterable[str]) -> dict[str, float]:
    """Inverse document frequency of each word over `texts`."""
    counts: dict[str, int] = {}
    total = 0
    for text in texts:
        total += 1
        for word in set(words_of(text)):
            counts[word] = counts.get(word, 0) + 1
    return {word: math.log(total / n) for word, n in counts.items()}


def gloss_vector(text: str, idf: dict[str, float]) -> list[float]:
    """A hashed bag of words: each word adds its rarity, signed, to one of DIM slots."""
    vector = [0.0] * DIM
    for word in words_of(text):
        digest = hashlib.blake2b(word.encode(), digest_size=4).digest()
        slot = int.from_bytes(digest, "little")
        weight = idf.get(word, 1.0)
        vector[slot % DIM] += weight if slot & 0x80000000 else -weight
    norm = math.sqrt(sum(v * v for v in vector)) or 1.0
    return [v / norm for v in vector]


def progress_bar(label: str) -> Callable[[dict[str, Any]], None]:
    """A progress= callable drawing one line on stderr."""
    started = time.perf_counter()
    redraw = sys.stderr.isatty()  # in a log, only the finished bar

    def draw(report: dict[str, Any]) -> None:
        written, total = int(report["written"]), max(int(report["total"]), 1)
        if not redraw and written < total:
            return
        filled = 30 * written // total
        rate = written / max(time.perf_counter() - started, 1e-9)
        sys.stderr.write(
            f"\r{label:<9} [{'#' * filled}{'.' * (30 - filled)}] "
            f"{written:>7}/{total} {rate:>8.0f}/s"
        )
        if written >= total:
            sys.stderr.write("\n")
        sys.stderr.flush()

    return draw


def text_of(synset: Synset) -> str:
    return synset.title + " " + synset.gloss


def load(db: Database, synsets: dict[str, Synset], idf: dict[str, float]) -> None:
    concepts = [
        ConceptUpsert(s.id, s.title, valid_from=RELEASED, content=s.gloss)
        for s in synsets.values()
    ]
    db.write_concepts(concepts, progress=progress_bar("concepts"))
    edges = [
        EdgeAssertion(s.id, target, kind, valid_from=RELEASED)
        for s in synsets.values()
        for kind, target in s.links
        if target in synsets
    ]
    # Deferred: the current-links table is derived once after the load, not per link.
    db.bulk_import_deferred(edges, progress=progress_bar("links"))
    db.register_model(MODEL, DIM)
    rows: Iterator[tuple[str, list[float]]] = (
        (s.id, gloss_vector(text_of(s), idf)) for s in synsets.values()
    )
    db.bulk_embeddings(MODEL, rows, progress=progress_bar("vectors"))
    db.analyze()


def titles(db: Database, ids: Iterable[str]) -> dict[str, str]:
    """Current titles of `ids` (one traverse of depth 0 each: the concept itself)."""
    found: dict[str, str] = {}
    for cid in ids:
        for node in db.traverse(cid, max_depth=0):
            found[node.id] = node.title
    return found


def show(db: Database, focus: str, idf: dict[str, float]) -> None:
    name = titles(db, [focus])[focus]
    print(f"\nFocus: {focus} ({name})")

    # 1. A traversal turned into a path: the hypernym chain, ordered by Dijkstra distance.
    chain = db.load_subgraph(focus, 30, 50_000_000, edge_types=list(UPWARD))
    distance = chain.dijkstra(focus)
    print("\n1. Its hypernyms up to the root (load_subgraph + dijkstra, one hop = 1.0):")
    for sid, hops in sorted(distance.items(), key=lambda item: (item[1], item[0])):
        step = chain.node(sid)
        print(f"   {hops:>4.0f}  {step.title if step else sid}")

    # 2. One hop down: the kinds of the focus.
    kinds = db.traverse(focus, max_depth=1, edge_types=["hyponym"])
    print(f"\n2. Kinds of {name.split(',')[0]} (traverse, one hop of 'hyponym'): "
          f"{len(kinds) - 1}")
    for kind in [n for n in kinds if n.id != focus][:8]:
        print(f"        {kind.title}")

    # 3. Keyword search over titles and glosses (BM25).
    words = "wiry coat"
    matches = db.keyword_search(words, top_k=5)
    names = titles(db, [cid for cid, _ in matches])
    print(f"\n3. keyword_search({words!r}):")
    for cid, rank in matches:
        print(f"   {rank:8.3f}  {names[cid]}")

    # 4. Vector search with the hashed bag-of-words vectors: over the whole lexicon, and
    # among the kinds of the focus's broadest parent (a walk down its hyponyms).
    parents = [sid for sid, hops in distance.items() if hops == 1.0] or [focus]
    parent = max(parents, key=lambda sid: len(db.traverse_ids(sid, max_depth=3,
                                                              edge_types=["hyponym"])))
    query = gloss_vector(name + " " + (db.traverse(focus, max_depth=0)[0].content or ""), idf)
    print("\n4. Glosses sharing the most (rare) words with the focus's "
          "(hashed bag of words, not a learned embedding):")
    nearest = db.search_vector(MODEL, query, top_k=5)
    hits, plan = db.search_filtered(MODEL, query, parent, max_depth=3,
                                    edge_types=["hyponym"], top_k=5)
    names = titles(db, [parent] + [hit.concept_id for hit in nearest + hits])
    print("   search_vector, whole lexicon (short glosses colliding in the hash crowd in):")
    for hit in nearest:
        print(f"   {hit.score:6.3f}  {names[hit.concept_id]}")
    print(f"   search_filtered, kinds of {names.get(parent, parent)!r} "
          f"({plan.strategy}, {plan.candidates} candidates):")
    for hit in hits:
        print(f"   {hit.score:6.3f}  {names[hit.concept_id]}")

    # 5. Communities in the taxonomy below that parent.
    around = db.load_subgraph(parent, 3, 50_000_000, edge_types=["hyponym"])
    labels = around.louvain()
    groups: dict[int, list[str]] = {}
    for sid, label in labels.items():
        groups.setdefault(label, []).append(sid)
    largest = sorted(groups.values(), key=len, reverse=True)[:3]
    print(f"\n5. louvain on the {len(around)} kinds of "
          f"{titles(db, [parent])[parent].split(',')[0]!r} (3 hops down): {len(groups)} "
          f"communities, "
          f"modularity {around.modularity(labels):.3f}; the largest:")
    for members in largest:
        sample = []
        for sid in sorted(members)[:4]:
            node = around.node(sid)
            sample.append(node.title.split(",")[0] if node else sid)
        print(f"   {len(members):>5} synsets, e.g. {'; '.join(sample)}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Load WordNet's nouns into korvane.")
    parser.add_argument("--subset", type=int, default=0,
                        help="load only this many synsets around the focus (0: all nouns)")
    parser.add_argument("--focus", default="dog", help="the noun the tour starts from")
    parser.add_argument("--db", type=Path, help="store file (default: a temporary one)")
    parser.add_argument("--wordnet", type=Path, default=WORDNET_DIR,
                        help="folder of the WordNet database files")
    args = parser.parse_args(argv)

    if not (args.wordnet / "data.noun").exists():
        print(f"no WordNet files in {args.wordnet}: apt-get install wordnet-base",
              file=sys.stderr)
        return 2
    started = time.perf_counter()
    synsets = read_synsets(args.wordnet)
    focus = first_sense(args.wordnet, args.focus)
    if args.subset:
        synsets = neighbourhood(synsets, focus, args.subset)
    pointers = sum(len(s.links) for s in synsets.values())
    print(f"WordNet 3.0 nouns from {args.wordnet}: {len(synsets)} synsets, "
          f"up to {pointers} typed links ({time.perf_counter() - started:.1f} s to parse)")

    with tempfile.TemporaryDirectory() as scratch:
        path = args.db or Path(scratch) / "wordnet.db"
        with Database.open(path, snapshot_every_entries=None) as db:
            began = time.perf_counter()
            idf = rarity(text_of(s) for s in synsets.values())
            load(db, synsets, idf)
            print(f"Loaded in {time.perf_counter() - began:.1f} s "
                  f"(korvane {korvane.__version__}, {path})")
            show(db, focus, idf)
    return 0


if __name__ == "__main__":
    sys.exit(main())
