import os
import shutil
import subprocess

import pytest

import qvbase._qvbase as qv


def test_version():
    assert qv.version() == "0.7.0"
    assert qv.version.__doc__ == "version() -> str\n\nReturn the native qavelbase version string."
    with pytest.raises(TypeError):
        qv.version(1)


def test_module_documentation():
    assert qv.__name__ == "qvbase._qvbase"
    assert qv.__doc__ == "Thin native binding over the qavelbase C ABI."


def test_error_type():
    err = qv._QvError
    assert issubclass(err, Exception)
    assert err.__bases__ == (Exception,)
    assert err.__module__ == "qvbase._qvbase"
    assert err.__qualname__ == "_QvError"
    assert err.__doc__ == "Native qavelbase error carrying code, category, and message."


def test_error_carries_code_category_and_message():
    # Built the way the module builds one: the message as the one argument,
    # then the three attributes.
    e = qv._QvError("connection handle is closed")
    e.code, e.category, e.message = 2, 4, "connection handle is closed"
    with pytest.raises(qv._QvError) as caught:
        raise e
    got = caught.value
    assert (got.code, got.category, got.message) == (2, 4, "connection handle is closed")
    assert str(got) == got.message
    assert got.args == ("connection handle is closed",)


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", qv.__file__], check=True,
                         capture_output=True, text=True).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert names == ["PyInit__qvbase"]


def _subinterpreter_runner():
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            return __import__(name)
        except ImportError:
            continue
    return None


def _run_in_subinterpreter(runner, code):
    """The text of what the code raised there, or "" when it ran through."""
    interp = runner.create()
    try:
        result = runner.run_string(interp, code)
    except Exception as e:  # 3.11 and 3.12 raise RunFailedError naming the type
        return str(e)
    finally:
        runner.destroy(interp)
    return "" if result is None else str(result)


def test_import_in_subinterpreter_fails():
    runner = _subinterpreter_runner()
    if runner is None:
        pytest.skip("this interpreter offers no sub-interpreters")
    package_dir = os.path.dirname(os.path.dirname(qv.__file__))
    setup = f"import sys; sys.path.insert(0, {package_dir!r})\n"
    # The package itself imports there: only the native module refuses.
    assert _run_in_subinterpreter(runner, setup + "import qvbase") == ""
    failure = _run_in_subinterpreter(runner, setup + "import qvbase._qvbase")
    assert "ImportError" in failure
    assert "subinterpreters" in failure
    # The main interpreter's module is untouched.
    assert qv.version() == "0.7.0"
