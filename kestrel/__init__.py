"""kestrel: client library of the broker's quote, order and account services."""

__version__ = "1.0.0"


def __getattr__(name):
    # `from kestrel import Kestrel` loads the session module on first use, so
    # that importing the package alone loads no extension module.
    if name == "Kestrel":
        from kestrel.kestrel import Kestrel

        return Kestrel
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
