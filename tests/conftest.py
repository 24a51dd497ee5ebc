import pytest

from kit import modstate


@pytest.fixture(autouse=True)
def _workdir(tmp_path, monkeypatch):
    """Every test runs in its own working directory, so logs/ stays there."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture(autouse=True)
def _module_state():
    """Catalogs and other module state a test touches are put back after it."""
    saved = modstate.snapshot()
    yield
    modstate.restore(saved)
