// EquityFeed: the client of the listed and over-the-counter stock quote
// service.
//
// Frames of the stock channel are a 50-byte header, a Big5 body and the end
// byte 0xAA.  A body is packages separated by "|", a package columns
// separated by U+0001, column 0 being the package's code (`Format`).  Reply
// frames (head 0xA7) answer snapshot queries; real-time frames (head 0xA8)
// carry the streams of subscribed items to the application's callbacks.
//
// Contracts kept here beyond the wire:
// - A snapshot query is answered only by a reply package of its own code
//   and item that arrives after it registered: each waiting query has its
//   own box, filled by the message handler.  A reply that no query waits
//   for goes to the reply queue of its kind, which keeps at most
//   UNCLAIMED_LIMIT records and never answers a query.
// - The client remembers the kinds (stock, OTC stock, index, OTC index)
//   each subscribed item was registered as, and registers every item again
//   with those codes after each (re)connection.
// - An item holding a control character, "|" or the end byte is refused
//   before anything is sent.
// - Once close() has dropped the settings, the link's handlers return
//   quietly.
//
// The C++ part of an object holds only what Python code has no use for
// (the waiting queries and the subscribed kinds); it is touched with the
// GIL held and nothing in between releases it.
#include "common/client.hpp"
#include "common/feed.hpp"
#include "common/names.hpp"
#include "common/records.hpp"
#include "common/slicerecord.hpp"
#include "common/wireframe.hpp"

#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace {

namespace kcc = kc::client;

// The eleven callbacks; the eight data callbacks (all but the first three)
// are also None at class level.
const std::vector<kcc::Callback> CALLBACKS = {
    {"on_error", kcc::ANY_CALLBACK},
    {"on_connected", kcc::ANY_CALLBACK},
    {kc::names::ON_DISONNECTED, kcc::ANY_CALLBACK},
    {"on_base_data", "Optional[Callable[[Any, BaseData], None]]", true},
    {"on_tick_data", "Optional[Callable[[Any, TickData], None]]", true},
    {"on_tick_data_open_close", "Optional[Callable[[Any, TickDataOpenClose], None]]", true},
    {"on_index_data", "Optional[Callable[[Any, IndexData], None]]", true},
    {"on_otc_base_data", "Optional[Callable[[Any, OTCBaseData], None]]", true},
    {"on_otc_tick_data", "Optional[Callable[[Any, TickData], None]]", true},
    {"on_otc_tick_data_open_close", "Optional[Callable[[Any, TickDataOpenClose], None]]", true},
    {"on_otc_index_data", "Optional[Callable[[Any, IndexData], None]]", true},
};

const char* const QUEUES[] = {"base_data_queue", "otc_base_data_queue", "tick_data_queue",
                              "tick_data_open_close_queue", "index_data_queue"};

void login_and_register(nb::handle self);
void wake_queries(nb::handle self);

const kcc::Shape SHAPE{
    .module = "kestrel.quote.equityfeed",
    .cls = "EquityFeed",
    .doc = "現貨行情\n   註冊接收即時和查詢\n",
    .prefix = "equityfeed",
    .kind = kcc::Kind::Link,
    .imports = {{"typing", "Tuple"}, {"kestrel.core.tcpclient"}, {"kestrel.core.logger"},
                {"kestrel.core.error"}, {"kestrel.quote.equityrecs"}},
    .channel = {"EquityFeedSpec", "API", "EquityFeedSpec", "HEAD_REAL", "HEAD_REPLY"},
    .permission_as_bool = true,  // `_enabled` is True for a true flag, False for any other
    .callbacks = CALLBACKS,
    .attrs = kcc::attrs(kcc::link_head(), kcc::callback_attrs(CALLBACKS), kcc::each(QUEUES, "", kcc::queue),
                        kcc::cleared(kcc::list("subscribes")), kcc::number("timeoutinterval", 30), kcc::throttle()),
    .on_connect = &login_and_register,
    .on_close = &wake_queries,
    .needs = {"EquityFeedSpec", "Error", "BaseData", "OTCBaseData", "TickData", "TickDataOpenClose", "IndexData",
              "BaseDataResponse", "OTCBaseDataResponse", "TickDataResponse", "TickDataOpenCloseResponse",
              "IndexDataResponse"},
    .methods = kcc::methods(kcc::link_start(), kcc::server_methods(), "get_subscribe", "query_base_data",
                            "query_tick_data", "query_tick_open_close", "query_otc_base_data", "query_otc_tick_data",
                            "query_otc_tick_open_close", "query_index_data", "query_otc_index_data", "sub_stock",
                            "unsub_stock", "sub_otc", "unsub_otc", "sub_index", "unsub_index", "sub_otc_index",
                            "unsub_otc_index", kcc::link_handlers(), "close"),
};

// ---------------------------------------------------------------------------
// Package codes

// `Format`: the decimal texts of the `EquityFeedSpec.TransCode` bytes of the
// same names, as packages carry them in column 0.
const std::pair<const char*, const char*> FORMAT[] = {
    {"Data01", "1"},      {"Data03", "3"},      {"Data06", "6"},      {"Data10", "10"},
    {"Data12", "12"},     {"OTC_Data01", "22"}, {"OTC_Data03", "24"}, {"OTC_Data06", "27"},
    {"OTC_Data11", "32"}, {"OTC_Data12", "33"},
};

// Where a package of a known code goes: its record class, its reply queue,
// its real-time callback, and the record field naming its item.  The codes
// "3" and "24" and every other text have no route: such packages are
// ignored.
struct Route {
    std::string_view code;
    const char* record;
    const char* queue;
    const char* callback;
    const char* key;
};
enum : int { R_BASE, R_OTC_BASE, R_TICK, R_OTC_TICK, R_OPEN_CLOSE, R_OTC_OPEN_CLOSE, R_INDEX, R_OTC_INDEX };
const Route ROUTES[] = {
    {"1", "BaseData", "base_data_queue", "on_base_data", "stock_code"},
    {"22", "OTCBaseData", "otc_base_data_queue", "on_otc_base_data", "stock_code"},
    {"6", "TickData", "tick_data_queue", "on_tick_data", "stock_code"},
    {"27", "TickData", "tick_data_queue", "on_otc_tick_data", "stock_code"},
    {"12", "TickDataOpenClose", "tick_data_open_close_queue", "on_tick_data_open_close", "stock_code"},
    {"32", "TickDataOpenClose", "tick_data_open_close_queue", "on_otc_tick_data_open_close", "stock_code"},
    {"10", "IndexData", "index_data_queue", "on_index_data", "index_code"},
    {"33", "IndexData", "index_data_queue", "on_otc_index_data", "index_code"},
};
constexpr int N_ROUTES = int(std::size(ROUTES));

// The route's names as interned texts, made at module load.
struct RouteNames {
    PyObject* record;
    PyObject* queue;
    PyObject* callback;
    PyObject* key;
};
RouteNames route_names[N_ROUTES];

int find_route(std::string_view code) {
    for (int r = 0; r < N_ROUTES; ++r)
        if (ROUTES[r].code == code) return r;
    return -1;
}

// Replies that no query waits for are kept, up to this many per queue (the
// oldest go first), so a peer cannot make the client hold more.
constexpr Py_ssize_t UNCLAIMED_LIMIT = 256;

// The kinds an item can be subscribed as, with the transaction codes each
// registers, in the order they are sent.
enum Kind : unsigned { STOCK, OTC, INDEX, OTC_INDEX, N_KINDS };
const std::vector<const char*> KIND_CODES[N_KINDS] = {
    {"Data01", "Data06", "Data12"},
    {"OTC_Data01", "OTC_Data06", "OTC_Data11"},
    {"Data10"},
    {"OTC_Data12"},
};

// ---------------------------------------------------------------------------
// The object

// A snapshot query waiting for its answer.
struct Waiter {
    int route;        // the reply code it accepts
    nb::object item;  // the item it asked for
    nb::object box;   // a queue.Queue the message handler puts the answer into
};

struct EquityFeed : kc::feed::Registrations, kc::feed::Sessions {
    // Queries waiting for an answer, oldest first.
    std::list<std::shared_ptr<Waiter>> waiters;
    // Item (UTF-8) -> bit set of the kinds it was subscribed as.  An entry
    // is trusted only while its item is in `subscribes`: subscribing an item
    // that the list does not hold starts its entry afresh.
    std::map<std::string, unsigned> kinds;
};

EquityFeed& state(nb::handle self) { return nb::cast<EquityFeed&>(self); }

// The module namespace, where outside names are looked up at each use.
PyObject* g_ns = nullptr;

nb::object ns(PyObject* name) { return kc::global_name(g_ns, name); }
nb::object ns(const char* name) { return ns(nb::str(name).ptr()); }

nb::object error_text(const char* code) { return ns("Error").attr(code); }

nb::str cat(std::initializer_list<nb::handle> parts) {
    nb::object out = nb::str("");
    for (nb::handle p : parts) out = out + nb::str(p);
    return nb::borrow<nb::str>(out);
}

void log(nb::handle self, nb::handle text) { kc::client::log(self, text); }

// Passes `line` to on_error when set, then to the log.  Not guarded: what
// on_error or the logger raise reaches the caller.
void report(nb::handle self, nb::handle line) {
    kc::call_if_set(self, "on_error", line);
    log(self, line);
}

// An item the channel can carry: no control character, no package
// separator "|" and no end byte 0xAA in its UTF-8 form.  Raises ValueError
// otherwise.  A non-text item is left for the frame builder to refuse.
void check_item(nb::handle item) {
    if (!PyUnicode_Check(item.ptr())) return;
    Py_ssize_t n = PyUnicode_GET_LENGTH(item.ptr());
    int kind = PyUnicode_KIND(item.ptr());
    const void* data = PyUnicode_DATA(item.ptr());
    bool bad = false;
    for (Py_ssize_t i = 0; i < n && !bad; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        bad = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '|';
        // In UTF-8, 0xAA can only be a continuation byte: one of the low
        // six-bit groups of a code point from U+0080 on equal to 0x2A.
        int groups = c < 0x80 ? 0 : c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
        for (int g = 0; g < groups && !bad; ++g) bad = ((c >> (6 * g)) & 0x3F) == 0x2A;
    }
    if (bad) throw nb::value_error("item holds a control character, '|' or the end byte 0xAA");
}

// ---------------------------------------------------------------------------
// Subscriptions

struct Sub {
    const char* prefix;   // begin and end lines: prefix + item + " begin"
    const char* error;    // to on_error and the log: error + text
    const char* failure;  // the result's text: failure + text
    bool reg;             // REG_ITEM (true) or UNREG_ITEM
    Kind kind;
};

// Sends the (un)registration frames of `kind` for `item`, each built just
// before it is sent.
void send_codes(nb::handle self, nb::handle userid, bool reg, Kind kind, nb::handle item) {
    nb::object spec = ns("EquityFeedSpec");
    nb::object head = spec.attr(reg ? "REG_ITEM" : "UNREG_ITEM");
    nb::object codes = spec.attr("TransCode");
    nb::object sock = nb::getattr(self, "_tcpclient").attr("socket");
    for (const char* code : KIND_CODES[kind]) sock.attr("sendall")(spec.attr("data")(userid, head, codes.attr(code), item));
}

// Adds or removes `item` in `subscribes` and its kinds.  The membership
// test and the change run with the GIL held throughout (list operations on
// texts run no Python code), so the connect handler never sees half of it.
void update_list(nb::handle self, nb::handle item, bool reg, Kind kind) {
    EquityFeed& st = state(self);
    nb::object list = nb::getattr(self, "subscribes");
    int has = PySequence_Contains(list.ptr(), item.ptr());
    if (has < 0) throw nb::python_error();
    std::string key = kc::utf8(item);
    if (reg) {
        if (!has) list.attr("append")(item);
        st.kinds[key] = (has ? st.kinds[key] : 0u) | (1u << kind);
    } else if (has) {
        list.attr("remove")(item);
        st.kinds.erase(key);
    }
}

nb::object subscription(nb::handle self, nb::handle item, const Sub& s) {
    kc::require_exact(item, &PyUnicode_Type, "item");
    nb::object result;
    kc::Caught c = kc::guard([&] {
        if (!kc::client::enabled(self)) {
            nb::object refusal = error_text("MSG011");
            kc::call_if_set(self, "on_error", refusal);
            result = nb::make_tuple(false, refusal);
            return;
        }
        log(self, cat({nb::str(s.prefix), item, nb::str(" begin")}));
        check_item(item);
        kc::feed::Registering registering(nb::cast<EquityFeed&>(self));
        send_codes(self, nb::getattr(self, "_usersettings").attr("userid"), s.reg, s.kind, item);
        update_list(self, item, s.reg, s.kind);
        log(self, cat({nb::str(s.prefix), item, nb::str(" finished")}));
        result = nb::make_tuple(true, "");
    });
    if (c) {
        report(self, kc::text(s.error + c.text));
        return nb::make_tuple(false, kc::text(s.failure + c.text));
    }
    return result;
}

const Sub SUB_STOCK{"sub_stock item", "sub_stock -Exception ", "註冊發生失敗 ", true, STOCK};
const Sub UNSUB_STOCK{"unsub_stock  item", "unsub_stock -Exception ", "反註冊發生失敗 ", false, STOCK};
const Sub SUB_OTC{"sub_otc item", "sub_otc -Exception ", "註冊發生失敗 ", true, OTC};
const Sub UNSUB_OTC{"unsub_otc  item", "unsub_otc -Exception ", "反註冊發生失敗 ", false, OTC};
const Sub SUB_INDEX{"subscribe item", "subscribe -Exception ", "註冊商品發生失敗 ", true, INDEX};
const Sub UNSUB_INDEX{"unsub_index item", "unsub_index -Exception ", "反註冊指數發生失敗 ", false, INDEX};
const Sub SUB_OTC_INDEX{"subscribe item", "subscribe -Exception ", "註冊商品發生失敗 ", true, OTC_INDEX};
const Sub UNSUB_OTC_INDEX{"unsub_otc_index item", "unsub_otc_index -Exception ", "反註冊櫃買發生失敗 ", false,
                          OTC_INDEX};

// ---------------------------------------------------------------------------
// Snapshot queries

struct Query {
    const char* prefix;   // "<prefix><item> begin", "<prefix><item>  response<record>"
    const char* timeout;  // to on_error and the log when no answer came
    const char* error;    // error + text, for any other failure
    const char* code;     // the TransCode sent
    int route;            // the reply code that answers it
    const char* result;   // the result class
};

nb::object make_result(const Query& q, bool ok, nb::handle error, nb::handle data) {
    return ns(q.result)("ok"_a = ok, "error"_a = error, "data"_a = data);
}

nb::object queue_empty() {
    static PyObject* empty = [] {
        nb::object e = nb::module_::import_("queue").attr("Empty");
        return e.release().ptr();
    }();
    return nb::borrow(empty);
}

// Registers a waiting query for as long as it lives.
struct Registration {
    EquityFeed& st;
    std::shared_ptr<Waiter> w;
    ~Registration() { st.waiters.remove(w); }
};

nb::object query(nb::handle self, nb::handle item, const Query& q) {
    nb::object result;
    bool timed_out = false, closed = false;
    const kc::feed::Session session(self, state(self));
    kc::Caught c = kc::guard([&] {
        if (!kc::client::enabled(self)) {
            nb::object refusal = error_text("MSG011");
            kc::call_if_set(self, "on_error", refusal);
            result = make_result(q, false, refusal, nb::none());
            return;
        }
        log(self, cat({nb::str(q.prefix), item, nb::str(" begin")}));
        if (session.ended()) {
            closed = true;
            return;
        }
        nb::object link = nb::getattr(self, "_tcpclient");
        int up = PyObject_IsTrue(link.attr("connected").ptr());
        if (up < 0) throw nb::python_error();
        if (!up) {
            nb::object refusal = error_text("MSG014");
            kc::call_if_set(self, "on_error", refusal);
            result = make_result(q, false, refusal, nb::none());
            return;
        }
        check_item(item);
        kc::feed::refuse_on_own_thread(self);
        nb::object spec = ns("EquityFeedSpec");
        nb::object frame = spec.attr("data")(nb::getattr(self, "_usersettings").attr("userid"), spec.attr("HEAD_QUERY"),
                                             spec.attr("TransCode").attr(q.code), item);
        EquityFeed& st = state(self);
        nb::object box = nb::module_::import_("queue").attr("Queue")();
        Registration reg{st, std::make_shared<Waiter>(Waiter{q.route, nb::borrow(item), box})};
        st.waiters.push_back(reg.w);
        if (session.ended()) {  // never on a later session's link
            closed = true;
            return;
        }
        link.attr("socket").attr("sendall")(frame);
        nb::object record;
        try {
            record = kc::wait_get(box, nb::make_tuple(true, nb::getattr(self, "timeoutinterval")), nb::handle(),
                                  kc::feed::closed_mark());
        } catch (nb::python_error& e) {
            if (!e.matches(queue_empty())) throw;
            timed_out = true;
            return;
        }
        if (record.is(kc::feed::closed_mark())) {
            closed = true;
            return;
        }
        log(self, cat({nb::str(q.prefix), item, nb::str("  response"), record}));
        result = make_result(q, true, nb::str(""), record);
    });
    // A query that close() woke or ended, or that failed once another thread
    // closed the client (start() may have followed already), tells nobody but
    // the log.
    const bool closed_meanwhile = session.ended();
    if (closed || (c && closed_meanwhile)) {
        log(self, closed ? cat({nb::str(q.prefix), item, nb::str(" -closed")}) : nb::object(kc::text(q.error + c.text)));
        return make_result(q, false, kc::feed::closed_refusal(SHAPE.module), nb::none());
    }
    if (timed_out) {
        nb::str line(q.timeout);
        if (closed_meanwhile) {
            log(self, line);
            return make_result(q, false, nb::str("timeout"), nb::none());
        }
        report(self, line);
        return make_result(q, false, nb::str("timeout"), nb::none());
    }
    if (c) {
        nb::str text = kc::text(c.text);
        report(self, kc::text(q.error + c.text));
        return make_result(q, false, text, nb::none());
    }
    return result;
}

const Query Q_BASE{"query_base_data item", "query_base_data -timeout", "query_base_data -Exception ",
                   "Data01", R_BASE, "BaseDataResponse"};
const Query Q_TICK{"query_tick_data item", "query_tick_data -timeout", "query_tick_data -Exception ",
                   "Data06", R_TICK, "TickDataResponse"};
const Query Q_OPEN_CLOSE{"query_tick_open_close item", "query_tick_open_close -timeout",
                         "query_tick_open_close -Exception ", "Data12", R_OPEN_CLOSE, "TickDataOpenCloseResponse"};
const Query Q_OTC_BASE{"query_otc_base_data item", "query_otc_base_data -timeout",
                       "query_otc_base_data -Exception ", "OTC_Data01", R_OTC_BASE, "OTCBaseDataResponse"};
const Query Q_OTC_TICK{"query_otc_tick_data item", "query_otc_tick_data -timeout",
                       "query_otc_tick_data -Exception ", "OTC_Data06", R_OTC_TICK, "TickDataResponse"};
const Query Q_OTC_OPEN_CLOSE{"query_otc_tick_open_close item", "query_otc_tick_open_close -timeout",
                             "query_otc_tick_open_close -Exception ", "OTC_Data11", R_OTC_OPEN_CLOSE,
                             "TickDataOpenCloseResponse"};
// Both index queries write the texts of query_index_data.
const Query Q_INDEX{"query_index_data item", "query_index_data -timeout", "query_index_data -Exception ",
                    "Data10", R_INDEX, "IndexDataResponse"};
const Query Q_OTC_INDEX{"query_index_data item", "query_index_data -timeout", "query_index_data -Exception ",
                        "OTC_Data12", R_OTC_INDEX, "IndexDataResponse"};

// ---------------------------------------------------------------------------
// Reception

// Two items name the same thing when both are texts, equal once the blanks
// that the request pads them with are set aside.  Runs no Python code, so
// the waiting list cannot change while it is searched.
std::string_view trimmed(nb::handle text) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) throw nb::python_error();
    std::string_view v(p, size_t(n));
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    return v;
}

bool same_item(nb::handle asked, nb::handle got) {
    if (!PyUnicode_Check(asked.ptr()) || !PyUnicode_Check(got.ptr())) return false;
    return trimmed(asked) == trimmed(got);
}

// A reply record goes to the oldest query waiting for its code and item;
// with none waiting it is kept, bounded, in the reply queue of its kind.
void route_reply(nb::handle self, int r, nb::handle record) {
    EquityFeed& st = state(self);
    nb::object got = nb::steal(PyObject_GetAttr(record.ptr(), route_names[r].key));
    if (!got.is_valid()) PyErr_Clear();
    if (got.is_valid()) {
        for (auto it = st.waiters.begin(); it != st.waiters.end(); ++it) {
            if ((*it)->route != r || !same_item((*it)->item, got)) continue;
            nb::object box = (*it)->box;
            st.waiters.erase(it);
            box.attr("put")(record);
            return;
        }
    }
    nb::object queue = nb::steal(PyObject_GetAttr(self.ptr(), route_names[r].queue));
    if (!queue.is_valid()) throw nb::python_error();
    if (nb::cast<Py_ssize_t>(queue.attr("qsize")()) >= UNCLAIMED_LIMIT) {
        try {
            queue.attr("get_nowait")();
        } catch (nb::python_error& e) {
            if (!e.matches(queue_empty())) throw;
        }
    }
    queue.attr("put")(record);
}

nb::object call1(PyObject* fn, PyObject* arg) {
    PyObject* r = PyObject_CallOneArg(fn, arg);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Ends the handling of a frame whose client a callback has closed: what
// is left of the frame is dropped, quietly.
struct ClosedMidFrame : std::exception {
    const char* what() const noexcept override { return "closed"; }
};

// The record module's slice constructors (common/slicerecord.hpp).
kc::slices::Builders builders;

// A record of class `cls`: `fast(cls)` when it builds one (a new reference,
// or nullptr to decline), else the class called on `make_data()`.
template <typename MakeData, typename Fast>
nb::object make_record(nb::handle cls, MakeData& make_data, Fast& fast) {
    if (PyObject* rec = fast(cls.ptr())) return nb::steal(rec);
    nb::object data = make_data();
    return call1(cls.ptr(), data.ptr());
}

// One package of route `r` whose columns after the code `make_data()`
// builds (`ncols` of them), or `fast(cls)` straight from their bytes.
template <typename MakeData, typename Fast>
void package(nb::handle self, bool reply, int r, Py_ssize_t ncols, MakeData&& make_data, Fast&& fast) {
    if (kcc::is_closed(self)) throw ClosedMidFrame();
    if (reply) {
        nb::object cls = ns(route_names[r].record);
        route_reply(self, r, make_record(cls, make_data, fast));
        return;
    }
    if (ncols == 0) return;
    nb::object cb = nb::steal(PyObject_GetAttr(self.ptr(), route_names[r].callback));
    if (!cb.is_valid()) throw nb::python_error();
    if (cb.is_none()) return;
    nb::object cls = ns(route_names[r].record);
    nb::object record = make_record(cls, make_data, fast);
    kc::call_application1(cb, record);
}

PyObject* ascii_text(const char* p, size_t n) {
    PyObject* s = PyUnicode_New(Py_ssize_t(n), 127);
    if (!s) throw nb::python_error();
    if (n) std::memcpy(PyUnicode_1BYTE_DATA(s), p, n);
    return s;
}

// An ASCII body: cut by bytes, each column made straight from its bytes.
void packages_ascii(nb::handle self, bool reply, const char* p, size_t n) {
    size_t at = 0;
    for (;;) {
        const char* bar = static_cast<const char*>(std::memchr(p + at, '|', n - at));
        size_t end = bar ? size_t(bar - p) : n;
        const char* pk = p + at;
        size_t len = end - at;
        const char* sep = static_cast<const char*>(std::memchr(pk, 1, len));
        size_t code_len = sep ? size_t(sep - pk) : len;
        int r = find_route({pk, code_len});
        if (r >= 0) {
            Py_ssize_t ncols = 0;
            for (size_t i = code_len; i < len; ++i) ncols += pk[i] == 1;
            package(self, reply, r, ncols, [&] {
                nb::object list = nb::steal(PyList_New(ncols));
                if (!list.is_valid()) throw nb::python_error();
                size_t from = code_len + 1;
                for (Py_ssize_t k = 0; k < ncols; ++k) {
                    const char* next = static_cast<const char*>(std::memchr(pk + from, 1, len - from));
                    size_t to = next ? size_t(next - pk) : len;
                    PyList_SET_ITEM(list.ptr(), k, ascii_text(pk + from, to - from));
                    from = to + 1;
                }
                return list;
            }, [&](PyObject* cls) -> PyObject* {
                kc::slices::Slice f[64];
                size_t count;
                if (ncols == 0 || !kc::slices::cut(pk + code_len + 1, len - code_len - 1, 1, f, std::size(f), count))
                    return nullptr;
                return builders.build(cls, {}, f, count);
            });
        }
        if (!bar) return;
        at = end + 1;
    }
}

// A decoded body: split as texts.
void packages_text(nb::handle self, bool reply, nb::handle body) {
    nb::object pkgs = nb::steal(PyUnicode_Split(body.ptr(), nb::str("|").ptr(), -1));
    if (!pkgs.is_valid()) throw nb::python_error();
    nb::str sep("\x01");
    for (nb::handle pkg : pkgs) {
        nb::object cols = nb::steal(PyUnicode_Split(pkg.ptr(), sep.ptr(), -1));
        if (!cols.is_valid()) throw nb::python_error();
        Py_ssize_t n = PyList_GET_SIZE(cols.ptr());
        Py_ssize_t len = 0;
        const char* code = PyUnicode_AsUTF8AndSize(PyList_GET_ITEM(cols.ptr(), 0), &len);
        if (!code) throw nb::python_error();
        int r = find_route({code, size_t(len)});
        if (r < 0) continue;
        package(self, reply, r, n - 1, [&] {
            nb::object data = nb::steal(PyList_GetSlice(cols.ptr(), 1, n));
            if (!data.is_valid()) throw nb::python_error();
            return data;
        }, [](PyObject*) -> PyObject* { return nullptr; });
    }
}

constexpr unsigned char HEAD_REPLY = 0xA7, HEAD_REAL = 0xA8;

bool is_ascii(const unsigned char* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ull) return false;
    }
    for (; i < n; ++i)
        if (p[i] & 0x80) return false;
    return true;
}

// One whole frame: header, Big5 body (decoded strictly: a byte sequence
// that plain Big5 does not define is an error), packages in order.  The
// last byte is the end byte and is not looked at.
void handle_frame(nb::handle self, nb::handle message) {
    Py_buffer view;
    if (PyObject_GetBuffer(message.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    const auto* p = static_cast<const unsigned char*>(view.buf);
    size_t n = size_t(view.len);
    if (n < kc::wire::HEADER_LENGTH) kc::wire::raise_struct_error("unpack requires a buffer of 50 bytes");
    unsigned char head = p[0];
    const unsigned char* body = p + kc::wire::HEADER_LENGTH;
    size_t blen = n > kc::wire::HEADER_LENGTH ? n - kc::wire::HEADER_LENGTH - 1 : 0;
    bool reply = head == HEAD_REPLY;
    if (is_ascii(body, blen)) {  // Big5 leaves ASCII as it is
        if (reply || head == HEAD_REAL) packages_ascii(self, reply, reinterpret_cast<const char*>(body), blen);
        return;
    }
    nb::object text = nb::steal(PyUnicode_Decode(reinterpret_cast<const char*>(body), Py_ssize_t(blen), "big5", "strict"));
    if (!text.is_valid()) throw nb::python_error();
    if (reply || head == HEAD_REAL) packages_text(self, reply, text);
}

void on_message(nb::handle self, nb::handle message) {
    if (kcc::is_closed(self)) return;
    kc::Caught c = kc::guard([&] { handle_frame(self, message); });
    if (!c || kcc::is_closed(self)) return;
    nb::str line = kc::text("tcpclient_on_message -Exception " + c.text);
    kcc::handler(self, "tcpclient_on_message", [&] { report(self, line); });
}

// ---------------------------------------------------------------------------
// Connection

// The connect handler's own steps, after every connect: the channel login,
// then every subscribed item registered again with the codes of the kinds
// it was subscribed as.  Items the application put into the list itself
// have no known kind and are left alone.
void login_and_register(nb::handle self) {
    nb::object settings = nb::getattr(self, "_usersettings");
    nb::object sock = nb::getattr(self, "_tcpclient").attr("socket");
    sock.attr("sendall")(ns("EquityFeedSpec").attr("connecting")(settings.attr("userid")));
    EquityFeed& st = state(self);
    kc::feed::Registering registering(nb::cast<EquityFeed&>(self));
    nb::object items = nb::steal(PySequence_List(nb::getattr(self, "subscribes").ptr()));
    if (!items.is_valid()) throw nb::python_error();
    for (nb::handle item : items) {
        if (!PyUnicode_CheckExact(item.ptr())) continue;
        std::string key;
        if (!kc::utf8(item, key)) continue;
        auto it = st.kinds.find(key);
        if (it == st.kinds.end()) continue;
        unsigned kinds = it->second;
        for (unsigned k = 0; k < N_KINDS; ++k)
            if (kinds & (1u << k)) send_codes(self, settings.attr("userid"), true, Kind(k), item);
    }
}

// close(): the session ends, and every query still waiting answers at once.
void wake_queries(nb::handle self) {
    EquityFeed& st = state(self);
    kc::feed::end_session(st);
    std::vector<nb::object> boxes;  // taken out first: putting runs Python code
    for (auto& w : st.waiters) boxes.push_back(w->box);
    st.waiters.clear();
    for (nb::object& box : boxes) box.attr("put")(kc::feed::closed_mark());
}

// ---------------------------------------------------------------------------
// Servers and the subscription list

// The refusal of the server getters: only with on_error set.
bool refuse_servers(nb::handle self, nb::object& out) {
    if (kc::client::enabled(self) || nb::getattr(self, "on_error", nb::none()).is_none()) return false;
    nb::object refusal = error_text("MSG011");
    kc::call_if_set(self, "on_error", refusal);
    out = nb::make_tuple(false, refusal);
    return true;
}

nb::object get_current_server(nb::handle self) {
    nb::object out;
    if (refuse_servers(self, out)) return out;
    nb::object link = nb::getattr(self, "_tcpclient");
    return nb::make_tuple(link.attr("host"), link.attr("port"));
}

nb::object get_server_list(nb::handle self) {
    nb::object out;
    if (refuse_servers(self, out)) return out;
    return nb::getattr(self, "_usersettings").attr("equityfeed_server_list");
}

nb::object set_sever_by_name(nb::handle self, nb::handle servername) {
    // A client never started has no log; its refusal stands all the same.
    if (!nb::getattr(self, "logger", nb::none()).is_none())
        log(self, cat({nb::str("set_severbyname "), servername, nb::str(" begin")}));
    if (!kc::client::enabled(self)) {
        kc::call_if_set(self, "on_error", error_text("MSG011"));
        return nb::none();
    }
    nb::object server = nb::getattr(self, "_usersettings").attr("equityfeed_server_list").attr("get")(servername);
    if (server.is_none()) {
        kc::call_if_set(self, "on_error", nb::str("查無主機"));
        return nb::bool_(false);
    }
    nb::object link = nb::getattr(self, "_tcpclient");
    nb::setattr(link, "host", server.attr("ip"));
    nb::setattr(link, "port", server.attr("port"));
    nb::getattr(self, "_connect")();
    log(self, nb::str("set_severbyname OK"));
    return nb::bool_(true);
}

nb::object get_subscribe(nb::handle self) {
    if (!kc::client::enabled(self)) return nb::none();
    log(self, nb::str("get_subscribe begin"));
    nb::object list = nb::getattr(self, "subscribes");
    log(self, cat({nb::str("get_subscribe "), nb::int_(nb::len(list))}));
    return list;
}

// ---------------------------------------------------------------------------
// Documentation

std::string query_doc(const char* summary, const char* what, const char* result) {
    return std::string(" ") + summary + "\n##### Parameters \n| Name | Type | Description |\n| --- | --- | --- |\n| item | str | " +
           what + " |\n##### Returns \n" + result + "\n";
}

std::string sub_doc(const char* summary, const char* what, const char* extra = "") {
    return std::string(" ") + summary + "\n##### Parameters \n| Name | Type | Description |\n| --- | --- | --- |\n| item | str | " +
           what + " |\n##### Returns \n| Name | Type | Description |\n| --- | --- | --- |\n| | bool | 是否成功 |\n| | str | 錯誤訊息 |\n" +
           extra;
}

const char* const LISTED_INDEXES =
    "##### 指數代碼\n"
    "| 代碼 | 指數 |\n| --- | --- |\n"
    "| IX0001 | 臺股指數 |\n| TW50 | 臺灣50指數 |\n| TWMC | |\n| TWIT | |\n| TWEI | |\n| TWDP | |\n| EMP99 | |\n"
    "| CG100 | |\n| FRMSA | |\n| HC100 | |\n| EDRL2 | |\n| EDRIN | |\n| TTDRL2 | |\n| TTDRIN | |\n| SC300 | |\n"
    "| FDRL2 | |\n| FDRIN | |\n| DVA150 | |\n| DVA100 | |\n| BC30 | |\n| INE30 | |\n| ITE30 | |\n| LV30 | |\n"
    "| LB100 | |\n| BC30-1 | |\n| SMC50 | |\n| SAM50 | |\n| F4GTTE | |\n| IR0091 | |\n| IR0095 | |\n| IR0112 | |\n"
    "| IR0113 | |\n| IR0114 | |\n| IR0115 | |\n| IR0116 | |\n| IR0117 | |\n| IX0103 | |\n| IX0104 | |\n| IX0106 | |\n"
    "| IX0107 | |\n| IX0108 | |\n| IX0109 | 臺灣IPO指數 |\n| IX0110 | |\n| IX0114 | |\n";

const char* const OTC_INDEXES =
    "##### 指數代碼\n"
    "| 指數 | 代碼 |\n| --- | --- |\n"
    "| 櫃買指數 | IX0043 |\n| 富櫃五十指數 | GTSM50 |\n| 指標公債指數 | TWTBI |\n| 線上遊戲業指數 | GAME |\n"
    "| 高殖利率指數 | GTHD |\n| 勞工就業88指數 | EMP88 |\n| 櫃買薪酬指數 | GTCI |\n| 櫃買公司治理指數 | TPCGI |\n"
    "| 富櫃200報酬指數 | IR0118 |\n| 臺灣生技指數 | IX0103 |\n| 臺灣中小型公司治理指數 | IX0108 |\n"
    "| 臺灣IPO指數 | IX0109 |\n| 富櫃200指數 | IX0118 |\n";

// The docstrings live as long as the process (nanobind keeps the pointer).
const char* keep(std::string s) {
    static std::list<std::string> kept;
    kept.push_back(std::move(s));
    return kept.back().c_str();
}

}  // namespace

NB_MODULE(equityfeed, m) {
    auto cls = kcc::bind<EquityFeed>(m, SHAPE);
    g_ns = m.attr("__dict__").ptr();
    Py_INCREF(g_ns);
    builders.load("kestrel.quote.equityrecs");
    for (int r = 0; r < N_ROUTES; ++r) {
        route_names[r] = {PyUnicode_InternFromString(ROUTES[r].record), PyUnicode_InternFromString(ROUTES[r].queue),
                          PyUnicode_InternFromString(ROUTES[r].callback), PyUnicode_InternFromString(ROUTES[r].key)};
    }

    // The client's own methods, in the order the class defines them.
    auto q = [](const Query& spec) { return [&spec](nb::handle self, nb::handle item) { return query(self, item, spec); }; };
    auto s = [](const Sub& spec) { return [&spec](nb::handle self, nb::handle item) { return subscription(self, item, spec); }; };
    cls.def("get_current_server", &get_current_server,
             " 目前連結主機IP 和 PORT\n##### Returns \n| Name | Type | Description |\n| --- | --- | --- |\n"
             "| host | str | 主機IP |\n| port | str | 主機Port |\n", kc::entry)
        .def("get_server_list", &get_server_list,
             " 透過可連結主機\n##### Returns dict[Server]\n| Name | Type | Description |\n| --- | --- | --- |\n"
             "| key | str | servername |\n| value | Server | Server ip:str / port:int |\n", kc::entry)
        .def("set_sever_by_name", &set_sever_by_name, "servername"_a.none(),
             " 透過主機名稱連結主機\n##### Parameters \n| Name | Type | Description |\n| --- | --- | --- |\n"
             "| servername | str | 主機名稱 |\n", kc::entry)
        .def("get_subscribe", &get_subscribe, " 查詢已註冊商品", kc::entry)
        .def("query_base_data", q(Q_BASE), nb::sig("def query_base_data(self, item) -> BaseDataResponse"), "item"_a.none(), keep(query_doc("查詢普通個股基本資料", "股票代碼", "BaseDataResponse")), kc::entry)
        .def("query_tick_data", q(Q_TICK), nb::sig("def query_tick_data(self, item) -> TickDataResponse"), "item"_a.none(),
             keep(query_doc("查詢最後普通股競價交易即時行情資訊", "股票代碼", "TickDataResponse")), kc::entry)
        .def("query_tick_open_close", q(Q_OPEN_CLOSE), nb::sig("def query_tick_open_close(self, item) -> TickDataOpenCloseResponse"), "item"_a.none(),
             keep(query_doc("查詢最後普通股競價交易開(收)盤價資料資訊", "股票代碼", "TickDataOpenCloseResponse")), kc::entry)
        .def("query_otc_base_data", q(Q_OTC_BASE), nb::sig("def query_otc_base_data(self, item) -> OTCBaseDataResponse"), "item"_a.none(),
             keep(query_doc("查詢otc普通個股基本資料", "股票代碼", "OTCBaseDataResponse")), kc::entry)
        .def("query_otc_tick_data", q(Q_OTC_TICK), nb::sig("def query_otc_tick_data(self, item) -> TickDataResponse"), "item"_a.none(),
             keep(query_doc("查詢otc最後普通股競價交易即時行情資訊", "股票代碼", "TickDataResponse")), kc::entry)
        .def("query_otc_tick_open_close", q(Q_OTC_OPEN_CLOSE), nb::sig("def query_otc_tick_open_close(self, item) -> TickDataOpenCloseResponse"), "item"_a.none(),
             keep(query_doc("查詢otc最後普通股競價交易開(收)盤價資料資訊", "股票代碼", "TickDataOpenCloseResponse")), kc::entry)
        .def("query_index_data", q(Q_INDEX), nb::sig("def query_index_data(self, item) -> IndexDataResponse"), "item"_a.none(),
             keep(query_doc("查詢最後指數資料資訊", "指數代號", "IndexDataResponse")), kc::entry)
        .def("query_otc_index_data", q(Q_OTC_INDEX), nb::sig("def query_otc_index_data(self, item) -> IndexDataResponse"), "item"_a.none(),
             keep(query_doc("查詢最後櫃買指數資料資訊", "指數代號", "IndexDataResponse")), kc::entry)
        .def("sub_stock", s(SUB_STOCK), nb::sig("def sub_stock(self, item: str) -> Tuple[bool, str]"), "item"_a.none(), keep(sub_doc("註冊股票行情", "股票代碼")), kc::entry)
        .def("unsub_stock", s(UNSUB_STOCK), nb::sig("def unsub_stock(self, item: str) -> Tuple[bool, str]"), "item"_a.none(), keep(sub_doc("反註冊", "股票代碼")), kc::entry)
        .def("sub_otc", s(SUB_OTC), nb::sig("def sub_otc(self, item: str) -> Tuple[bool, str]"), "item"_a.none(), keep(sub_doc("註冊otc行情", "股票代碼")), kc::entry)
        .def("unsub_otc", s(UNSUB_OTC), nb::sig("def unsub_otc(self, item: str) -> Tuple[bool, str]"), "item"_a.none(), keep(sub_doc("反註冊", "股票代碼")), kc::entry)
        .def("sub_index", s(SUB_INDEX), nb::sig("def sub_index(self, item: str) -> Tuple[bool, str]"), "item"_a.none(), keep(sub_doc("註冊指數資訊", "指數代碼", LISTED_INDEXES)), kc::entry)
        .def("unsub_index", s(UNSUB_INDEX), nb::sig("def unsub_index(self, item: str) -> Tuple[bool, str]"), "item"_a.none(), keep(sub_doc("反註冊指數資訊", "指數代碼", LISTED_INDEXES)), kc::entry)
        .def("sub_otc_index", s(SUB_OTC_INDEX), nb::sig("def sub_otc_index(self, item: str) -> Tuple[bool, str]"), "item"_a.none(), keep(sub_doc("註冊櫃買指數資訊", "指數代碼", OTC_INDEXES)), kc::entry)
        .def("unsub_otc_index", s(UNSUB_OTC_INDEX), nb::sig("def unsub_otc_index(self, item: str) -> Tuple[bool, str]"), "item"_a.none(),
             keep(sub_doc("反註冊櫃買指數資訊", "指數代碼", OTC_INDEXES)), kc::entry)
        ;
    kcc::own(cls, "_tcpclient_on_message", &on_message, "message"_a.none());
    kcc::order_methods(cls, SHAPE);

    nb::dict codes;
    for (auto& [name, text] : FORMAT) codes[name] = text;
    kc::plain_class(m, "Format", nullptr, codes);
}
