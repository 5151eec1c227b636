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

import codecs
import re
import sys
from pathlib import Path
from typing import BinaryIO, TextIO

LEAK_HEADER = re.compile(r"^(Direct|Indirect) leak of ")
FRAME = re.compile(r"^\s+#\d+ ")
OWN_FRAME = re.compile(r"_kavrel_core|_kavrel_testing|kavrel::")
# A report of the leak check at a process's exit starts and ends so.
REPORT_START = re.compile(r"^==\d+==ERROR: LeakSanitizer: detected memory leaks")
RULE = re.compile(r"^=+\n$")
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


def _leaks(count: int) -> str:
    return "1 leak" if count == 1 else f"{count} leaks"


def summary(report: str, log: str) -> tuple[str, int]:
    """The closing text and the exit status."""
    everything, own = leaks(report), own_leaks(report)
    if not own:
        text = (
            f"LeakSanitizer: {_leaks(len(everything))} reported at exit, none of them kavrel's "
            f"(the interpreter's and other libraries'; the reports are in {log})"
        )
        return text, 0
    lines = [f"LeakSanitizer: {_leaks(len(everything))} reported, {len(own)} of them kavrel's:"]
    return "\n".join([*lines, *own]), 1


def tee(source: BinaryIO, log: Path, out: TextIO) -> str:
    """Copies ``source`` to ``log`` whole and to ``out`` without the leak reports, as it comes
    (a line in progress, such as pytest's dots, is shown before its end unless it may start a
    report); returns all of it."""
    log.parent.mkdir(parents=True, exist_ok=True)
    decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
    kept: list[str] = []
    inside = False  # within a leak report
    line = ""  # the line in progress
    shown = 0  # how much of it is on ``out``
    rule = ""  # a line of "=" held back: the sanitizer puts one above each report
    with log.open("w", encoding="utf-8") as stream:
        while chunk := source.read1(65536):
            text = decoder.decode(chunk)
            stream.write(text)
            stream.flush()
            kept.append(text)
            line += text
            while "\n" in line:
                whole, line = line.split("\n", 1)
                whole += "\n"
                if inside:
                    inside = not REPORT_END.match(whole)
                elif shown == 0 and REPORT_START.match(whole):
                    inside = True
                    rule = ""  # the report's own rule above it
                elif shown == 0 and RULE.match(whole):
                    out.write(rule)
                    rule = whole  # shown once the next line is not a report
                else:
                    out.write(rule + whole[shown:])
                    rule = ""
                shown = 0
            # A report starts with "==": a line in progress that cannot be one is shown now.
            if line and not inside and not line.startswith("="):
                out.write(line[shown:])
                shown = len(line)
            out.flush()
        tail = decoder.decode(b"", final=True)
        stream.write(tail)
        kept.append(tail)
        if not inside:
            out.write(rule + (line + tail)[shown:])
    return "".join(kept)


def main(arguments: list[str]) -> int:
    if arguments[:1] == ["--tee"] and len(arguments) == 2:
        log = Path(arguments[1])
        report = tee(sys.stdin.buffer, log, sys.stdout)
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
