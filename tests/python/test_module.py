import korvane


def test_version_is_exported():
    assert korvane.__version__ == "0.19.1"
