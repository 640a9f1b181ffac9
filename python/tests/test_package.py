"""The package as a user meets it: the README's example, the installed
package on its own, and the type stubs."""

import ast
import inspect
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import kiv
from conftest import BUILD, SOURCE, body


def readme_example():
    text = (SOURCE / "README.md").read_text()
    section = text[text.index("## Python: `import kiv`") :]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_readme_example_runs(inputs, workdir, capsys):
    shutil.copy(inputs / "bem.vsk", workdir / "subject-bem.vsk")
    shutil.copy(inputs / "head.vxz", workdir / "T1.vxz")
    exec(compile(readme_example(), "README.md", "exec"), {})
    assert "grid points in use; grid" in capsys.readouterr().out
    (src,) = kiv.read_source_spaces("subject-vol-src.vsk", interpolator=False)
    assert src.mri_volume == "T1.vxz"
    assert (workdir / "subject-vol-src.png").read_bytes()[:4] == b"\x89PNG"


def test_installed_package_stands_on_its_own(tool_outputs, tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--component", "python", "--prefix",
                    str(prefix)], check=True, capture_output=True)
    (site,) = prefix.glob("lib*/python3*/site-packages")
    for name in ("__init__.py", "__init__.pyi", "py.typed", "share/kiv/icos.vsk"):
        assert (site / "kiv" / name).is_file(), name
    # Without KIV_ROOT the sphere road finds the package's own icosahedron.
    env = {k: v for k, v in os.environ.items() if k != "KIV_ROOT"}
    env["PYTHONPATH"] = str(site)
    code = ("import kiv, sys; print(kiv.__file__); "
            "kiv.write_source_spaces(sys.argv[1], kiv.make_volume_source_space(grid_mm=10))")
    r = subprocess.run([sys.executable, "-c", code, "out.vsk"], cwd=tmp_path, env=env,
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(site / "kiv" / "__init__.py")
    assert body(tmp_path / "out.vsk") == body(tool_outputs["sphere"])


def test_stubs_name_everything_the_package_offers():
    stub = ast.parse(Path(kiv.__file__).with_name("__init__.pyi").read_text())
    top, classes = set(), {}
    for node in stub.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            top.add(node.name)
        if isinstance(node, ast.ClassDef):
            classes[node.name] = {n.name for n in node.body
                                  if isinstance(n, ast.FunctionDef) and not n.name.startswith("_")}
        if isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
        if isinstance(node, ast.Assign):
            top.update(t.id for t in node.targets)
    assert set(kiv.__all__) <= top
    for name in ("SourceSpace", "Volume", "Transform"):
        offered = {n for n in dir(getattr(kiv, name)) if not n.startswith("_")}
        assert offered == classes[name], name
    # Every keyword a function takes, so that a checked call is not refused.
    for node in stub.body:
        if isinstance(node, ast.FunctionDef) and inspect.isfunction(getattr(kiv, node.name, None)):
            stubbed = {a.arg for a in node.args.args + node.args.kwonlyargs}
            taken = set(inspect.signature(getattr(kiv, node.name)).parameters)
            assert stubbed == taken, node.name
