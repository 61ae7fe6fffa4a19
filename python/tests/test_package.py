"""The package as installed: `cmake --install` into a fresh prefix, and its type stubs."""

import ast
import os
import subprocess
import sys

import quindra

from conftest import built


def test_install_into_a_prefix_gives_an_importable_package(tmp_path):
    subprocess.run(["cmake", "--install", built("QUINDRA_BUILD_DIR"), "--component", "python",
                    "--prefix", str(tmp_path)], check=True, capture_output=True)
    site = tmp_path / built("QUINDRA_PYTHON_INSTALL_DIR")
    installed = sorted(p.name.split(".")[0] + ("." + p.name.split(".")[-1])
                       for p in (site / "quindra").iterdir())
    assert installed == ["__init__.py", "__init__.pyi", "_quindra.pyi", "_quindra.so",
                         "dask.py", "py.typed"]
    # Only the component's files: nothing else of the project goes into its package.
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file()) == \
        sorted(str((site / "quindra" / n).relative_to(tmp_path))
               for n in os.listdir(site / "quindra"))
    probe = ("import numpy, quindra, quindra.dask; "
             "print(quindra.__file__); "
             "print(quindra.fisheye(numpy.full((3, 3, 3), 9, numpy.uint8)).sum())")
    done = subprocess.run([sys.executable, "-c", probe], check=True, capture_output=True,
                          text=True, env=dict(os.environ, PYTHONPATH=str(site)), cwd=tmp_path)
    where, total = done.stdout.split()
    assert where.startswith(str(site)) and total == "243"


def test_the_module_exports_its_init_function_only():
    module = quindra._quindra.__file__
    symbols = subprocess.run(["nm", "-D", "--defined-only", module], check=True,
                             capture_output=True, text=True).stdout.split()
    assert [s for s in symbols if len(s) > 1 and not all(c in "0123456789abcdef" for c in s)] == [
        "PyInit__quindra"]


def test_the_stubs_declare_what_the_package_has():
    here = os.path.dirname(quindra.__file__)
    for stub, module in [("__init__.pyi", quindra), ("_quindra.pyi", quindra._quindra)]:
        with open(os.path.join(here, stub), encoding="utf-8") as f:
            tree = ast.parse(f.read())
        declared = set()
        for node in tree.body:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                declared.add(node.name)
            elif isinstance(node, ast.AnnAssign) and not node.target.id.startswith("_") or (
                    isinstance(node, ast.AnnAssign) and node.target.id == "__version__"):
                declared.add(node.target.id)
        public = set(getattr(module, "__all__", None) or
                     [n for n in dir(module) if not n.startswith("_")] + ["__version__"])
        assert declared == public, stub
