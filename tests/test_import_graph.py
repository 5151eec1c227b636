"""The package's modules import one another without a circle.

Run as a script, this prints each module's imports of kavrel modules, marked where they are
made (at import time, only for type checking, or inside a function) and where they close a
circle::

    python tests/test_import_graph.py
"""

from __future__ import annotations

import ast
import sys
from collections.abc import Iterator, Mapping
from pathlib import Path

import pytest

import kavrel

PACKAGE = Path(kavrel.__file__).parent
# An import made at import time, one made only for the type checker, one inside a function.
NOW, TYPES, LATER = "import time", "type checking", "in a function"

# The model is data: compiling it, simulating it and writing it are functions over it in other
# modules. Model.compile, Model.simulator and Model.to_sbml stay as conveniences that import
# those functions when called; these are the only imports that go back up to the model's users.
CONVENIENCES = frozenset({("_model", "_compiled"), ("_model", "_sbml_write")})
# The question that a client sends to each Dask worker runs there, on a kavrel of any version,
# so it asks through the package's public name.
SENT_AWAY = frozenset({("_dask", "__init__")})


def _is_type_checking(test: ast.expr) -> bool:
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING"
    )


def _imports(node: ast.AST, kind: str) -> Iterator[tuple[ast.Import | ast.ImportFrom, str]]:
    """Each import statement below ``node``, with where it is made."""
    for child in ast.iter_child_nodes(node):
        if isinstance(child, ast.Import | ast.ImportFrom):
            yield child, kind
        elif isinstance(child, ast.FunctionDef | ast.AsyncFunctionDef | ast.Lambda):
            yield from _imports(child, LATER)
        elif isinstance(child, ast.If) and _is_type_checking(child.test):
            for statement in child.body:
                yield from _imports(ast.Module(body=[statement], type_ignores=[]), TYPES)
            for statement in child.orelse:
                yield from _imports(ast.Module(body=[statement], type_ignores=[]), kind)
        else:
            yield from _imports(child, kind)


def _targets(statement: ast.Import | ast.ImportFrom, modules: set[str]) -> set[str]:
    """The kavrel modules that ``statement`` imports (``__init__`` for the package itself)."""
    if isinstance(statement, ast.Import):
        names = [alias.name for alias in statement.names]
        return {
            n.split(".")[1] if "." in n else "__init__"
            for n in names
            if n.split(".")[0] == "kavrel"
        }
    if statement.level == 0 and (statement.module or "").split(".")[0] != "kavrel":
        return set()
    if statement.level > 1:
        return set()
    parts = (statement.module or "").split(".")
    inner = parts[1:] if statement.level == 0 else parts if statement.module else []
    if inner:
        return {inner[0]}
    # ``from . import x``: a module where x is one, else a name of the package itself.
    return {alias.name if alias.name in modules else "__init__" for alias in statement.names}


def import_graph(package: Path = PACKAGE) -> dict[str, dict[str, set[str]]]:
    """For each module of ``package``, the modules it imports and where each import is made."""
    modules = {  # the package's modules, compiled ones and folders too
        path.name.split(".")[0]
        for path in package.iterdir()
        if path.suffix in {".py", ".pyi", ".so", ".pyd"} or path.is_dir()
    }
    graph: dict[str, dict[str, set[str]]] = {}
    for path in sorted(package.glob("*.py")):
        edges = graph.setdefault(path.stem, {})
        for statement, kind in _imports(ast.parse(path.read_text(encoding="utf-8")), NOW):
            for target in _targets(statement, modules) - {path.stem}:
                edges.setdefault(target, set()).add(kind)
    return graph


def tangles(graph: Mapping[str, Mapping[str, set[str]]]) -> list[set[str]]:
    """The sets of two or more modules of ``graph`` that each reach every other one: its
    strongly connected components (Tarjan, "Depth-first search and linear graph algorithms",
    SIAM J. Comput. 1, 1972)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    found: list[set[str]] = []

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        for target in sorted(graph.get(node, {})):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            members = []
            while True:
                member = stack.pop()
                members.append(member)
                if member == node:
                    break
            if len(members) > 1:
                found.append(set(members))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def cycles(graph: Mapping[str, Mapping[str, set[str]]]) -> list[list[str]]:
    """One circle of imports through each of ``graph``'s tangles."""
    return [_circle(graph, members) for members in tangles(graph)]


def _circle(graph: Mapping[str, Mapping[str, set[str]]], members: set[str]) -> list[str]:
    """A shortest circle from the first of ``members`` back to it, inside ``members``."""
    start = min(members)
    paths = {start: [start]}
    frontier = [start]
    while frontier:
        following = []
        for node in frontier:
            for target in sorted(graph[node]):
                if target == start:
                    return [*paths[node], start]
                if target in members and target not in paths:
                    paths[target] = [*paths[node], target]
                    following.append(target)
        frontier = following
    raise AssertionError("a strongly connected set always holds a circle")


def without(
    graph: Mapping[str, Mapping[str, set[str]]], kinds: set[str], edges: frozenset[tuple[str, str]]
) -> dict[str, dict[str, set[str]]]:
    """``graph`` less the imports of ``kinds`` alone and the listed ``edges``."""
    return {
        source: {
            target: made
            for target, made in targets.items()
            if (source, target) not in edges and not made <= kinds
        }
        for source, targets in graph.items()
    }


def test_no_module_imports_one_that_imports_it_back() -> None:
    graph = import_graph()
    assert "_compiled" in graph["__init__"]  # the graph is the package's
    assert cycles(without(graph, {TYPES, LATER}, frozenset())) == []
    # Counting those inside functions too: none, but for the model's conveniences.
    assert cycles(without(graph, set(), CONVENIENCES | SENT_AWAY)) == []


def test_the_conveniences_import_when_called() -> None:
    graph = import_graph()
    for source, target in CONVENIENCES:
        assert NOW not in graph[source].get(target, {LATER})


def test_no_module_but_the_command_line_imports_the_package_itself() -> None:
    # The version lives in a module of its own: the package imports its modules, never back.
    graph = without(import_graph(), set(), SENT_AWAY)
    importers = {source for source, targets in graph.items() if "__init__" in targets}
    assert importers <= {"_cli"}  # the command line runs over the public API


@pytest.mark.parametrize(
    ("files", "expected"),
    [
        ({"a": "from . import b", "b": "import kavrel.a"}, [["a", "b", "a"]]),
        ({"a": "from .b import x", "b": "def f():\n    from . import a"}, [["a", "b", "a"]]),
        (
            {"a": "from . import b", "b": "from kavrel import c", "c": "from .a import x"},
            [["a", "b", "c", "a"]],
        ),
        ({"a": "from . import b", "b": "x = 1"}, []),
        (
            {"__init__": "from .a import f", "a": "from . import __version__"},
            [["__init__", "a", "__init__"]],
        ),
    ],
)
def test_cycles_are_found(tmp_path: Path, files: dict[str, str], expected: list[list[str]]) -> None:
    for name, text in files.items():
        (tmp_path / f"{name}.py").write_text(text)
    assert cycles(import_graph(tmp_path)) == expected


def test_where_an_import_is_made(tmp_path: Path) -> None:
    (tmp_path / "a.py").write_text(
        "from typing import TYPE_CHECKING\nfrom . import b\n"
        "if TYPE_CHECKING:\n    from .c import C\nelse:\n    from . import d\n"
        "class A:\n    def f(self):\n        from .c import g\n"
    )
    for name in "bcd":
        (tmp_path / f"{name}.py").write_text("")
    assert import_graph(tmp_path)["a"] == {"b": {NOW}, "c": {TYPES, LATER}, "d": {NOW}}


def main(arguments: list[str]) -> None:
    """Print the import graph of kavrel's modules (of the installed package, or of the package
    folder given) and its circles."""
    graph = import_graph(Path(arguments[0]) if arguments else PACKAGE)
    for source, targets in graph.items():
        made = ", ".join(f"{t} ({'/'.join(sorted(k))})" for t, k in sorted(targets.items()))
        print(f"{source}: {made}")
    for title, kinds, edges in [
        ("at import time", {TYPES, LATER}, frozenset()),
        ("at import time and for the type checker", {LATER}, frozenset()),
        ("with imports in functions too", set(), frozenset()),
        ("with imports in functions too, less the model's conveniences", set(), CONVENIENCES),
        ("less the conveniences and the question sent to workers", set(), CONVENIENCES | SENT_AWAY),
    ]:
        reduced = without(graph, kinds, edges)
        found = tangles(reduced)
        print(f"tangles {title}: {len(found)}")
        for members, circle in zip(found, cycles(reduced), strict=True):
            print(f"  {len(members)} modules ({', '.join(sorted(members))}), such as")
            print("    " + " -> ".join(circle))


if __name__ == "__main__":
    main(sys.argv[1:])
