"""Builds the _korvane extension through the project's CMake build.

Everything comes from the machine (Debian's pybind11, SQLite, zstd, OpenSSL); nothing
is fetched. `pip install --no-build-isolation .` runs this with the venv's Python.
"""

import math
import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def cgroup_cpu_limit(proc_cgroup=Path("/proc/self/cgroup"), root=Path("/sys/fs/cgroup")):
    """The CPUs a CPU quota on this process's cgroups allows, rounded up; None without
    one. cgroup v2 keeps the quota in cpu.max ("max", or "<quota> <period>"), v1 in
    cpu.cfs_quota_us (-1 for none) over cpu.cfs_period_us; a quota on any ancestor of
    the process's cgroup binds it too. A container sees its own cgroup at the mount."""
    def v2(directory):
        quota, period = (directory / "cpu.max").read_text().split()[:2]
        return None if quota == "max" else int(quota) / int(period)

    def v1(directory):
        quota = int((directory / "cpu.cfs_quota_us").read_text())
        return None if quota <= 0 else quota / int((directory / "cpu.cfs_period_us").read_text())

    try:
        entries = proc_cgroup.read_text().splitlines()
    except OSError:
        return None
    limits = []
    for entry in entries:
        if entry.count(":") < 2:
            continue
        _, controllers, relative = entry.split(":", 2)
        if controllers == "":
            mount, read = root, v2
        elif "cpu" in controllers.split(","):
            mount, read = root / controllers, v1
        else:
            continue
        directory = mount / relative.lstrip("/")
        while True:
            try:
                limit = read(directory)
            except (OSError, ValueError, ZeroDivisionError):
                limit = None
            if limit:
                limits.append(math.ceil(limit))
            if directory == mount or mount not in directory.parents:
                break
            directory = directory.parent
    return min(limits) if limits else None


def usable_cpus():
    """The CPUs this process may run on: those `taskset` (its affinity) allows, fewer when
    a cgroup quota (a container's --cpus) allows fewer. os.cpu_count() counts the
    machine's, and a build that starts that many compilers on fewer CPUs only thrashes."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    limit = cgroup_cpu_limit()
    return max(1, min(cpus, limit) if limit else cpus)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        output_dir = Path(self.get_ext_fullpath(ext.name)).resolve().parent
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(usable_cpus()))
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
        print(f"korvane: compiling with {jobs} parallel jobs", flush=True)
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
