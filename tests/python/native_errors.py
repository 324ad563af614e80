"""Checking what a _QvError carries."""
import contextlib

import pytest

import qvbase._qvbase as qv


@contextlib.contextmanager
def raises_native(code, category, message=None):
    """Expects a _QvError with this code and category, and when given, exactly
    this message; yields pytest's ExceptionInfo."""
    with pytest.raises(qv._QvError) as info:
        yield info
    e = info.value
    assert (e.code, e.category) == (code, category), f"raised {e.code}, {e.category}, {e.message!r}"
    if message is not None:
        assert e.message == message
    assert str(e) == e.message
    assert e.args == (e.message,)
