"""kestrel: client library of the broker's quote, order and account services."""

__version__ = "1.0.0"
