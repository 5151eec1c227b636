"""The sanitized run fails on kavrel's leaks and on nothing else."""

from __future__ import annotations

import io
from pathlib import Path

from leak_report import leaks, own_leaks, summary, tee

REPORT = """
==1==ERROR: LeakSanitizer: detected memory leaks

Direct leak of 816 byte(s) in 12 object(s) allocated from:
    #0 0x7f72c7cb89cf in __interceptor_malloc asan_malloc_linux.cpp:69
    #1 0x7f72c6dfe8a6 in resize_compact Objects/unicodeobject.c:1020

Direct leak of 64 byte(s) in 1 object(s) allocated from:
    #0 0x7fd1bd6b89cf in __interceptor_malloc asan_malloc_linux.cpp:69
    #1 0x7fd1bb71111d  (<unknown module>)
    #2 0x7fd1ba08544a in kavrel::StochasticModule::run(double, double, double) run.cpp:40

Indirect leak of 24 byte(s) in 1 object(s) allocated from:
    #0 0x7f82edab83b7 in __interceptor_calloc asan_malloc_linux.cpp:77
    #1 0x7f82e9f77db1  (/venv/site-packages/_kavrel_core.cpython-312-x86_64-linux-gnu.so+0x3f)

SUMMARY: AddressSanitizer: 904 byte(s) leaked in 14 allocation(s).
"""


def test_only_leaks_from_kavrel_count() -> None:
    assert len(leaks(REPORT)) == 3
    own = own_leaks(REPORT)
    assert [leak.splitlines()[0] for leak in own] == [
        "Direct leak of 64 byte(s) in 1 object(s) allocated from:",
        "Indirect leak of 24 byte(s) in 1 object(s) allocated from:",
    ]
    assert all(len(leak.splitlines()) > 2 for leak in own)  # stacks kept for the report


def test_the_run_shows_one_line_for_leaks_that_are_not_kavrels(tmp_path: Path) -> None:
    foreign = "\n".join(
        line for line in REPORT.splitlines() if "kavrel" not in line and "Indirect" not in line
    )
    output = f"tests/test_run.py ....\n{foreign}\n1 passed in 0.1s\n"
    log = tmp_path / "logs" / "run.log"
    shown = io.StringIO()
    report = tee(io.StringIO(output), log, shown)
    assert log.read_text() == report == output  # the detail is kept whole
    assert shown.getvalue() == "tests/test_run.py ....\n\n1 passed in 0.1s\n"
    text, status = summary(report, str(log))
    assert status == 0
    assert text.splitlines() == [
        f"LeakSanitizer: 2 leaks reported at exit, none of them kavrel's (the interpreter's "
        f"and other libraries'; the reports are in {log})"
    ]


def test_kavrels_leaks_fail_the_run_with_their_stacks() -> None:
    text, status = summary(REPORT, "run.log")
    assert status == 1
    assert text.splitlines()[0] == "LeakSanitizer: 3 leaks reported, 2 of them kavrel's:"
    assert "kavrel::StochasticModule::run" in text
