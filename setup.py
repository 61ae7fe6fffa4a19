"""The extension module quindra._quindra, made by the project's own CMake build.

The module links the library's internal static targets (the core and, where built, the
image codecs), which only CMake knows how to find and build; so build_ext configures the
whole project for the interpreter running this, builds the one target and copies the
module into the package. The version is CMakeLists.txt's project VERSION.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"^project\(\s*QuindraBMPFishEye\s+VERSION\s+([0-9.]+)", text, re.M)
    if not found:
        sys.exit("setup.py: no project(QuindraBMPFishEye VERSION ...) in CMakeLists.txt")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir),
                     "-DCMAKE_BUILD_TYPE=Release", "-DQUINDRA_BUILD_TESTS=OFF",
                     "-DQUINDRA_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}"]
        try:  # pybind11 from pip (an isolated build) rather than Debian's pybind11-dev
            import pybind11
            configure.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass
        jobs = self.parallel or os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or \
            min(os.cpu_count() or 1, 8)
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "quindra_python",
                        "--parallel", str(jobs)], check=True)
        built = sorted((build_dir / "python" / "quindra").glob("_quindra.*.so"))
        if len(built) != 1:
            sys.exit(f"setup.py: expected one built module, found {built}")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(version=project_version(),
      ext_modules=[Extension("quindra._quindra", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
