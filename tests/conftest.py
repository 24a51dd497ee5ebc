import pytest


@pytest.fixture(autouse=True)
def _workdir(tmp_path, monkeypatch):
    """Every test runs in its own working directory, so logs/ stays there."""
    monkeypatch.chdir(tmp_path)
    return tmp_path
