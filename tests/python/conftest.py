import pytest

import kesa


@pytest.fixture
def index(tmp_path):
    return kesa.Index.create(str(tmp_path / "test.kesa"))
