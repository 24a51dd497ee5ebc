"""The trading client and its order codec together: a change that never
reached the link leaves the order as it was."""
import pytest

from test_homedesk import known_order, new_order, replace, send_fails, started
from kit.deskkit import server  # noqa: F401 (fixture)


@pytest.mark.parametrize("kind", ["4", "m", "5"])
def test_failed_change_leaves_the_order_as_it_was(server, kind):
    d = started(server)
    try:
        rec = known_order(d, server)
        before = dict(vars(rec))
        send_fails(d)
        r = d.replace_order(replace(replacetype=kind))
        assert (r.errorcode, r.issend) == ("MSG016", False)
        assert vars(rec) == before and d._replylogic._NewSeqData == {}
    finally:
        d.close()


def test_failed_new_order_stays_pending(server):
    """The codec keeps a new order whose frame could not be written, with its number."""
    d = started(server)
    try:
        send_fails(d)
        serial = d._replylogic._order_current_serial
        assert d.order(new_order()).errorcode == "MSG016"
        assert d._replylogic._order_current_serial == serial + 1 and len(d._replylogic._SeqData) == 1
    finally:
        d.close()
