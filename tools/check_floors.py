#!/usr/bin/env python3
"""Keeps the floors of both halves pointing down.

Reads the quoted #includes under src/ and the relative imports under ui/, places every file on a
floor, and reports each one that reaches a higher floor or another feature area of its own floor,
as "file:line: ...". Files of one folder that use one another in a circle are reported too, at
the first file's use that starts round it. Exit status 1 when any is found.

Floors, lowest first (a file may use its own floor and those below):
  src: platform runtime formats vectordb panic_guard | lib | app_state proxy files cli_resolver
       | commands/<area> | shell | app and main_*.cpp
  ui:  platform | lib | llm | project | agent | memory | context | knowledge | chat
       | sidebar and every other folder (feature areas) | shell | main.tsx
Feature areas (src/commands/<a>, the ui folders of the area floor) never use one another.
"""

from __future__ import annotations

import argparse
import os
import re
import sys
from dataclasses import dataclass
from pathlib import PurePosixPath

SRC_FLOORS = [
    {"platform", "runtime", "formats", "vectordb", "panic_guard"},
    {"lib"},
    {"app_state", "proxy", "files", "cli_resolver"},
    {"commands"},
    {"shell"},
    {"app", "<main>"},
]
SRC_FEATURE_PARENT = "commands"

UI_FLOORS = [
    {"platform"},
    {"lib"},
    {"llm"},
    {"project"},
    {"agent"},  # the tools and run loop every agent of the program shares
    {"memory"},  # story memory: ingest, snapshots, tracker, search, retrieval graph
    {"context"},  # what a model is told about the novel, built from memory and the project
    {"knowledge"},  # knowledge pages, their graph and upkeep
    {"chat"},  # the chat kit both AI panels are built from
    {"<area>"},  # sidebar and every feature area
    {"shell"},
    {"<main>"},
]
UI_NAMED = {"platform", "lib", "llm", "project", "agent", "memory", "context", "knowledge", "chat", "shell"}

INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# Over a whole file, as an import list may span lines; the line reported is the statement's first.
IMPORT_RE = re.compile(
    r"""^[ \t]*(?:import|export)\b[^'";]*?\bfrom\s+['"]([^'"]+)['"]"""
    r"""|^[ \t]*import\s+['"]([^'"]+)['"]"""
    r"""|\bimport\(\s*['"]([^'"]+)['"]\s*\)"""
    r"""|\bvi\.mock\(\s*['"]([^'"]+)['"]""",
    re.MULTILINE,
)
UI_EXTS = (".ts", ".tsx", ".mts")


@dataclass(frozen=True)
class Place:
    floor: int
    area: str  # the folder that names the place, e.g. "commands/fs", "shell", "writing"
    feature: bool


def src_place(rel: PurePosixPath) -> Place | None:
    parts = rel.parts
    if len(parts) == 1:
        return Place(SRC_FLOORS.index({"app", "<main>"}), "<main>", False) if parts[0].startswith("main_") else None
    top = parts[0]
    if top == SRC_FEATURE_PARENT:
        if len(parts) < 3:
            return None
        return Place(_floor(SRC_FLOORS, top), f"{top}/{parts[1]}", True)
    floor = _floor(SRC_FLOORS, top)
    return None if floor is None else Place(floor, top, False)


def ui_place(rel: PurePosixPath) -> Place | None:
    parts = rel.parts
    if len(parts) == 1:
        return Place(_floor(UI_FLOORS, "<main>"), "<main>", False) if parts[0].startswith("main.") else None
    top = parts[0]
    if top in UI_NAMED:
        return Place(_floor(UI_FLOORS, top), top, False)
    return Place(_floor(UI_FLOORS, "<area>"), top, True)


def _floor(floors: list[set[str]], name: str) -> int | None:
    for i, names in enumerate(floors):
        if name in names:
            return i
    return None


def fault(from_place: Place, to_place: Place) -> str | None:
    if to_place.floor > from_place.floor:
        return "runs up a floor"
    if to_place.feature and from_place.feature and to_place.area != from_place.area:
        return "crosses into another feature area"
    return None


def resolve_include(root: str, file_rel: PurePosixPath, target: str) -> PurePosixPath | None:
    # Includes are written from src/; a name beside the including file is tried second.
    for base in (PurePosixPath(), file_rel.parent):
        cand = PurePosixPath(os.path.normpath(str(base / target)))
        if not str(cand).startswith("..") and os.path.isfile(os.path.join(root, str(cand))):
            return cand
    return None


def resolve_import(root: str, file_rel: PurePosixPath, target: str) -> PurePosixPath | None:
    if not target.startswith("."):
        return None  # a package
    cand = PurePosixPath(os.path.normpath(str(file_rel.parent / target)))
    if str(cand).startswith(".."):
        return None
    return cand


def walk(root: str, exts: tuple[str, ...]):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("node_modules", "dist"))
        for name in sorted(filenames):
            if name.endswith(exts):
                full = os.path.join(dirpath, name)
                yield PurePosixPath(os.path.relpath(full, root).replace(os.sep, "/")), full


def uses_in_source(root: str, rel: PurePosixPath, full: str):
    """(line, as written, resolved target) of each quoted include of a C++ file."""
    with open(full, encoding="utf-8", errors="replace") as f:
        for n, line in enumerate(f, 1):
            m = INCLUDE_RE.match(line)
            if m:
                yield n, f'includes "{m.group(1)}"', resolve_include(root, rel, m.group(1))


# A comment that opens its line: a block (doc comments name lazy imports as examples) or a line.
COMMENT_RE = re.compile(r"^[ \t]*(?:/\*.*?\*/|//[^\n]*)", re.MULTILINE | re.DOTALL)


def _blank(m: re.Match) -> str:
    # Keeps the line breaks so the lines reported stay those of the file.
    return re.sub(r"[^\n]", " ", m.group(0))


def uses_in_page(root: str, rel: PurePosixPath, full: str):
    """(line, as written, resolved target) of each relative import of a page module."""
    with open(full, encoding="utf-8", errors="replace") as f:
        text = COMMENT_RE.sub(_blank, f.read())
    for m in IMPORT_RE.finditer(text):
        spec = next(g for g in m.groups() if g is not None)
        yield text.count("\n", 0, m.start()) + 1, f"imports '{spec}'", resolve_import(root, rel, spec)


# Per half: its folder, the files read, where a file stands, how its uses are found, what an
# unplaced file is told.
HALVES = [
    ("src", (".cpp", ".hpp", ".h", ".inc"), src_place, uses_in_source, "add its folder to the floors"),
    ("ui", UI_EXTS, ui_place, uses_in_page, "put it in a folder"),
]


def module_file(target: PurePosixPath, files: set[PurePosixPath]) -> PurePosixPath | None:
    """The file a resolved import names: itself, with an extension, or its folder's index."""
    for cand in [target, *(PurePosixPath(f"{target}{e}") for e in UI_EXTS),
                 *(target / f"index{e}" for e in UI_EXTS)]:
        if cand in files:
            return cand
    return None


def circles(uses_of: dict[str, list[tuple[int, str, str]]]):
    """Each circle of uses among files of one folder, once, as (file, line, written, path of files).

    Tarjan's strongly connected components over the uses that stay in their folder; a component
    of two or more files is a circle, reported from its first file along one way round it."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found = []

    def visit(start: str):
        # Iterative, so a long chain of files cannot exhaust Python's recursion.
        work = [(start, iter(uses_of.get(start, [])))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            v, it = work[-1]
            nxt = next(it, None)
            if nxt is not None:
                w = nxt[2]
                if w not in index:
                    index[w] = low[w] = len(index)
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(uses_of.get(w, []))))
                elif w in on_stack:
                    low[v] = min(low[v], index[w])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                comp = set()
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    comp.add(w)
                    if w == v:
                        break
                if len(comp) > 1:
                    found.append(comp)

    for v in sorted(uses_of):
        if v not in index:
            visit(v)

    for comp in found:
        first = min(comp)
        # The shortest way from the first file back to itself inside the component.
        back: dict[str, tuple[str, int, str]] = {}
        queue = [first]
        closing = None
        while queue and closing is None:
            v = queue.pop(0)
            for n, written, w in uses_of.get(v, []):
                if w not in comp:
                    continue
                if w == first:
                    closing = (v, n, written)
                    break
                if w not in back:
                    back[w] = (v, n, written)
                    queue.append(w)
        v, n, written = closing
        path = [first]
        while v != first:
            path.insert(1, v)
            v = back[v][0]
        first_use = back[path[1]] if len(path) > 1 else (first, n, written)
        yield first, first_use[1], first_use[2], path + [first]


def check_tree(repo: str):
    """Gives the faults found, each as (file, line, target, text)."""
    faults = []
    for half, exts, place, uses, unplaced in HALVES:
        root = os.path.join(repo, half)
        if not os.path.isdir(root):
            continue
        files = {rel for rel, _ in walk(root, exts)}
        same_folder: dict[str, list[tuple[int, str, str]]] = {}
        for rel, full in walk(root, exts):
            here = place(rel)
            if here is None:
                faults.append((f"{half}/{rel}", 1, "", f"is on no floor ({unplaced})"))
                continue
            for n, written, target in uses(root, rel, full):
                used = module_file(target, files) if target is not None else None
                if used is not None and used != rel and used.parent == rel.parent:
                    same_folder.setdefault(f"{half}/{rel}", []).append((n, written, f"{half}/{used}"))
                there = place(target) if target is not None else None
                why = fault(here, there) if there is not None else None
                if why:
                    faults.append((f"{half}/{rel}", n, f"{half}/{target}",
                                   f"{written}: {why} ({here.area} -> {there.area})"))
        for file, n, written, path in circles(same_folder):
            names = " -> ".join(PurePosixPath(p).name for p in path)
            faults.append((file, n, path[1], f"{written}: goes round in a circle within its folder ({names})"))
    return faults


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("repo", nargs="?", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = ap.parse_args(argv)

    faults = check_tree(args.repo)
    for file, line, _, text in faults:
        print(f"{file}:{line}: {text}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
