"""Builds the _korvane extension through the project's CMake build.

Everything comes from the machine (Debian's pybind11, SQLite, zstd, OpenSSL); nothing
is fetched. `pip install --no-build-isolation .` runs this with the venv's Python.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        output_dir = Path(self.get_ext_fullpath(ext.name)).resolve().parent
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 2))
        # The test script has already configured and built the module in its own tree
        # (with -Werror and the tests); building the core a second time here would only
        # repeat that work, so take the module from there.
        prebuilt = os.environ.get("KORVANE_BUILD_DIR")
        if prebuilt:
            build_dir = Path(prebuilt).resolve()
            subprocess.run(["cmake", "--build", str(build_dir), "--target", "_korvane",
                            "--parallel", jobs], check=True)
            modules = sorted(build_dir.glob("bindings/python/_korvane*.so"))
            if len(modules) != 1:
                raise RuntimeError(f"expected one _korvane module in {build_dir}, found {modules}")
            output_dir.mkdir(parents=True, exist_ok=True)
            shutil.copy2(modules[0], output_dir / modules[0].name)
            return
        build_dir = ROOT / "build-python"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DKORVANE_BUILD_PYTHON=ON",
            "-DKORVANE_BUILD_TESTS=OFF",
            "-DKORVANE_BUILD_BENCH=OFF",
            # One compiler run per batch of a library's sources: a whole build takes
            # less than half the time of one run per file.
            "-DCMAKE_UNITY_BUILD=ON",
            # A user's install must not fail on a new compiler's warning; CI builds
            # the same sources with -Werror.
            "-DKORVANE_WERROR=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
            f"-DKORVANE_PYTHON_OUTPUT_DIR={output_dir}",
        ]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_korvane",
                        "--parallel", jobs], check=True)


setup(
    package_dir={"": "python"},
    packages=["korvane"],
    # The typed face of the package: the stub generated from the module, and the marker
    # that tells type checkers to use it.
    package_data={"korvane": ["py.typed", "__init__.pyi"]},
    ext_modules=[CMakeExtension("_korvane")],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
