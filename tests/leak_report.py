"""Picks kavrel's own leaks out of LeakSanitizer's reports.

    python tests/leak_report.py LOG            reads a finished run's output from LOG
    COMMAND 2>&1 | python tests/leak_report.py --tee LOG
                                               passes a run's output on as it comes, less
                                               the leak reports, and keeps all of it in LOG

The interpreter is not instrumented and leaves objects behind at exit, which the sanitizer
reports too: hundreds of lines that are not kavrel's. A leak counts only if a frame of its
allocation stack lies in kavrel's modules; the stacks of the interpreter's own leftovers end
inside the interpreter. Either way the report ends with one line that counts the leaks, and
kavrel's leaks in full; the exit status is 1 if there are any.
"""

from __future__ import annotations

import re
import sys
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import TextIO

LEAK_HEADER = re.compile(r"^(Direct|Indirect) leak of ")
FRAME = re.compile(r"^\s+#\d+ ")
OWN_FRAME = re.compile(r"_kavrel_core|_kavrel_testing|kavrel::")
# A report of the leak check at a process's exit starts and ends so.
REPORT_START = re.compile(r"^==\d+==ERROR: LeakSanitizer: detected memory leaks")
REPORT_END = re.compile(r"^SUMMARY: AddressSanitizer: \d+ byte\(s\) leaked in ")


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


def without_leak_reports(lines: Iterable[str]) -> Iterator[str]:
    """The lines that are not part of a leak report."""
    inside = False
    for line in lines:
        if not inside and REPORT_START.match(line):
            inside = True
        elif inside:
            if REPORT_END.match(line):
                inside = False
        else:
            yield line


def summary(report: str, log: str) -> tuple[str, int]:
    """The closing text and the exit status."""
    everything, own = leaks(report), own_leaks(report)
    if not own:
        text = (
            f"LeakSanitizer: {len(everything)} leaks reported at exit, none of them kavrel's "
            f"(the interpreter's and other libraries'; the reports are in {log})"
        )
        return text, 0
    lines = [f"LeakSanitizer: {len(everything)} leaks reported, {len(own)} of them kavrel's:"]
    return "\n".join([*lines, *own]), 1


def tee(source: TextIO, log: Path, out: TextIO) -> str:
    """Copies ``source`` to ``log`` whole and to ``out`` without the leak reports, line by
    line as it comes; returns all of it."""
    log.parent.mkdir(parents=True, exist_ok=True)
    kept: list[str] = []
    with log.open("w", encoding="utf-8", errors="replace") as stream:

        def lines() -> Iterator[str]:
            for line in source:
                stream.write(line)
                stream.flush()
                kept.append(line)
                yield line

        for line in without_leak_reports(lines()):
            out.write(line)
            out.flush()
    return "".join(kept)


def main(arguments: list[str]) -> int:
    if arguments[:1] == ["--tee"] and len(arguments) == 2:
        log = Path(arguments[1])
        report = tee(sys.stdin, log, sys.stdout)
    elif len(arguments) == 1:
        log = Path(arguments[0])
        report = log.read_text(errors="replace")
    else:
        print("usage: leak_report.py LOG | leak_report.py --tee LOG", file=sys.stderr)
        return 2
    text, status = summary(report, str(log))
    print(text)
    return status


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
