// What the three quote clients share: ids that may go on the wire, their
// sessions, the snapshot query's exchange with its stream, the
// re-registration walk and the failure texts.
//
// Snapshot replies carry no request number, so a reply is told apart only by
// the product its record names and by its place in the stream's order.  One
// query of a stream waits at a time (its gate), and a gate counts the
// requests whose query stopped waiting before their reply came: the replies
// that arrive for them (the server answers a stream in order) are passed
// over, and a record of another product never answers.  A new link voids
// every request of the old one.
#pragma once

#include "common/client.hpp"
#include "common/py.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

namespace kc::feed {

inline const char* const NO_DATA = "查無資料";
inline const char* const TIMEOUT = "timeout";

// ---------------------------------------------------------------------------
// Ids on the wire

// Raises ValueError when the text `id` holds a control character (C0, DEL
// or C1) or one of the channel's field separators `separators` (ASCII):
// such an id would change what the request says, so it is never sent.
// A value that is not a str is left to the steps that use it.
inline void check_id(nb::handle id, std::string_view separators, const char* what = "product id") {
    if (!PyUnicode_Check(id.ptr())) return;
    Py_ssize_t n = PyUnicode_GET_LENGTH(id.ptr());
    int kind = PyUnicode_KIND(id.ptr());
    const void* data = PyUnicode_DATA(id.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        bool bad = c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) ||
                   (c < 0x80 && separators.find((char)c) != std::string_view::npos);
        if (bad) {
            nb::object shown = nb::repr(id);
            PyErr_Format(PyExc_ValueError, "%s %U holds a control character or a field separator; not sent", what,
                         shown.ptr());
            throw nb::python_error();
        }
    }
}

// The X-product test of the futures channels: more than five characters,
// the fifth of which, upper-cased, is "X".
inline bool is_x_product(nb::handle id) {
    if (!PyUnicode_Check(id.ptr()) || PyUnicode_GET_LENGTH(id.ptr()) <= 5) return false;
    Py_UCS4 c = PyUnicode_READ_CHAR(id.ptr(), 4);
    return c == 'X' || c == 'x';
}

// ---------------------------------------------------------------------------
// Reports from the link's thread

// `on_error(text)` when set, then `logger.log(text)`, from a handler on the
// link's thread: a handler never raises there, and once the client is
// closed (perhaps by the callback that just failed) on_error hears nothing
// more.  An exception of either call is dropped.
inline void report_quietly(nb::handle self, nb::handle text) {
    Caught c1 = guard([&] {
        if (!client::is_closed(self)) call_if_set(self, "on_error", text);
    });
    Caught c2 = guard([&] { client::log_if_open(self, text); });
    (void)c1;
    (void)c2;
}

// ---------------------------------------------------------------------------
// Sessions
//
// From start() to close() a feed serves one session.  A query ends with the
// session it began in, even when start() has begun the next one before the
// query runs again (woken by close() from its wait, or on its way to the
// link): it answers as a closed client, tells nobody but the log, and never
// sends its request on the next session's link.  A query tells its session
// by the client's close count, noted when it begins; the count lives in the
// client's C++ part (a feed's class derives from `Sessions`), outside its
// declared attributes.

struct Sessions {
    unsigned long long closes = 0;  // close() calls so far: each ends a session
};

// close(), before it wakes the queries: their session has ended.
inline void end_session(Sessions& s) { ++s.closes; }

// The session of one query, from its beginning.
class Session {
public:
    Session(nb::handle self, const Sessions& s)
        : self_(self), sessions_(s), closes_(s.closes), open_(!client::is_closed(self)) {}

    // Whether close() has ended the query's session, whatever start() did
    // since; or is ending it now (it has dropped the settings, not yet
    // counted).
    bool ended() const { return sessions_.closes != closes_ || (open_ && client::is_closed(self_)); }

private:
    nb::handle self_;             // the client, which the query holds
    const Sessions& sessions_;    // in the client's C++ part
    unsigned long long closes_;   // the count when the query began
    bool open_;                   // whether the client was open then
};

// ---------------------------------------------------------------------------
// Query gates

// One gate per stream, in the instance attribute `_queries`: a dict from the
// stream's name to the list [lock, stale, link], where `lock` lets one query
// of the stream wait at a time, `stale` counts requests left without their
// reply, and `link` numbers the links, so that a request sent on an earlier
// link is never counted.  Made by the constructor.
inline const char* const GATES = "_queries";

template <typename Names>
void init_gates(nb::handle self, const Names& streams) {
    nb::object lock = nb::module_::import_("threading").attr("Lock");
    nb::dict gates;
    for (const char* s : streams) {
        nb::list g;
        g.append(lock());
        g.append(nb::int_(0));
        g.append(nb::int_(0));
        gates[s] = g;
    }
    nb::setattr(self, GATES, gates);
}

// On a new link: no request of the old one will be answered.
inline void reset_gates(nb::handle self) {
    nb::object gates = nb::getattr(self, GATES, nb::none());
    if (!PyDict_Check(gates.ptr())) return;
    for (auto [name, g] : nb::borrow<nb::dict>(gates)) {
        (void)name;
        nb::list gate = nb::borrow<nb::list>(g);
        gate[1] = nb::int_(0);
        gate[2] = gate[2] + nb::int_(1);
    }
}

inline long stale_of(nb::list& gate) { return nb::cast<long>(gate[1]); }
inline void set_stale(nb::list& gate, long n) { gate[1] = nb::int_(n < 0 ? 0 : n); }

// How a query judges one item taken from its stream's queue.
enum class Verdict {
    answer,  // the reply to this query
    other,   // a record of another request: passed over
};

struct Exchange {
    bool timed_out = false;
    bool closed = false;  // close(), or the package's exit, ended the query
    nb::object item;  // the answer: a record, or None for a reply without one
};

// Refuses a query on the thread that delivers this client's replies (its
// link's dispatching thread): waiting there, the query would hold up the
// very reply it waits for, the whole time-out long.  Any other thread, a
// callback of another client among them, may wait.
inline void refuse_on_own_thread(nb::handle self) {
    nb::object link = nb::getattr(self, "_tcpclient", nb::none());
    nb::object here = link.is_none() ? nb::object(nb::bool_(false)) : nb::getattr(link, "_dispatching_here", nb::bool_(false));
    if (client::truthy(here))
        throw std::runtime_error("a snapshot query cannot wait on the link's own thread (inside a callback)");
}

// What close() puts into the box of a query still waiting, and what the
// package's exit puts there (kc::wait_get()): the query then answers at
// once that its client is closed.  One object for the module.
inline nb::handle closed_mark() {
    static PyObject* mark = [] {
        nb::object o = nb::module_::import_("builtins").attr("object")();
        return o.release().ptr();
    }();
    return mark;
}

// The answer of a query that found its client closed: the refusal of a
// disabled client (Error.MSG011 of the client's module), told to nobody but
// the log: no callback follows close().
inline nb::object closed_refusal(const char* module) { return module_attr(module, "Error").attr("MSG011"); }

// How often a query waiting for its stream's gate looks whether its
// session has ended, in seconds.
inline constexpr double GATE_CHECK = 0.05;

// The exchange of one snapshot query of `session` with its stream: waits
// for the gate (within the time-out), passes over what an earlier request
// left in `queue`, sends the request (`send()`) unless the session has
// ended meanwhile, then takes items from `queue` until the reply to this
// request, waiting at most `timeout` seconds in all (None: no limit).
// Refused on a link's own thread, which could not deliver the reply while
// it waits.  `judge(record)` tells a record of this request from another;
// None is a reply without a record, this query's only when no earlier
// request is still owed one.
template <typename Send, typename Judge>
Exchange exchange(nb::handle self, const Session& session, const char* stream, nb::handle queue, nb::handle timeout,
                  Send&& send, Judge&& judge) {
    using Clock = std::chrono::steady_clock;
    refuse_on_own_thread(self);
    bool forever = timeout.is_none();
    double budget = 0;
    if (!forever) {
        budget = PyFloat_AsDouble(timeout.ptr());
        if (budget == -1.0 && PyErr_Occurred()) throw nb::python_error();
        if (!(budget >= 0)) throw nb::value_error("'timeout' must be a non-negative number");
    }
    auto t0 = Clock::now();
    auto left = [&]() -> nb::object {
        if (forever) return nb::none();
        double l = budget - std::chrono::duration<double>(Clock::now() - t0).count();
        return nb::float_(l > 0 ? l : 0.0);
    };
    nb::object empty = nb::module_::import_("queue").attr("Empty");
    nb::list gate = nb::borrow<nb::list>(nb::getattr(self, GATES)[stream]);
    nb::object lock = gate[0];
    Exchange out;
    boundary::Holding holding;  // the gate, from its acquiring to its release
    // No close() can wake a wait for a lock: the gate is waited for in
    // slices, so that a query whose session ends meanwhile stops waiting,
    // whoever holds the gate (a query of the next session among them).
    for (;;) {
        double slice = GATE_CHECK;
        if (!forever) slice = std::min(slice, nb::cast<double>(left()));
        if (nb::cast<bool>(kc::call_waiting(lock.attr("acquire"), nb::make_tuple(true, slice)))) break;
        if (session.ended() || boundary::exiting()) {
            out.closed = true;
            return out;
        }
        if (!forever && nb::cast<double>(left()) <= 0) {
            out.timed_out = true;
            return out;
        }
    }
    auto body = [&] {
        // Whatever waits in the queue was sent for earlier requests (or
        // is the mark of a close() that found no query waiting).
        for (;;) {
            nb::object old;
            try {
                old = queue.attr("get_nowait")();
            } catch (nb::python_error& e) {
                if (!e.matches(empty)) throw;
                break;
            }
            if (!old.is(closed_mark())) set_stale(gate, stale_of(gate) - 1);
        }
        if (session.ended()) {  // close() came while it waited for the gate: never on a later link
            out.closed = true;
            return;
        }
        nb::object link = gate[2];
        send();
        bool passed_none = false;
        for (;;) {
            nb::object item;
            try {
                item = kc::wait_get(queue, nb::make_tuple(true, left()), nb::handle(), closed_mark());
            } catch (nb::python_error& e) {
                if (!e.matches(empty)) throw;
                // This request is owed a reply now, unless its own reply may
                // have been the one passed over, or the link has changed.
                if (!passed_none && gate[2].equal(link)) set_stale(gate, stale_of(gate) + 1);
                out.timed_out = true;
                return;
            }
            if (item.is(closed_mark())) {
                if (session.ended() || client::is_closed(self) || boundary::exiting()) {
                    out.closed = true;
                    return;
                }
                continue;  // left by the close() of an earlier session
            }
            if (item.is_none()) {
                long stale = stale_of(gate);
                if (stale > 0) {
                    set_stale(gate, stale - 1);
                    passed_none = true;
                    continue;
                }
                out.item = item;
                return;
            }
            if (judge(item) == Verdict::answer) {
                set_stale(gate, 0);
                out.item = item;
                return;
            }
            set_stale(gate, stale_of(gate) - 1);
        }
    };
    try {
        body();
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    return out;
}

// Hands a finished reply (a record, or None) to the stream's queue, from
// the link's thread.  Nobody takes from a queue while no query waits, so a
// server that sends replies nobody asked for could make it grow without
// end: past REPLY_LIMIT items the oldest is dropped, counted as the next
// query of the stream would count it when passing it over.
inline constexpr Py_ssize_t REPLY_LIMIT = 1024;

inline void hand_over(nb::handle self, const char* stream, nb::handle queue, nb::handle item) {
    nb::object qsize = nb::getattr(queue, "qsize", nb::none());  // a stand-in may offer put() alone
    if (!qsize.is_none() && nb::cast<Py_ssize_t>(qsize()) >= REPLY_LIMIT) {
        nb::object empty = nb::module_::import_("queue").attr("Empty");
        try {
            queue.attr("get_nowait")();
            nb::object gates = nb::getattr(self, GATES, nb::none());
            if (PyDict_Check(gates.ptr())) {
                PyObject* g = PyDict_GetItemString(gates.ptr(), stream);
                if (g && PyList_Check(g)) {
                    nb::list gate = nb::borrow<nb::list>(g);
                    set_stale(gate, stale_of(gate) - 1);
                }
            }
        } catch (nb::python_error& e) {
            if (!e.matches(empty)) throw;
        }
    }
    queue.attr("put")(item);
}

// close(): every query waiting on a stream's queue "<stream>_queue" (its
// gate taken) is woken with the closed mark.
template <typename Names>
void wake_gates(nb::handle self, const Names& streams) {
    nb::object gates = nb::getattr(self, GATES, nb::none());
    if (!PyDict_Check(gates.ptr())) return;
    for (const char* stream : streams) {
        PyObject* g = PyDict_GetItemString(gates.ptr(), stream);
        if (!g || !PyList_Check(g)) continue;
        nb::object lock = nb::borrow<nb::list>(g)[0];
        if (client::truthy(lock.attr("locked")()))
            nb::getattr(self, (std::string(stream) + "_queue").c_str()).attr("put")(closed_mark());
    }
}

// ---------------------------------------------------------------------------
// Re-registration
//
// A subscription's frames and its entry in the list, and the walk that
// registers every entry again on a new link, each hold the client's
// registration lock: otherwise a subscription sent on the old link just
// before it dropped could reach the list just after the new link's walk
// read it, and the new link would never register it.  With the lock,
// either the walk reads the entry, or the subscription's frames go out
// after the walk's login on the new link (or on a later link, whose own
// walk reads the entry).  The lock is a threading.RLock, so that waiting
// for it lets the GIL go; it lives in the client's C++ part (a feed's
// class derives from `Registrations`), outside its declared attributes.

struct Registrations {
    nb::object lock = nb::module_::import_("threading").attr("RLock")();
};

class Registering {
public:
    explicit Registering(const Registrations& r) : lock_(r.lock) {
        kc::call_waiting(lock_.attr("acquire"), nb::make_tuple());
    }
    ~Registering() {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);  // released while an error may be on its way out
        PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
        PyErr_Restore(type, value, tb);
    }
    Registering(const Registering&) = delete;
    Registering& operator=(const Registering&) = delete;

private:
    boundary::Holding holding_;  // before the lock is taken, released after it is given back
    nb::object lock_;
};

// Calls `f(id)` for every entry of the list attribute `name` as it stands
// now: a snapshot, so the application may subscribe or unsubscribe from
// another thread meanwhile.
template <typename F>
void for_each_entry(nb::handle self, const char* name, F&& f) {
    nb::object lst = nb::getattr(self, name);
    nb::object snapshot = nb::steal(PySequence_List(lst.ptr()));
    if (!snapshot.is_valid()) throw nb::python_error();
    for (nb::handle id : snapshot) f(id);
}

}  // namespace kc::feed
