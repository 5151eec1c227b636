"""Compile benchmark: cold compiles, cache hits and the remembered model, from 10 to 25,000
reactions, SBML to library, and rate laws of 50,000 and 100,000 terms.

    python benchmarks/bench_compile.py [--repeats N] [--quick]

- cold compile: ``model.compile(root)`` on an empty cache root (generation, the C compiler on
  every part of the source side by side, publication), the compiler's identity already known
  to the process;
- cache hit: in a fresh process, ``model.simulator()`` on a filled root, minus the
  construction of the same ``StochasticModule`` from its arguments alone; the identity of the
  compiler (one ``cc --version`` per process) is part of the hit and is shown apart too;
- remembered: ``model.compile(root)`` again on the same unchanged model in the same process;
- SBML to library: ``kavrel.read_sbml`` of the receptor network's SBML, then its cold compile;
  the same for the rule-based receptor networks of ``bench_networks`` (the large one once);
- long rate laws: building the model of one reaction whose rate law is a sum of N terms, and
  its cold compile.

Networks (``chain`` and ``receptor``) are made here, of any number of reactions: a chain of
first- and second-order mass-action reactions, and a receptor-style network of binding and
unbinding with an observable (an assignment rule summing a seventh of the species) that one
reaction in fifty reads, so that the sizes of the targets (3,749 and 25,000 reactions) are met
exactly (``bench_networks.receptor_network`` has 3,304 and 11,956). Each figure is the
median of the repeats. The hit must compile nothing: the benchmark checks that the directory
it gets is the one the cold compile made. The compilers run on as many processors as this
process may use (``taskset`` limits them).
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import bench_networks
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


def receptor(reactions: int, seed: int = 1) -> kavrel.Model:
    """A receptor-style network: about ``reactions / 10`` species that bind in pairs into a
    third (``A + B -> C`` at ``kon * A * B``) and unbind (``C -> A + B`` at ``koff * C``, one
    unbinding in fifty slowed by the observable ``total``), ``reactions`` reactions in all."""
    rng = random.Random(seed)
    species = max(4, reactions // 10)
    model = kavrel.Model(parameters={"kon": 1e-3, "koff": 0.1})
    for i in range(species):
        model.add_species(f"S{i}", float(rng.randint(0, 500)))
    model.add_rule("total", " + ".join(f"S{i}" for i in range(0, species, 7)))
    bindings: set[tuple[int, int, int]] = set()
    while 2 * len(bindings) < reactions:
        a, b, c = (rng.randrange(species) for _ in range(3))
        if len({a, b, c}) == 3:
            bindings.add((a, b, c))
    for j, (a, b, c) in enumerate(sorted(bindings)):
        model.add_reaction(f"S{a} + S{b} -> S{c}", f"kon * S{a} * S{b}")
        law = f"koff * S{c} / (1 + total)" if j % 50 == 0 else f"koff * S{c}"
        model.add_reaction(f"S{c} -> S{a} + S{b}", law)
    return model


NETWORKS: dict[str, Callable[[int], kavrel.Model]] = {"chain": network, "receptor": receptor}

HIT = """
import json, sys, time
started = time.perf_counter()
import kavrel
from _kavrel_core import StochasticModule
from bench_compile import NETWORKS
imported = time.perf_counter()
model = NETWORKS[{kind!r}]({reactions})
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


def cold_compile(reactions: int, repeats: int, kind: str = "chain") -> tuple[float, str]:
    model = NETWORKS[kind](reactions)
    _cache.compiler()  # once per process, not part of a compile
    times = []
    directory = ""
    for _ in range(repeats):
        with tempfile.TemporaryDirectory() as root:
            started = time.perf_counter()
            directory = model.compile(root).directory
            times.append(time.perf_counter() - started)
    return statistics.median(times), Path(directory).name


def cache_hit(reactions: int, repeats: int, root: str, kind: str = "chain") -> dict[str, float]:
    expected = NETWORKS[kind](reactions).compile(root).directory
    here = str(Path(__file__).resolve().parent)
    runs = []
    for _ in range(repeats):
        output = subprocess.run(
            [sys.executable, "-c", HIT.format(kind=kind, reactions=reactions, root=root)],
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


def remembered(reactions: int, root: str, kind: str = "chain") -> float:
    """Seconds per ``compile`` of an unchanged model compiled before in this process."""
    model = NETWORKS[kind](reactions)
    first = model.compile(root)
    calls = 1000
    started = time.perf_counter()
    for _ in range(calls):
        if model.compile(root) is not first:
            raise SystemExit("an unchanged model was compiled again")
    return (time.perf_counter() - started) / calls


def sbml_to_library(
    reactions: int, repeats: int, source: kavrel.Model | None = None
) -> tuple[float, float]:
    """(reading, cold compile) seconds of the receptor network (or ``source``) from its SBML
    file."""
    _cache.compiler()
    reads, compiles = [], []
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "receptor.xml"
        path.write_text((source or receptor(reactions)).to_sbml())
        for repeat in range(repeats):
            started = time.perf_counter()
            model = kavrel.read_sbml(path)
            read = time.perf_counter()
            model.compile(Path(folder) / f"cache{repeat}")
            compiled = time.perf_counter()
            reads.append(read - started)
            compiles.append(compiled - read)
    return statistics.median(reads), statistics.median(compiles)


def long_rate_law(terms: int) -> tuple[float, float]:
    """(model building, cold compile) seconds of one reaction whose rate law sums ``terms``
    terms."""
    _cache.compiler()
    law = " + ".join(f"{(i % 97) * 0.013 + 0.5} * S" for i in range(terms))
    started = time.perf_counter()
    model = kavrel.Model(species={"S": 1}, reactions=[("S ->", law)])
    built = time.perf_counter()
    with tempfile.TemporaryDirectory() as root:
        model.compile(root)
    return built - started, time.perf_counter() - built


def run_once(reactions: int, root: str) -> float:
    """Seconds of ``kavrel.simulate`` of one short trajectory of the receptor network."""
    model = receptor(reactions)
    compiled = model.compile(root)
    started = time.perf_counter()
    kavrel.simulate(compiled, [0.0, 1e-3], seed=1)
    return time.perf_counter() - started


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="small sizes only, one repeat")
    options = parser.parse_args()
    repeats = 1 if options.quick else options.repeats
    sizes = [("chain", 10), ("chain", 1000)]
    if not options.quick:
        sizes += [("receptor", 3749), ("receptor", 25000)]
    processors = len(os.sched_getaffinity(0))
    print(f"{processors} processors for the compiler")
    print(f"{'network':>8} | {'reactions':>9} | {'cold compile':>12} | {'hit - construct':>15} | "
          f"{'construct':>9} | {'cc identity':>11} | {'remembered':>10}")  # fmt: skip
    with tempfile.TemporaryDirectory() as root:
        for kind, reactions in sizes:
            cold, _ = cold_compile(reactions, repeats, kind)
            hit = cache_hit(reactions, repeats, root, kind)
            overhead = hit["hit"] - hit["construct"]
            again = remembered(reactions, root, kind)
            print(
                f"{kind:>8} | {reactions:9d} | {cold * 1e3:9.1f} ms | {overhead * 1e3:12.2f} ms | "
                f"{hit['construct'] * 1e3:6.2f} ms | {hit['identity'] * 1e3:8.2f} ms | "
                f"{again * 1e6:7.1f} us"
            )
        if not options.quick:
            print(f"one short trajectory of 25,000 reactions: {run_once(25000, root):.2f} s")
    reactions = 100 if options.quick else 3749
    read, compiled = sbml_to_library(reactions, repeats)
    print(
        f"SBML to library, receptor network of {reactions} reactions: reading {read:.2f} s + "
        f"generating and compiling {compiled:.2f} s = {read + compiled:.2f} s"
    )
    # The rule-based networks of the exact-step benchmark, as a network generator writes them.
    rule_based = [("receptor network", bench_networks.receptor_network(), repeats)]
    if not options.quick:
        rule_based.append(("large receptor network", bench_networks.receptor_network(True), 1))
    for label, source, runs in rule_based:
        read, compiled = sbml_to_library(len(source.reactions), runs, source)
        print(
            f"SBML to library, {label} ({len(source.species)} species / "
            f"{len(source.reactions)} reactions): reading {read:.2f} s + generating and "
            f"compiling {compiled:.2f} s = {read + compiled:.2f} s"
        )
    for terms in (1000,) if options.quick else (50_000, 100_000):
        built, compiled = long_rate_law(terms)
        print(
            f"rate law of {terms} terms: building the model {built:.2f} s, "
            f"compiling {compiled:.2f} s"
        )


if __name__ == "__main__":
    main()
