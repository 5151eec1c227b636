"""Picks kavrel's own leaks out of LeakSanitizer's report: python tests/leak_report.py LOG.

The interpreter is not instrumented and leaves objects behind at exit, which the sanitizer
reports too. A leak counts only if a frame of its allocation stack lies in kavrel's modules;
the stacks of the interpreter's own leftovers end inside the interpreter. Exits 1 and prints
kavrel's leaks if there are any.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

LEAK_HEADER = re.compile(r"^(Direct|Indirect) leak of ")
FRAME = re.compile(r"^\s+#\d+ ")
OWN_FRAME = re.compile(r"_kavrel_core|_kavrel_testing|kavrel::")


def leaks(report: str) -> list[str]:
    """Every leak of the report: its header line and its allocation stack."""
    found: list[list[str]] = []
    for line in report.splitlines():
        if LEAK_HEADER.match(line):
            found.append([line])
        elif found and FRAME.match(line):
            found[-1].append(line)
    return ["\n".join(leak) for leak in found]


def own_leaks(report: str) -> list[str]:
    return [leak for leak in leaks(report) if OWN_FRAME.search(leak)]


def main() -> int:
    report = Path(sys.argv[1]).read_text(errors="replace")
    everything, own = leaks(report), own_leaks(report)
    print(f"LeakSanitizer: {len(everything)} leaks reported, {len(own)} of them kavrel's")
    for leak in own:
        print(leak)
    return 1 if own else 0


if __name__ == "__main__":
    raise SystemExit(main())
