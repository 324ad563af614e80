import qvbase._qvbase as qv


def test_version():
    assert qv.version() == "0.7.0"
