"""Compile benchmark: a cold compile of 10- and 1,000-reaction models, and a cache hit.

    python benchmarks/bench_compile.py [--repeats N]

- cold compile: ``model.compile(root)`` on an empty cache root (generation, the C compiler,
  publication), the compiler's identity already known to the process;
- cache hit: in a fresh process, ``model.simulator()`` on a filled root, minus the
  construction of the same ``StochasticModule`` from its arguments alone; the identity of the
  compiler (one ``cc --version`` per process) is part of the hit and is shown apart too.

Each figure is the median of the repeats. The hit must compile nothing: the benchmark checks
that the directory it gets is the one the cold compile made.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import kavrel
from kavrel import _cache


def network(reactions: int) -> kavrel.Model:
    """A chain of species with first- and second-order mass-action reactions."""
    species = max(2, reactions // 2)
    model = kavrel.Model()
    for i in range(species):
        model.add_species(f"S{i}", 10.0)
    for j in range(reactions):
        model.add_parameter(f"k{j}", 0.1 + j * 1e-3)
        a, b = j % species, (j * 7 + 1) % species
        if j % 2:
            model.add_reaction(f"S{a} + S{b} -> S{(a + 1) % species}", f"k{j} * S{a} * S{b}")
        else:
            model.add_reaction(f"S{a} -> S{b}", f"k{j} * S{a}")
    return model


HIT = """
import json, sys, time
started = time.perf_counter()
import kavrel
from _kavrel_core import StochasticModule
from bench_compile import network
imported = time.perf_counter()
model = network({reactions})
built = time.perf_counter()
simulator = model.simulator({root!r})
hit = time.perf_counter()
arguments = model.compile({root!r}).constructor_arguments()
again = time.perf_counter()
StochasticModule(**arguments)
constructed = time.perf_counter()
from kavrel import _cache
identity = time.perf_counter()
_cache._compilers.clear()
_cache.compiler()
identified = time.perf_counter()
print(json.dumps({{
    "import": imported - started, "hit": hit - built, "construct": constructed - again,
    "identity": identified - identity, "directory": arguments["cache_dir"],
}}))
"""


def cold_compile(reactions: int, repeats: int) -> tuple[float, str]:
    model = network(reactions)
    _cache.compiler()  # once per process, not part of a compile
    times = []
    directory = ""
    for _ in range(repeats):
        with tempfile.TemporaryDirectory() as root:
            started = time.perf_counter()
            directory = model.compile(root).directory
            times.append(time.perf_counter() - started)
    return statistics.median(times), Path(directory).name


def cache_hit(reactions: int, repeats: int, root: str) -> dict[str, float]:
    expected = network(reactions).compile(root).directory
    here = str(Path(__file__).resolve().parent)
    runs = []
    for _ in range(repeats):
        output = subprocess.run(
            [sys.executable, "-c", HIT.format(reactions=reactions, root=root)],
            capture_output=True,
            text=True,
            check=True,
            cwd=here,
        ).stdout
        result = json.loads(output)
        if result.pop("directory") != expected:
            raise SystemExit("the cache hit did not find the entry of the cold compile")
        runs.append(result)
    return {key: statistics.median(run[key] for run in runs) for key in runs[0]}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    options = parser.parse_args()
    print(f"{'reactions':>9} | {'cold compile':>12} | {'hit - construct':>15} | "
          f"{'construct':>9} | {'cc identity':>11} | {'import':>7}")  # fmt: skip
    with tempfile.TemporaryDirectory() as root:
        for reactions in (10, 1000):
            cold, _ = cold_compile(reactions, options.repeats)
            hit = cache_hit(reactions, options.repeats, root)
            overhead = hit["hit"] - hit["construct"]
            print(
                f"{reactions:9d} | {cold * 1e3:9.1f} ms | {overhead * 1e3:12.2f} ms | "
                f"{hit['construct'] * 1e3:6.2f} ms | {hit['identity'] * 1e3:8.2f} ms | "
                f"{hit['import'] * 1e3:4.0f} ms"
            )


if __name__ == "__main__":
    main()
