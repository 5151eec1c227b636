"""The compile cache: where a model's library goes, and how to clear it."""

import tempfile
from pathlib import Path

import kavrel
from kavrel.models import dimerisation

with tempfile.TemporaryDirectory() as folder:
    root = Path(folder) / "models"
    model = dimerisation()
    compiled = model.compile(cache_dir=root)  # compiles once into root/<key>/
    print(sorted(path.name for path in Path(compiled.directory).iterdir()))
    # ['entry.json', 'libmodel.dll', 'model.c']

    # Values are not part of the library: another amount or rate reuses the entry.
    model.set_parameter("k_f", 0.25)
    assert model.compile(cache_dir=root).directory == compiled.directory

    kavrel.clear_cache(cache_dir=root)  # removes the entries and nothing else
    print(sorted(root.iterdir()))  # []
