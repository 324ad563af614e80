import pytest

import qvbase._qvbase as qv


@pytest.fixture
def data_dir(tmp_path):
    return str(tmp_path / "data")


@pytest.fixture
def conn(data_dir):
    c = qv.open(data_dir)
    yield c
    qv.close(c)
