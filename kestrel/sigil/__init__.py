"""kestrel.sigil"""

from kestrel.sigil.sigil import Sigil

__all__ = ["Sigil"]
