"""Builds the module kiv._kiv with the project's CMake build and installs
its Python component (the module, the package's files, the icosahedron of
the sphere road) into the wheel's tree. Everything else is in
pyproject.toml."""

import os
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        tree = Path(self.build_temp).resolve() / "cmake"
        # The package directory's parent, where the component is installed.
        root = Path(self.get_ext_fullpath(ext.name)).resolve().parent.parent
        build_type = os.environ.get("KIV_BUILD_TYPE", "Release")
        subprocess.run(
            ["cmake", "-S", str(SOURCE), "-B", str(tree), f"-DCMAKE_BUILD_TYPE={build_type}",
             f"-DPython3_EXECUTABLE={sys.executable}", "-DKIV_PYTHON_INSTALL_DIR=."],
            check=True)
        subprocess.run(
            ["cmake", "--build", str(tree), "--target", "kiv_python", "-j", str(os.cpu_count() or 1)],
            check=True)
        subprocess.run(
            ["cmake", "--install", str(tree), "--component", "python", "--prefix", str(root)],
            check=True)


setup(ext_modules=[Extension("kiv._kiv", sources=[])], cmdclass={"build_ext": CMakeBuild})
