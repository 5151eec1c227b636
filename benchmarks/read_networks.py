"""Reading big networks: read + build the model + compile from a cold cache (the C compile
included), and the peak memory of it all, one network per fresh process.

The networks: ``fceri_gamma2.net`` (3,744 species, 58,276 reactions) from the shared folder
``../shared/networks`` beside the repository (or ``$KAVREL_NETWORKS``), used in place and
left out with a note when it is not there; and a receptor-dimer network that BioNetGen
generates from the rules below (2,702 species, 32,310 reactions), when the ``bionetgen``
package is installed (its generation time is BioNetGen's, reported apart). As SBML: the
receptor network of ``bench_networks.receptor_network`` (1,131 species, 11,956 reactions, each
with a local rate constant) written by kavrel, and ``egfr_net.xml`` and ``multisite2.xml`` of
the shared folder, used in place.

    python benchmarks/read_networks.py

Targets: fceri_gamma2 within 15 s, a network of 24,000 reactions or more (and the SBML ones)
within 5 s, each below 500 MB at its peak (this process and the compiler it starts, whichever
is larger).
"""

from __future__ import annotations

import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def _shared_networks() -> Path:
    """``$KAVREL_NETWORKS``, else the nearest ``shared/networks`` above this file."""
    if "KAVREL_NETWORKS" in os.environ:
        return Path(os.environ["KAVREL_NETWORKS"])
    for folder in Path(__file__).resolve().parents:
        if (folder / "shared" / "networks").is_dir():
            return folder / "shared" / "networks"
    return Path("../shared/networks")


SHARED = _shared_networks()

# A receptor R that dimerises; inside a dimer its sites y1..y4 are phosphorylated, and the
# adaptors A and B bind the phosphorylated sites (A: y1, y3; B: y1, y2).
RECEPTOR_DIMERS = """\
begin model
begin parameters
  R0 300
  A0 200
  B0 150
  kd 1e-3
  ku 0.1
  kp 0.5
  kdp 0.2
  kon 1e-3
  koff 0.3
end parameters
begin molecule types
  R(d,y1~u~p,y2~u~p,y3~u~p,y4~u~p)
  A(s)
  B(s)
end molecule types
begin seed species
  R(d,y1~u,y2~u,y3~u,y4~u) R0
  A(s) A0
  B(s) B0
end seed species
begin observables
  Molecules Dimers R(d!+)
  Molecules Phospho R(y1~p!?)
  Molecules BoundA A(s!+)
end observables
begin reaction rules
  R(d) + R(d) <-> R(d!1).R(d!1) kd, ku
  R(d!+,y1~u) -> R(d!+,y1~p) kp
  R(d!+,y2~u) -> R(d!+,y2~p) kp
  R(d!+,y3~u) -> R(d!+,y3~p) kp
  R(d!+,y4~u) -> R(d!+,y4~p) kp
  R(y1~p) -> R(y1~u) kdp
  R(y2~p) -> R(y2~u) kdp
  R(y3~p) -> R(y3~u) kdp
  R(y4~p) -> R(y4~u) kdp
  R(y1~p) + A(s) <-> R(y1~p!1).A(s!1) kon, koff
  R(y3~p) + A(s) <-> R(y3~p!1).A(s!1) kon, koff
  R(y1~p) + B(s) <-> R(y1~p!1).B(s!1) kon, koff
  R(y2~p) + B(s) <-> R(y2~p!1).B(s!1) kon, koff
end reaction rules
end model
"""

EXPECTED = {
    "fceri_gamma2": (3744, 58276),
    "receptor_dimers": (2702, 32310),
    "receptor_sbml": (1131, 11956),
    "egfr_net": (356, 3749),
    "multisite2": (66, 288),
}


def measure(kind: str, source: str) -> dict[str, float | int]:
    """Reads ``source`` (a .net path, or .bngl text) in this process, then compiles it into
    a fresh cache; the times and peak memory."""
    import kavrel

    start = time.perf_counter()
    reader = getattr(kavrel, {"net": "read_net", "bngl": "read_bngl", "sbml": "read_sbml"}[kind])
    model = reader(source)
    read = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="kavrel-bench-cache-") as cache:
        model.compile(cache_dir=cache)
    done = time.perf_counter()
    own = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    children = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    return {
        "species": len(model.species),
        "reactions": len(model.reactions),
        "read": read - start,
        "compile": done - read,
        "total": done - start,
        "peak_mb": max(own, children),
    }


def in_child(kind: str, source: str) -> dict[str, float | int]:
    """``measure`` in a fresh interpreter, so that each peak is one network's alone."""
    finished = subprocess.run(
        [sys.executable, __file__, "--measure", kind, source],
        capture_output=True,
        text=True,
        check=True,
    )
    result: dict[str, float | int] = json.loads(finished.stdout.splitlines()[-1])
    return result


def networks() -> list[tuple[str, str, str, float]]:
    """(name, kind, source, target seconds) of each network that can be had here."""
    found = sbml_networks()
    fceri = SHARED / "fceri_gamma2.net"
    if fceri.is_file():
        print(f"fceri_gamma2: {fceri} (the shared copy, read in place)")
        found.append(("fceri_gamma2", "net", str(fceri), 15.0))
    else:
        print(f"fceri_gamma2: left out, {fceri} is not here")
    try:
        import bionetgen
    except ImportError:
        print("receptor_dimers: left out, the bionetgen package is not installed")
        return found
    folder = Path(tempfile.mkdtemp(prefix="kavrel-bench-networks-"))
    model = folder / "receptor_dimers.bngl"
    model.write_text(RECEPTOR_DIMERS + "generate_network({overwrite=>1})\n")
    generator = Path(bionetgen.defaults.bng_path) / "BNG2.pl"
    start = time.perf_counter()
    subprocess.run(
        ["perl", str(generator), "--outdir", str(folder), str(model)],
        capture_output=True,
        check=True,
    )
    print(f"receptor_dimers: generated by BioNetGen in {time.perf_counter() - start:.1f} s")
    found.append(("receptor_dimers", "net", str(folder / "receptor_dimers.net"), 5.0))
    return found


def sbml_networks() -> list[tuple[str, str, str, float]]:
    """The SBML networks: the receptor network written by kavrel into a temporary file, and
    the shared ones that are here."""
    from bench_networks import receptor_network

    folder = Path(tempfile.mkdtemp(prefix="kavrel-bench-sbml-"))
    receptor = folder / "receptor_network.xml"
    receptor.write_text(receptor_network(large=True).to_sbml())
    print(f"receptor_sbml: {receptor} (written by kavrel)")
    found = [("receptor_sbml", "sbml", str(receptor), 5.0)]
    for name in ("egfr_net", "multisite2"):
        path = SHARED / f"{name}.xml"
        if path.is_file():
            print(f"{name}: {path} (the shared copy, read in place)")
            found.append((name, "sbml", str(path), 5.0))
        else:
            print(f"{name}: left out, {path} is not here")
    return found


def main() -> None:
    rows = []
    for name, kind, source, target in networks():
        result = in_child(kind, source)
        assert (result["species"], result["reactions"]) == EXPECTED[name], result
        rows.append((name, result, target))
    print()
    print("| network (species / reactions) | read s | compile s | total s | target s | peak MB |")
    print("|---|---|---|---|---|---|")
    for name, r, target in rows:
        print(
            f"| {name} {r['species']:,} / {r['reactions']:,} | {r['read']:.2f} | "
            f"{r['compile']:.2f} | {r['total']:.2f} | {target:.0f} | {r['peak_mb']:.0f} |"
        )


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--measure":
        print(json.dumps(measure(sys.argv[2], sys.argv[3])))
    else:
        main()
