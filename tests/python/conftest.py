import pytest


@pytest.fixture
def c_stdout(capfd):
    """Return a reader of what reached the process's stdout file descriptor
    (C stdio included) since the previous read."""
    capfd.readouterr()
    return lambda: capfd.readouterr().out
