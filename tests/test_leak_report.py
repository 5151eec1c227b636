"""The sanitized run fails on kavrel's leaks and on nothing else."""

from __future__ import annotations

from leak_report import leaks, own_leaks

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
