"""Memory of a run on a large network: how much a run's threads add to the loaded model.

    python benchmarks/model_memory.py [--threads 16] [--small] [--timed]

The model is the receptor network of ``bench_networks.py`` (11,956 reactions; 3,304 with
``--small``). Its exact steps use the bracketed rejection; with ``--timed`` one more reaction,
an inflow of ligand whose rate law reads ``time``, leaves that selection out, and the exact
steps use composition-rejection over the reaction dependency graph.

Each figure comes from a fresh child process that compiles the model (from the cache after
the first), loads it, and then runs ``kavrel.simulate`` with a given number of
threads, one block of trajectories per thread, over a short span. The child resets its peak
resident set (``/proc/self/clear_refs``) once the model is loaded, so the figure it reports
is what the run itself adds: the engines of its threads and their scratch. Data of the model
that every thread shares is counted once (the dependency graphs too: the model builds them
once, when the first engine needs one); what each engine copies, once per thread.

Every run is checked: the amounts are whole and non-negative.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
from pathlib import Path

_CHILD = r"""
import json, sys
from pathlib import Path
import numpy as np
sys.path.insert(0, sys.argv[1])
import kavrel
from bench_networks import receptor_network

large = sys.argv[2] == "large"
threads = int(sys.argv[3])
model = receptor_network(large=large)
if sys.argv[4] == "timed":
    model.add_reaction("-> L", "0.001 * (2 + sin(time))", id="forcing")
compiled = model.compile()
times = np.array([0.0, 1e-3])
block = kavrel._runner.BLOCK_SIZE
# A first run loads the library and builds what the process keeps between runs.
kavrel.simulate(compiled, times, trajectories=1, seed=1, threads=1, method="ssa")


def rss_kib(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(field + " not in /proc/self/status")


loaded = rss_kib("VmRSS")
Path("/proc/self/clear_refs").write_text("5")  # the peak starts again from now
# One block of trajectories per thread, so that every thread runs an engine.
result = kavrel.simulate(
    compiled, times, trajectories=threads * block, seed=1, threads=threads, method="ssa",
    keep_trajectories=True,
)
amounts = np.asarray(result.trajectories)
assert np.all(amounts >= 0) and np.all(amounts == np.round(amounts)), "bad amounts"
print(json.dumps({"loaded_kib": loaded, "peak_kib": rss_kib("VmHWM")}))
"""


def measure(large: bool, threads: int, timed: bool) -> dict[str, int]:
    """The child's resident set once the model is loaded, and its peak during the run (KiB)."""
    here = str(Path(__file__).resolve().parent)
    size = "large" if large else "small"
    output = subprocess.run(
        [sys.executable, "-c", _CHILD, here, size, str(threads), "timed" if timed else "plain"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    figures: dict[str, int] = json.loads(output.strip().splitlines()[-1])
    return figures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=16)
    parser.add_argument("--small", action="store_true", help="the 3,304-reaction network")
    parser.add_argument(
        "--timed", action="store_true", help="with a rate law that reads time (no bracketed steps)"
    )
    arguments = parser.parse_args()
    large = not arguments.small
    one = measure(large, 1, arguments.timed)
    many = measure(large, arguments.threads, arguments.timed)
    growth = {
        name: figures["peak_kib"] - figures["loaded_kib"]
        for name, figures in (("1", one), (str(arguments.threads), many))
    }
    per_thread = (growth[str(arguments.threads)] - growth["1"]) / max(arguments.threads - 1, 1)
    timed = " and a rate law that reads time" if arguments.timed else ""
    print(f"network: {'11,956' if large else '3,304'} reactions{timed}")
    print(f"resident once loaded: {many['loaded_kib'] / 1024:.1f} MiB")
    for count, added in growth.items():
        print(f"peak added by a run on {count:>2} thread(s): {added / 1024:8.1f} MiB")
    print(f"added per further thread: {per_thread / 1024:.2f} MiB")


if __name__ == "__main__":
    main()
