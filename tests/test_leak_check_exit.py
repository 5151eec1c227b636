"""The leak check at exit survives dynamic TLS blocks wherever the allocator puts them.

The thread_local data of a library loaded with dlopen lives in a block that glibc allocates
with malloc on the thread's first access. Older sanitizer runtimes take a block that starts
16 bytes into a page for one with a header of old glibc, and record a range made of the
allocator's own words; the tracer of the leak check then dies on it at exit. Where the block
lands depends on what was allocated before it, so a test suite hit it now and then. Here a
small program shifts the heap one chunk at a time until the block lands on that offset, and
every run must end with the leak check done.
"""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

from support import sanitizer_options_of_this_interpreter, under_address_sanitizer

pytestmark = pytest.mark.skipif(
    not under_address_sanitizer(), reason="the leak check runs in the sanitized build only"
)

LIBRARY = """
__thread char block[40];
char *touch(void) { block[0] = 1; return block; }
"""

# Makes `argv[1]` allocations of the block's size class, then loads the library, touches its
# block and prints the block's offset in its page.
PROGRAM = """
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
void *volatile kept[256];
int main(int argc, char **argv) {
    int count = argc > 1 ? atoi(argv[1]) : 0;
    for (int i = 0; i < count && i < 256; ++i) kept[i] = malloc(40);
    void *library = dlopen(argv[2], RTLD_NOW);
    if (library == NULL) return 2;
    char *(*touch)(void) = (char *(*)(void))dlsym(library, "touch");
    fprintf(stderr, "offset %lu\\n", (unsigned long)((uintptr_t)touch() % 4096));
    return 0;
}
"""

# One chunk of the 64-byte size class in 64 starts a page: a sweep over twice that many
# shifts is sure to cross one, whatever the loader allocates itself.
SHIFTS = range(128)


@pytest.fixture(scope="module")
def program(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, Path]:
    directory = tmp_path_factory.mktemp("dynamic-tls")
    compiler = os.environ.get("CC", "cc")
    (directory / "library.c").write_text(LIBRARY)
    (directory / "program.c").write_text(PROGRAM)
    library, executable = directory / "libblock.so", directory / "program"
    # The children of the tests run without the interpreter's leak check; the compiler
    # must too, or it fails on its own leaks at exit.
    quiet = os.environ | {"ASAN_OPTIONS": "detect_leaks=0"}
    for command in (
        [compiler, "-shared", "-fPIC", "-o", str(library), str(directory / "library.c")],
        [compiler, "-o", str(executable), str(directory / "program.c"), "-ldl"],
    ):
        subprocess.run(command, check=True, capture_output=True, env=quiet)
    return executable, library


def test_the_tracer_survives_a_block_at_any_offset(program: tuple[Path, Path]) -> None:
    executable, library = program
    # The interpreter's own options, leak check included, and its preloaded runtimes.
    environment = os.environ | sanitizer_options_of_this_interpreter()
    offsets = set()
    for shift in SHIFTS:
        child = subprocess.run(
            [str(executable), str(shift), str(library)],
            capture_output=True,
            text=True,
            env=environment,
            check=False,
            timeout=60,
        )
        assert "LeakSanitizer has encountered a fatal error" not in child.stderr, child.stderr
        assert child.returncode == 0, (shift, child.stderr)
        offsets.update(
            int(line.split()[1]) for line in child.stderr.splitlines() if line.startswith("offset")
        )
    # The sweep reached the offset that misled the runtime, so the check above means something.
    assert 16 in offsets
