"""The trading clients and their order codecs together: a change that never
reached the link leaves the order as it was, and an order sent with any
quantity or price the codec accepts stays followable through its reports,
fills and cancellation."""
import decimal
import itertools

import pytest

import test_homedesk as home
import test_overseasdesk as overseas
from test_homecodec import Digits
from test_homedesk import known_order, new_order, replace, send_fails, started
from test_overseasdesk import catalog  # noqa: F401 (autouse fixture: the foreign products)
from kit.deskkit import server  # noqa: F401 (fixture)
from kit.frameserver import wait_until
from kit.tradepeer import report300, report301, report310, report311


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


# ---------------------------------------------------------------------------
# Both desks: module of the test helpers, order report and fill report builders


DESKS = {
    "home": (home, report300, report301),
    "overseas": (overseas, report310, report311),
}


@pytest.fixture(params=list(DESKS))
def both(request, server):
    """(desk started on `server`, its test module, its report builders)."""
    mod, reply, match = DESKS[request.param]
    d = mod.started(server)
    yield d, mod, reply, match
    d.close()


@pytest.mark.parametrize("qty, price, sent", [
    (decimal.Decimal(2), 12.5, "12.5"),
    (2, 0.000045, "0.000045"),
    (Digits(2), 1e-07, "0.0000001"),
    (2, decimal.Decimal("4.5E-5"), "0.000045"),
])
def test_order_with_any_accepted_number_is_acknowledged_filled_and_cancelled(server, both, qty, price, sent):
    d, mod, reply, match = both

    def answer(o):
        if o.exectype == "0":  # acknowledged, then one lot filled
            return mod.acknowledge("X0001")(o) + [
                match(seq=o.seq, orderno="X0001", exectype="1", matchqty="1", leavesqty="1", cumqty="1")]
        return [reply(orderno="X0001", exectype="4", befsqty="1", leavesqty="0", orderqty=o.orderqty, price=o.price)]

    server.on_order = answer
    assert d.order(mod.new_order(orderqty=qty, price=price)).issend
    assert wait_until(lambda: len(d.matches) == 1 and len(d.replies) == 2)
    rec = d._replylogic._ordernoData["X0001"]
    assert (rec.orderqty, rec.matchqty, rec.nomatchqty) == (2, 1, 1)

    r = d.replace_order(mod.replace(replacetype="4"))
    assert r.issend, r
    assert wait_until(lambda: len(d.replies) == 3)
    assert [(o.exectype, o.price, o.orderqty) for o in server.orders] == [("0", sent, "2"), ("4", sent, "2")]
    assert server.faults == [] and d.errors == []
    assert d.replies == [rec] * 3 and len(d.matches) == 1
    assert (rec.statuscode, rec.delqty, rec.nomatchqty) == ("0002", 1, 0)


def test_oversized_quantity_in_a_report_is_reported_and_the_order_still_followed(server, both):
    d, mod, reply, match = both
    server.on_order = lambda o: [reply(seq=o.seq, oriseq=o.seq, orderno="X0001", orderqty=str(2 ** 64))]
    r = d.order(mod.new_order(orderqty=2))
    assert r.issend and wait_until(lambda: len(d.errors) == 1)
    assert "orderqty" in d.errors[0] and d.replies == []
    rec = d._replylogic._SeqData[r.seq]
    server.push(match(seq=r.seq, orderno="X0001", exectype="1", matchqty="1", leavesqty="1", cumqty="1"))
    server.push(reply(oriseq=r.seq, orderno="X0001", orderqty="2", leavesqty="1"))
    assert wait_until(lambda: len(d.replies) == 2)
    assert len(d.matches) == 1 and len(d.errors) == 1 and d.replies == [rec, rec]
    assert (rec.orderqty, rec.matchqty, rec.nomatchqty) == (2, 1, 1)


def test_change_kind_is_read_once(server, both):
    """The kind that was checked is the kind that is sent."""
    d, mod, _, _ = both
    known = mod.known_order(d, server)

    class Flipping:
        """A change request whose kind reads "4" once and "0" ever after."""

        def __init__(self, base):
            vars(self).update(vars(base))
            del vars(self)["replacetype"]
            self.kinds = itertools.chain(["4"], itertools.repeat("0"))

        @property
        def replacetype(self):
            return next(self.kinds)

    r = d.replace_order(Flipping(mod.replace()))
    assert r.issend and server.wait_orders(2)
    assert server.orders[1].exectype == "4" and d._replylogic._NewSeqData == {r.seq: known}
    assert len(d._replylogic._SeqData) == 1
