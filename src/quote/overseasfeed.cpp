// OverseasFeed: the client of the foreign futures and options quote service.
//
// One link to the foreign quote server.  On every connection the client logs
// in on the channel and registers again every contract of `subscribes`.  The
// server then pushes real-time frames (head "R"), each row of which becomes a
// record handed to the application's callback of its row kind, and answers
// snapshot queries with query frames (head "S") whose rows are parked per row
// kind until the answer's end package hands them to the queries waiting.
//
// Bodies of both frame kinds: packages cut at "|" (the piece before the first
// is not read); a package is a two-character format and its detail; the
// detail holds rows cut at "@", the first row being the contract (exchange,
// symbol, month, strike, call/put, two display fields), each row cut into
// fields at U+0001; a data row names its row kind ("P1" to "P7") in field 0.
// A query package whose detail begins with "0" ends the answer.
//
// Contracts in requests are checked before they are sent: every text of a
// contract must be a text free of control characters, so nothing an
// application passes can add a field or a frame to what the server reads.
//
// Snapshot queries: a query registers itself as waiting for one contract and
// row kind, sends its request and waits.  When an answer ends, each parked
// record goes to the longest-waiting query of its kind and contract, if any,
// and is dropped otherwise; so a query is answered only with a record of
// what it asked, a record that no query waits for is never kept, and
// nothing a server sends can pile up in the client.
#include "common/client.hpp"
#include "common/feed.hpp"
#include "common/records.hpp"
#include "common/slicerecord.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace kcc = kc::client;

const char* const MODULE = "kestrel.quote.overseasfeed";

// The seven row kinds, in the order in which rows are matched and an end
// package empties the slots: trade, bid, offer, implied, high-low,
// open-close, settle.
struct Kind {
    const char* code;       // field 0 of a data row, and the Format constant's value
    const char* constant;   // the Format constant
    const char* row;        // "<row>_queue" and "<row>_temp" name its queue and slot
    const char* record;     // record class, from the module namespace
    const char* callback;   // real-time callback attribute
    const char* response;   // result class of the snapshot query
    const char* method;     // the snapshot query
    const char* title;      // first line of the query's documentation
};
const Kind KINDS[] = {
    {"P1", "TICKDATATRADE", "tickdatatrade", "FTickDataTrade", "on_tick_data_trade", "FTickDataTradeResponse",
     "query_tick_data_trade", " 查詢最後成交價量"},
    {"P2", "TICKDATABID", "tickdatabid", "FTickDataBid", "on_tick_data_bid", "FTickDataBidResponse",
     "query_tick_data_bid", " 查詢最佳買進報價"},
    {"P3", "TICKDATAOFFER", "tickdataoffer", "FTickDataOffer", "on_tick_data_offer", "FTickDataOfferResponse",
     "query_tick_data_offer", " 最佳賣出報價"},
    {"P4", "TICKDATAIMPLIED", "tickdataimplied", "FTickDataImplied", "on_tick_data_implied",
     "FTickDataImpliedResponse", "query_tick_data_implied", " 隱含買賣價量"},
    {"P5", "TICKDATAHIGHLOW", "tickdatahighlow", "FTickDataHighLow", "on_tick_data_high_low",
     "FTickDataHighLowResponse", "query_tick_data_high_low", " 查詢最高最低價"},
    {"P6", "TICKDATAOPENCLOSE", "tickdataopenclose", "FTickDataOpenclose", "on_tick_data_open_close",
     "FTickDataOpencloseResponse", "query_tick_data_open_close", " 查詢開收盤價"},
    {"P7", "TICKDATASETTLE", "tickdatasettle", "FTickDataSettle", "on_tick_data_settle", "FTickDataSettleResponse",
     "query_tick_data_settle", " 查詢結算價"},
};
constexpr int KIND_COUNT = 7;

// The order in which the class defines its queries (open-close before
// high-low), as indexes into KINDS.
const int QUERY_ORDER[] = {0, 1, 2, 3, 5, 4, 6};

// Texts of the channel and of the replies.
const char* const FUNCTION = "PT";  // function code of every foreign request and real-time package
constexpr char HEAD_REAL = 'R', HEAD_QUERY = 'S', END = '\n', SPLIT = '\x01';
constexpr Py_ssize_t HEADER_LENGTH = 50;
const char* const NO_PRODUCT = "商品不存在";
const char* const NO_RIGHT = "無此商品權限";
const char* const NO_SERVER = "查無主機";

struct OverseasFeed : kc::feed::Registrations, kc::feed::Sessions {};

// ---------------------------------------------------------------------------
// Names of the module namespace, read at each use so that an application or
// a test may replace them there.

PyObject* g_namespace = nullptr;  // the module's __dict__; the module lives as long as the process

// Interned attribute and namespace names used on every frame.
struct Names {
    PyObject* contract = nullptr;                   // "FContract"
    PyObject* record[KIND_COUNT] = {};              // record class names
    PyObject* callback[KIND_COUNT] = {};            // real-time callback attributes
    PyObject* slot[KIND_COUNT] = {};                // "<row>_temp"
    PyObject* usersettings = nullptr;               // "_usersettings"
};
Names g_names;

PyObject* intern(const std::string& s) {
    PyObject* o = PyUnicode_InternFromString(s.c_str());
    if (!o) throw nb::python_error();
    return o;  // kept for the life of the process
}

nb::object ns(PyObject* name) { return kc::global_name(g_namespace, name); }
nb::object ns(const char* name) { return ns(nb::str(name).ptr()); }

nb::object error_text(const char* code) { return ns("Error").attr(code); }

// ---------------------------------------------------------------------------
// Small helpers on the client object

nb::object settings(nb::handle self) { return nb::getattr(self, "_usersettings"); }

// A link handler that runs while or after close() drops the settings has
// nothing to do: the client no longer uses its link.
bool closed(nb::handle self) {
    PyObject* s = PyObject_GetAttr(self.ptr(), g_names.usersettings);
    if (!s) throw nb::python_error();
    bool none = s == Py_None;
    Py_DECREF(s);
    return none;
}

void log(nb::handle self, nb::handle text) { kc::client::log(self, text); }
void log(nb::handle self, const std::string& text) { log(self, kc::text(text)); }

// Calls on_error with `text` when it is set.
void report(nb::handle self, nb::handle text) { kc::call_if_set(self, "on_error", text); }

bool equals_false(nb::handle value) {
    int r = PyObject_RichCompareBool(value.ptr(), Py_False, Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void send(nb::handle self, nb::handle frame) {
    nb::getattr(self, "_tcpclient").attr("socket").attr("sendall")(frame);
}

// The five texts of a contract in a request are refused, before anything is
// built, when one is not a text or holds a control character (the request
// separator U+0001 and the end byte among them): such a value would change
// the fields or frames the server reads.
void check_contract_texts(std::initializer_list<std::pair<const char*, nb::handle>> texts) {
    for (auto& [name, value] : texts) {
        if (!PyUnicode_Check(value.ptr()))
            kc::raise_type_error(std::string(name) + " must be a text (str), not " + kc::tp_name_of(value));
        kc::feed::check_id(value, "", name);
    }
}

// The request QuoteSpec.overseasrecs(userid, head, "PT", exchange, symbol,
// ym, cp, strike), its contract checked first.
nb::object request(nb::handle self, nb::handle head, nb::handle exchange, nb::handle symbol, nb::handle ym,
                   nb::handle cp, nb::handle strike) {
    check_contract_texts({{"exchange", exchange}, {"symbol", symbol}, {"ym", ym}, {"cp", cp}, {"strike", strike}});
    return ns("QuoteSpec").attr("overseasrecs")(settings(self).attr("userid"), head, FUNCTION, exchange, symbol, ym,
                                                 cp, strike);
}

// "<label>" exchange " symbol" symbol " ym" ym " cp" cp " strike" strike,
// each value in its text form.
std::string contract_line(const char* label, nb::handle exchange, nb::handle symbol, nb::handle ym, nb::handle cp,
                          nb::handle strike) {
    return std::string(label) + kc::str(exchange) + " symbol" + kc::str(symbol) + " ym" + kc::str(ym) + " cp" +
           kc::str(cp) + " strike" + kc::str(strike);
}

// ---------------------------------------------------------------------------
// Queries waiting for an answer.
//
// Every query that has sent its request waits on a queue of its own, entered
// here with the contract and row kind it asked for.  The registry is touched
// only with the GIL held and runs no Python code while it is searched, so no
// other thread can change it meanwhile.

struct Waiter {
    uint64_t id;
    PyObject* client;         // identity only; the waiting query holds a reference
    int kind;
    std::string contract[5];  // exchange, symbol, ym, strike, cp
    nb::object box;           // the query's own queue.Queue
};

std::vector<Waiter>& waiters() {
    static auto* all = new std::vector<Waiter>();  // never destroyed: it may hold objects at exit
    return *all;
}

bool utf8_of(PyObject* o, std::string& out) { return PyUnicode_Check(o) && kc::utf8(o, out); }

// Registered for its lifetime; the caller holds the GIL throughout.
class Waiting {
public:
    Waiting(nb::handle self, int kind, std::initializer_list<nb::handle> contract) {
        static uint64_t next = 0;
        Waiter w{++next, self.ptr(), kind, {}, kc::client::new_queue()};
        int i = 0;
        for (nb::handle h : contract) utf8_of(h.ptr(), w.contract[i++]);
        id_ = w.id;
        box_ = w.box;
        waiters().push_back(std::move(w));
    }
    ~Waiting() {
        auto& all = waiters();
        for (auto it = all.begin(); it != all.end(); ++it)
            if (it->id == id_) {
                all.erase(it);
                break;
            }
    }
    nb::object box() const { return box_; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    uint64_t id_ = 0;
    nb::object box_;
};

// close(): the session ends, and every query of this client still waiting
// is woken with the closed mark.
void wake_queries(nb::handle self) {
    kc::feed::end_session(nb::cast<OverseasFeed&>(self));
    std::vector<nb::object> boxes;  // taken out first: putting runs Python code
    auto& all = waiters();
    for (auto it = all.begin(); it != all.end();) {
        if (it->client != self.ptr()) {
            ++it;
            continue;
        }
        boxes.push_back(it->box);
        it = all.erase(it);
    }
    for (nb::object& box : boxes) box.attr("put_nowait")(kc::feed::closed_mark());
}

// Hands `record` to the longest-waiting query of this client for its kind
// and contract.  Returns false when no query waits for it.
bool deliver(nb::handle self, int kind, nb::handle record) {
    static const char* const fields[5] = {"exchage", "symbol", "ym", "strike", "cp"};
    std::string values[5];
    for (int i = 0; i < 5; ++i) {
        nb::object v = nb::getattr(record, fields[i], nb::none());
        if (!utf8_of(v.ptr(), values[i])) return false;
    }
    auto& all = waiters();
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it->client != self.ptr() || it->kind != kind) continue;
        bool same = true;
        for (int i = 0; i < 5 && same; ++i) same = it->contract[i] == values[i];
        if (!same) continue;
        nb::object box = it->box;
        all.erase(it);  // one record per query
        box.attr("put_nowait")(record);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Received frames

// The body of a frame as raw UTF-8 bytes.
struct Span {
    const char* p;
    size_t n;
    std::string_view sv() const { return {p, n}; }
};

// Cuts `s` at every `sep`; `out` receives the pieces.  Fields are short: a
// plain loop beats a library search here.
void cut(Span s, char sep, std::vector<Span>& out) {
    out.clear();
    const char* b = s.p;
    const char* e = s.p + s.n;
    for (const char* q = b; q != e; ++q)
        if (*q == sep) {
            out.push_back({b, size_t(q - b)});
            b = q + 1;
        }
    out.push_back({b, size_t(e - b)});
}

// The bytes of the first `chars` characters of valid UTF-8 `s`, or npos when
// `s` holds fewer.
size_t char_prefix(Span s, int chars) {
    size_t at = 0;
    for (int i = 0; i < chars; ++i) {
        if (at >= s.n) return std::string::npos;
        unsigned char c = (unsigned char)s.p[at];
        at += c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    }
    return at <= s.n ? at : std::string::npos;
}

nb::object decode(Span s) {
    bool ascii = true;
    for (size_t i = 0; i < s.n && ascii; ++i) ascii = (unsigned char)s.p[i] < 0x80;
    if (ascii) {  // the common case, copied straight into a compact ASCII str
        PyObject* o = PyUnicode_New(Py_ssize_t(s.n), 127);
        if (!o) throw nb::python_error();
        if (s.n) memcpy(PyUnicode_DATA(o), s.p, s.n);
        return nb::steal(o);
    }
    PyObject* o = PyUnicode_DecodeUTF8(s.p, Py_ssize_t(s.n), "strict");
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

[[noreturn]] void index_error(const char* what) {
    PyErr_SetString(PyExc_IndexError, what);
    throw nb::python_error();
}

nb::list field_list(const std::vector<Span>& fields) {
    nb::list out = nb::steal<nb::list>(PyList_New(Py_ssize_t(fields.size())));
    if (!out.is_valid()) throw nb::python_error();
    for (size_t i = 0; i < fields.size(); ++i) PyList_SET_ITEM(out.ptr(), Py_ssize_t(i), decode(fields[i]).release().ptr());
    return out;
}

int kind_of(Span field0) {
    if (field0.n != 2 || field0.p[0] != 'P' || field0.p[1] < '1' || field0.p[1] > '7') return -1;
    return field0.p[1] - '1';
}

// FContract from the first seven fields of the contract row.  While the
// namespace holds the record module's own FContract (a plain dataclass whose
// __init__ only stores its seven fields in order), the fields are stored
// here directly, skipping the interpreted __init__; any other class is
// called as usual.
PyObject* g_fcontract = nullptr;  // the record module's FContract, for identity only
const char* const CONTRACT_FIELDS[7] = {"exchage", "symbol", "ym", "strike", "cp", "display_denominator",
                                        "display_multiply"};
PyObject* g_contract_fields[7] = {};  // the same, interned

nb::object contract_of(const std::vector<Span>& fields) {
    if (fields.size() < 7) index_error("contract row has fewer than 7 fields");
    nb::object cls = ns(g_names.contract);
    if (cls.ptr() != g_fcontract)
        return cls(decode(fields[0]), decode(fields[1]), decode(fields[2]), decode(fields[3]), decode(fields[4]),
                   decode(fields[5]), decode(fields[6]));
    PyTypeObject* type = (PyTypeObject*)cls.ptr();
    nb::object c = nb::steal(type->tp_alloc(type, 0));
    if (!c.is_valid()) throw nb::python_error();
    for (int i = 0; i < 7; ++i)
        if (PyObject_GenericSetAttr(c.ptr(), g_contract_fields[i], decode(fields[size_t(i)]).ptr()) != 0)
            throw nb::python_error();
    return c;
}

// The record module's slice constructors (common/slicerecord.hpp).
kc::slices::Builders builders;

// Builds a record of `kind` straight from the field bytes, while the record
// module allows it: a new reference, or nullptr (no error set).
PyObject* record_from_bytes(int kind, const kc::slices::Contract& contract, const std::vector<Span>& fields) {
    kc::slices::Slice f[64];
    if (fields.size() > std::size(f)) return nullptr;
    for (size_t i = 0; i < fields.size(); ++i) f[i] = {fields[i].p, fields[i].n};
    nb::object cls = ns(g_names.record[kind]);
    return builders.build(cls.ptr(), contract, f, fields.size());
}

// A record of `kind`: built straight from the field bytes while the record
// module allows it, else its class called on the contract and field list.
nb::object build_record(int kind, nb::handle contract, const std::vector<Span>& fields) {
    kc::slices::Contract c;
    c.object = contract.ptr();
    if (PyObject* rec = record_from_bytes(kind, c, fields)) return nb::steal(rec);
    return ns(g_names.record[kind])(contract, field_list(fields));
}

// A record of `kind` whose contract is the row `head`, without making the
// contract: only while the namespace holds the record module's own
// FContract, whose fields would be exactly the first seven texts of `head`.
// Nullptr (no error set) when the record must be built the usual way.
PyObject* record_with_head(int kind, const std::vector<Span>& head, const std::vector<Span>& fields) {
    nb::object cls = ns(g_names.contract);
    if (cls.ptr() != g_fcontract || head.size() < 7) return nullptr;
    kc::slices::Slice h[7];
    for (size_t i = 0; i < 7; ++i) h[i] = {head[i].p, head[i].n};
    kc::slices::Contract c;
    c.names = g_contract_fields;
    c.f = h;
    c.n = 7;
    return record_from_bytes(kind, c, fields);
}

// Query frame: data rows are parked per kind; an end package hands the
// parked records to the queries waiting and empties the slots.
void query_frame(nb::handle self, const std::vector<Span>& packages) {
    std::vector<Span> rows, fields;
    rows.reserve(8);
    fields.reserve(32);
    for (size_t i = 1; i < packages.size(); ++i) {
        Span pkg = packages[i];
        size_t at = char_prefix(pkg, 2);
        if (at == std::string::npos || at >= pkg.n) index_error("package has no detail");
        Span detail{pkg.p + at, pkg.n - at};
        if (detail.p[0] == '0') {
            for (int k = 0; k < KIND_COUNT; ++k) {
                nb::object parked = nb::steal(PyObject_GetAttr(self.ptr(), g_names.slot[k]));
                if (!parked.is_valid()) throw nb::python_error();
                if (parked.is_none()) continue;
                if (PyObject_SetAttr(self.ptr(), g_names.slot[k], Py_None) != 0) throw nb::python_error();
                deliver(self, k, parked);
            }
            continue;
        }
        cut(detail, '@', rows);
        cut(rows[0], SPLIT, fields);
        nb::object contract = contract_of(fields);
        for (size_t r = 0; r < rows.size(); ++r) {
            cut(rows[r], SPLIT, fields);
            int k = kind_of(fields[0]);
            if (k < 0) continue;
            nb::object record = build_record(k, contract, fields);
            if (PyObject_SetAttr(self.ptr(), g_names.slot[k], record.ptr()) != 0) throw nb::python_error();
        }
    }
}

// Real-time frame: every row of a "PT" package whose kind has a callback
// set becomes a record passed to that callback at once.
void real_frame(nb::handle self, const std::vector<Span>& packages) {
    std::vector<Span> rows, head, fields;
    rows.reserve(8);
    head.reserve(16);
    fields.reserve(32);
    for (size_t i = 1; i < packages.size(); ++i) {
        Span pkg = packages[i];
        if (pkg.n < 2 || pkg.p[0] != 'P' || pkg.p[1] != 'T') continue;
        Span detail{pkg.p + 2, pkg.n - 2};
        // "PT" and the end byte alone, wherever it sits: as the last package
        // its end byte is the frame's, cut off the body.
        if (detail.n == 0 ? i + 1 == packages.size() : detail.n == 1 && detail.p[0] == END) continue;
        cut(detail, '@', rows);
        cut(rows[0], SPLIT, head);
        if (head.size() < 7) index_error("contract row has fewer than 7 fields");
        nb::object contract;  // built when a row is delivered
        for (size_t r = 0; r < rows.size(); ++r) {
            const std::vector<Span>* row = &head;
            if (r > 0) {
                cut(rows[r], SPLIT, fields);
                row = &fields;
            }
            int k = kind_of((*row)[0]);
            if (k < 0) continue;
            nb::object cb = nb::steal(PyObject_GetAttr(self.ptr(), g_names.callback[k]));
            if (!cb.is_valid()) throw nb::python_error();
            if (cb.is_none()) continue;
            nb::object record = nb::steal(contract.is_valid() ? nullptr : record_with_head(k, head, *row));
            if (!record.is_valid()) {
                if (!contract.is_valid()) contract = contract_of(head);
                record = build_record(k, contract, *row);
            }
            kc::call_application1(cb, record);
            if (closed(self)) return;  // the callback closed the client: no callback follows close()
        }
    }
}

void handle_frame(nb::handle self, nb::handle message) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (!PyBytes_Check(message.ptr()))
        kc::raise_type_error("a frame must be bytes, not " + kc::tp_name_of(message));
    PyBytes_AsStringAndSize(message.ptr(), &data, &size);
    if (size < HEADER_LENGTH) {
        nb::object err = nb::module_::import_("struct").attr("error");
        PyErr_Format(err.ptr(), "unpack requires a buffer of %d bytes", int(HEADER_LENGTH));
        throw nb::python_error();
    }
    char head = data[0];
    if (head != HEAD_QUERY && head != HEAD_REAL) return;
    // The body without the frame's end byte, so that no field carries it.
    Span body{data + HEADER_LENGTH, size_t(size - HEADER_LENGTH)};
    if (body.n > 0 && body.p[body.n - 1] == END) --body.n;
    // Cutting the raw bytes at ASCII separators gives the pieces that cutting
    // the decoded text would; the whole body must be UTF-8 first.
    bool ascii = true;
    for (size_t i = 0; i < body.n && ascii; ++i) ascii = (unsigned char)body.p[i] < 0x80;
    if (!ascii) decode(body);
    if (!memchr(body.p, '|', body.n)) return;
    std::vector<Span> packages;
    packages.reserve(8);
    cut(body, '|', packages);
    if (head == HEAD_QUERY)
        query_frame(self, packages);
    else
        real_frame(self, packages);
}

void on_message(nb::handle self, nb::handle message) {
    kc::Caught c = kc::guard([&] {
        if (!closed(self)) handle_frame(self, message);
    });
    if (!c) return;
    nb::str line = kc::text("tcpclient_on_message -Exception " + c.text);
    kcc::handler(self, "tcpclient_on_message", [&] { kcc::report_from_link(self, line); });
}

// ---------------------------------------------------------------------------
// Connection: the channel login, then every subscription registered again;
// run by the shared connect handler, inside its guard.

void login_and_register(nb::handle self) {
    nb::object spec = ns("QuoteSpec");
    send(self, spec.attr("connecting")(settings(self).attr("userid")));
    // A copy, taken at once, so subscriptions changed meanwhile on another
    // thread never disturb the loop; the registration lock keeps a
    // subscription from slipping between the copy and this link.
    kc::feed::Registering registering(nb::cast<OverseasFeed&>(self));
    nb::list keys = nb::steal<nb::list>(PySequence_List(nb::getattr(self, "subscribes").ptr()));
    if (!keys.is_valid()) throw nb::python_error();
    for (nb::handle key : keys)
        send(self, request(self, spec.attr("FREG_ITEM"), key.attr("exchage"), key.attr("symbol"), key.attr("ym"),
                           key.attr("cp"), key.attr("strike")));
}

// ---------------------------------------------------------------------------
// Subscriptions

// Whether two contract keys are equal: their seven fields equal in turn.
// Compared here on the fields themselves, texts and numbers, so no Python
// code runs (and no other thread) while `subscribes` is searched.
const char* const KEY_FIELDS[] = {"exchage", "symbol", "ym", "strike", "cp", "display_denominator", "display_multiply"};

bool same_key(nb::handle a, nb::handle b) {
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) {
        int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
        if (r < 0) throw nb::python_error();
        return r == 1;
    }
    for (const char* f : KEY_FIELDS) {
        nb::object x = nb::getattr(a, f), y = nb::getattr(b, f);
        int r = PyObject_RichCompareBool(x.ptr(), y.ptr(), Py_EQ);
        if (r < 0) throw nb::python_error();
        if (r == 0) return false;
    }
    return true;
}

Py_ssize_t find_key(nb::handle list, nb::handle key) {
    nb::list items = nb::steal<nb::list>(PySequence_List(list.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < Py_ssize_t(items.size()); ++i)
        if (same_key(items[i], key)) return i;
    return -1;
}

nb::object contract_key(nb::handle exchange, nb::handle symbol, nb::handle ym, nb::handle cp, nb::handle strike) {
    return ns(g_names.contract)(exchange, symbol, ym, strike, cp, 0, 0);
}

nb::tuple pair(bool ok, nb::handle text) { return nb::make_tuple(nb::bool_(ok), text); }

// The error text `code`, reported to on_error and returned for the answer.
nb::object reported(nb::handle self, const char* code) {
    nb::object msg = error_text(code);
    report(self, msg);
    return msg;
}

// A refusal answered (False, text), the text reported first.
nb::tuple refused(nb::handle self, const char* code) { return pair(false, reported(self, code)); }

// A subscription change that failed: "<method> -Exception <detail>" reported
// and logged, the answer (False, "<answer><detail>").
nb::tuple failed(nb::handle self, const char* method, const char* answer, const std::string& detail) {
    std::string text = std::string(method) + " -Exception " + detail;
    report(self, kc::text(text));
    log(self, text);
    return pair(false, kc::text(answer + detail));
}

void require_texts(nb::handle exchange, nb::handle symbol, nb::handle ym, nb::handle cp, nb::handle strike) {
    kc::require_exact(exchange, &PyUnicode_Type, "exchange");
    kc::require_exact(symbol, &PyUnicode_Type, "symbol");
    kc::require_exact(ym, &PyUnicode_Type, "ym");
    kc::require_exact(cp, &PyUnicode_Type, "cp");
    kc::require_exact(strike, &PyUnicode_Type, "strike");
}

nb::object subscribe(nb::handle self, nb::handle exchange, nb::handle symbol, nb::handle ym, nb::handle cp,
                     nb::handle strike) {
    require_texts(exchange, symbol, ym, cp, strike);
    nb::object result;
    kc::Caught c = kc::guard([&] {
        if (!kc::client::enabled(self)) {
            result = refused(self, "MSG011");
            return;
        }
        std::string line = contract_line("subscribe exchange", exchange, symbol, ym, cp, strike);
        log(self, line + "begin");
        nb::object list = nb::getattr(self, "subscribes");
        nb::object limit = settings(self).attr("fqoute_max_reg_counts");
        int full = PyObject_RichCompareBool(nb::int_(nb::len(list)).ptr(), limit.ptr(), Py_GE);
        if (full < 0) throw nb::python_error();
        if (full) {
            result = refused(self, "MSG013");
            return;
        }
        if (equals_false(ns("Common").attr("check_symbol")(exchange, symbol))) {
            result = pair(false, nb::str(NO_PRODUCT));
            return;
        }
        nb::object key = contract_key(exchange, symbol, ym, cp, strike);
        kc::feed::Registering registering(nb::cast<OverseasFeed&>(self));
        send(self, request(self, ns("QuoteSpec").attr("FREG_ITEM"), exchange, symbol, ym, cp, strike));
        if (find_key(list, key) < 0) nb::borrow<nb::list>(list).append(key);
        log(self, line + " finished");
        result = pair(true, nb::str(""));
    });
    if (!c) return result;
    return failed(self, "subscribe_tradebidoffer", "註冊商品發生失敗 ", c.text);
}

nb::object unsubscribe(nb::handle self, nb::handle exchange, nb::handle symbol, nb::handle ym, nb::handle cp,
                       nb::handle strike) {
    require_texts(exchange, symbol, ym, cp, strike);
    nb::object result;
    kc::Caught c = kc::guard([&] {
        if (!kc::client::enabled(self)) {
            result = refused(self, "MSG011");
            return;
        }
        std::string line = contract_line("unsubscribe_ exchange", exchange, symbol, ym, cp, strike);
        log(self, line + "begin");
        nb::object key = contract_key(exchange, symbol, ym, cp, strike);
        kc::feed::Registering registering(nb::cast<OverseasFeed&>(self));
        send(self, request(self, ns("QuoteSpec").attr("FUNREG_ITEM"), exchange, symbol, ym, cp, strike));
        nb::object list = nb::getattr(self, "subscribes");
        Py_ssize_t at = find_key(list, key);
        // Removed by value, so an entry moved meanwhile by another thread is
        // still the one removed.
        if (at >= 0) list.attr("remove")(key);
        log(self, line + " finished");
        result = pair(true, nb::str(""));
    });
    if (!c) return result;
    return failed(self, "unsubscribe_tradebidoffer", "反註冊發生失敗 ", c.text);
}

nb::object get_subscribe(nb::handle self) {
    if (!kc::client::enabled(self)) return nb::none();
    nb::object list = nb::getattr(self, "subscribes");
    log(self, "get_subscribe begin");
    log(self, "get_subscribe " + std::to_string(nb::len(list)));
    return list;
}

// ---------------------------------------------------------------------------
// Snapshot queries

// The record's text in the response line: its class and fields in order.
std::string record_text(nb::handle record) {
    std::string out = kc::str(nb::handle((PyObject*)Py_TYPE(record.ptr())).attr("__name__"));
    out += "(";
    nb::object fields = nb::getattr(record, "__dict__", nb::none());
    bool first = true;
    if (fields.is_valid() && PyDict_Check(fields.ptr()))
        for (auto [k, v] : nb::borrow<nb::dict>(fields)) {
            if (!first) out += ", ";
            first = false;
            out += kc::str(k) + "=" + kc::repr(v);
        }
    return out + ")";
}

nb::object query(nb::handle self, int k, nb::handle exchange, nb::handle symbol, nb::handle ym, nb::handle strike,
                 nb::handle cp) {
    const Kind& kind = KINDS[k];
    std::string name = std::string("query_") + kind.row;
    auto response = [&](bool ok, nb::handle error, nb::handle data) {
        return ns(kind.response)("ok"_a = nb::bool_(ok), "error"_a = error, "data"_a = data);
    };
    nb::object result;
    bool timed_out = false, ended = false;
    const kc::feed::Session session(self, nb::cast<OverseasFeed&>(self));
    kc::Caught c = kc::guard([&] {
        if (!kc::client::enabled(self)) {
            result = response(false, reported(self, "MSG011"), nb::none());
            return;
        }
        std::string line = contract_line((name + " exchange").c_str(), exchange, symbol, ym, cp, strike);
        log(self, line + "begin");
        if (session.ended()) {
            ended = true;
            return;
        }
        nb::object link = nb::getattr(self, "_tcpclient");
        if (equals_false(link.attr("connected"))) {
            result = response(false, reported(self, "MSG014"), nb::none());
            return;
        }
        if (equals_false(ns("Common").attr("check_symbol")(exchange, symbol))) {
            result = response(false, nb::str(NO_RIGHT), nb::none());
            return;
        }
        kc::feed::refuse_on_own_thread(self);
        nb::object frame = request(self, ns("QuoteSpec").attr("FHEAD_QUERY"), exchange, symbol, ym, cp, strike);
        // Waiting before the request leaves, so no answer can come first.
        Waiting waiting(self, k, {exchange, symbol, ym, strike, cp});
        if (session.ended()) {  // never on a later session's link
            ended = true;
            return;
        }
        send(self, frame);
        nb::object timeout = nb::getattr(self, "timeoutinterval");
        // None would wait for ever: the wait is always bounded.
        if (timeout.is_none()) throw nb::value_error("timeoutinterval must be a number of seconds, not None");
        nb::object record;
        try {
            nb::dict kwargs;
            kwargs["timeout"] = timeout;
            record = kc::wait_get(waiting.box(), nb::make_tuple(), kwargs, kc::feed::closed_mark());
        } catch (nb::python_error& e) {
            if (!e.matches(nb::module_::import_("queue").attr("Empty"))) throw;
            timed_out = true;
            return;
        }
        if (record.is(kc::feed::closed_mark())) {
            ended = true;
            return;
        }
        log(self, line + " response" + record_text(record));
        result = response(true, nb::str(""), record);
    });
    // A query that close() woke or ended, or that failed once another thread
    // closed the client (start() may have followed already), tells nobody but
    // the log.
    const bool closed_meanwhile = session.ended();
    if (ended || (c && closed_meanwhile)) {
        log(self, name + (ended ? std::string(" -closed") : " -Exception " + c.text));
        return response(false, kc::feed::closed_refusal(MODULE), nb::none());
    }
    if (timed_out) {
        std::string text = name + " -timeout";
        if (!closed_meanwhile) report(self, kc::text(text));
        log(self, text);
        return response(false, nb::str("timeout"), nb::none());
    }
    if (!c) return result;
    std::string text = name + " -Exception " + c.text;
    report(self, kc::text(text));
    log(self, text);
    return response(false, kc::text(c.text), nb::none());
}

template <int K>
nb::object query_kind(nb::handle self, nb::handle exchange, nb::handle symbol, nb::handle ym, nb::handle strike,
                      nb::handle cp) {
    return query(self, K, exchange, symbol, ym, strike, cp);
}

// ---------------------------------------------------------------------------
// Server selection

nb::object get_server_list(nb::handle self) {
    if (!kc::client::enabled(self) && !nb::getattr(self, "on_error").is_none()) {
        return refused(self, "MSG011");
    }
    return settings(self).attr("overseasfeed_server_list");
}

nb::object get_current_server(nb::handle self) {
    if (!kc::client::enabled(self) && !nb::getattr(self, "on_error").is_none()) {
        return refused(self, "MSG011");
    }
    nb::object link = nb::getattr(self, "_tcpclient");
    return nb::make_tuple(link.attr("host"), link.attr("port"));
}

nb::object set_sever_by_name(nb::handle self, nb::handle servername) {
    log(self, "set_severbyname " + kc::str(servername) + " begin");
    if (!kc::client::enabled(self)) {
        report(self, error_text("MSG011"));
        return nb::none();
    }
    nb::object server = settings(self).attr("overseasfeed_server_list").attr("get")(servername);
    if (server.is_none()) {
        report(self, nb::str(NO_SERVER));
        return nb::bool_(false);
    }
    nb::object link = nb::getattr(self, "_tcpclient");
    nb::setattr(link, "host", server.attr("ip"));
    nb::setattr(link, "port", server.attr("port"));
    nb::getattr(self, "_connect")();
    log(self, "set_severbyname OK");
    return nb::bool_(true);
}

// ---------------------------------------------------------------------------
// Documentation texts

const char* const CONTRACT_PARAMS =
    "\n\n##### Parameters \n"
    "| Name | Type | Description |\n"
    "| --- | --- | --- |\n"
    "| exchange | str | 交易所 |\n"
    "| symbol | str | 商品代號 |\n"
    "| ym | str | 年月 |\n"
    "| cp | str | CP |\n"
    "| strike | str | 履約價 |\n";

std::string query_doc(const Kind& k) {
    return std::string(k.title) + CONTRACT_PARAMS + "\n##### Returns \n" + k.response + "\n";
}

std::string subscribe_doc(const char* title) {
    return std::string(title) + CONTRACT_PARAMS +
           "\n##### Returns \n"
           "| Type | Description |\n"
           "| --- | --- |\n"
           "|bool|是否成功|\n"
           "|str|錯誤訊息|\n";
}

const char* const SERVER_DOC =
    " 透過主機名稱連結主機\n\n##### Parameters \n"
    "| Name | Type | Description |\n"
    "| --- | --- | --- |\n"
    "| servername | str | 主機名稱 |\n";
const char* const CURRENT_DOC =
    " 目前連結主機IP 和 PORT\n\n##### Returns \n"
    "| Name | Type | Description |\n"
    "| --- | --- | --- |\n"
    "| host | str | 主機IP |\n"
    "| port | str | 主機Port |\n";
const char* const LIST_DOC =
    " 透過可連結主機\n\n##### Returns dict[Server]\n"
    "| Name | Type | Description |\n"
    "| --- | --- | --- |\n"
    "| key | str | servername |\n"
    "| value | Server | Server ip:str / port:int |\n";

// Texts that live as long as the process (nanobind keeps the pointers).
const char* keep(std::string s) { return (new std::string(std::move(s)))->c_str(); }

using QueryFn = nb::object (*)(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle);
const QueryFn QUERIES[KIND_COUNT] = {&query_kind<0>, &query_kind<1>, &query_kind<2>, &query_kind<3>,
                                     &query_kind<4>, &query_kind<5>, &query_kind<6>};

// The ten callbacks; none has a class-level value.
const std::vector<kcc::Callback> CALLBACKS = {
    {"on_error", kcc::ANY_CALLBACK},
    {"on_connected", kcc::ANY_CALLBACK},
    {kc::names::ON_DISONNECTED, kcc::ANY_CALLBACK},
    {"on_tick_data_trade", "Optional[Callable[[Any, FTickDataTrade], None]]"},
    {"on_tick_data_bid", "Optional[Callable[[Any, FTickDataBid], None]]"},
    {"on_tick_data_offer", "Optional[Callable[[Any, FTickDataOffer], None]]"},
    {"on_tick_data_implied", "Optional[Callable[[Any, FTickDataImplied], None]]"},
    {"on_tick_data_high_low", "Optional[Callable[[Any, FTickDataHighLow], None]]"},
    {"on_tick_data_open_close", "Optional[Callable[[Any, FTickDataOpenclose], None]]"},
    {"on_tick_data_settle", "Optional[Callable[[Any, FTickDataSettle], None]]"},
};

// Each row kind owns a reply queue and a reply slot, in the kinds' order.
const char* const ROWS[] = {"tickdatatrade",   "tickdatabid",       "tickdataoffer", "tickdataimplied",
                            "tickdatahighlow", "tickdataopenclose", "tickdatasettle"};

const kcc::Shape SHAPE{
    .module = MODULE,
    .cls = "OverseasFeed",
    .doc = "外期行情\n   註冊接收即時和查詢\n",
    .prefix = "overseasfeed",
    .kind = kcc::Kind::Link,
    .imports = {{"typing", "Tuple"}, {"kestrel.core.tcpclient"}, {"kestrel.core.logger"},
                {"kestrel.core.error"}, {"kestrel.quote.overseasrecs"}},
    .channel = {"QuoteSpec", "API", "QuoteSpec", "FHEAD_REAL", "FHEAD_QUERY"},
    .permission_as_bool = true,  // `_enabled` is True for a true flag, False for any other
    .callbacks = CALLBACKS,
    .attrs = kcc::attrs(kcc::link_head(), kcc::callback_attrs(CALLBACKS), kcc::each(ROWS, "_queue", kcc::queue),
                        kcc::each(ROWS, "_temp", [](std::string n) { return kcc::cleared(kcc::none(n)); }),
                        kcc::cleared(kcc::list("subscribes")), kcc::number("timeoutinterval", 30), kcc::throttle()),
    .close_doc = "關閉物件 ",
    .on_connect = &login_and_register,
    .on_close = &wake_queries,
    .methods = kcc::methods(kcc::link_start(), kcc::server_methods(), "get_subscribe", "query_tick_data_trade",
                            "query_tick_data_bid", "query_tick_data_offer", "query_tick_data_implied",
                            "query_tick_data_open_close", "query_tick_data_high_low", "query_tick_data_settle",
                            "subscribe", "unsubscribe", kcc::link_handlers(), "close"),
};

}  // namespace

NB_MODULE(overseasfeed, m) {
    nb::class_<OverseasFeed> cls = kcc::bind<OverseasFeed>(m, SHAPE);

    g_namespace = m.attr("__dict__").ptr();
    g_names.contract = intern("FContract");
    g_fcontract = ns(g_names.contract).release().ptr();  // kept: compared by identity at each use
    builders.load("kestrel.quote.overseasrecs");
    for (int i = 0; i < 7; ++i) g_contract_fields[i] = intern(CONTRACT_FIELDS[i]);
    g_names.usersettings = intern("_usersettings");
    for (int k = 0; k < KIND_COUNT; ++k) {
        g_names.record[k] = intern(KINDS[k].record);
        g_names.callback[k] = intern(KINDS[k].callback);
        g_names.slot[k] = intern(std::string(KINDS[k].row) + "_temp");
    }

    // The client's own methods and message handler.
    cls.def("get_current_server", &get_current_server, CURRENT_DOC, kc::entry)
        .def("get_server_list", &get_server_list, LIST_DOC, kc::entry)
        .def("set_sever_by_name", &set_sever_by_name, "servername"_a.none(), SERVER_DOC, kc::entry)
        .def("get_subscribe", &get_subscribe, " 查詢已註冊商品 ", kc::entry);
    for (int k : QUERY_ORDER) {
        const Kind& kind = KINDS[k];
        cls.def(kind.method, QUERIES[k], "exchange"_a.none(), "symbol"_a.none(), "ym"_a.none(), "strike"_a.none(),
                "cp"_a.none(),
                nb::sig(keep(std::string("def ") + kind.method +
                             "(self, exchange, symbol, ym, strike, cp) -> \"" + kind.response + "\"")),
                keep(query_doc(kind)), kc::entry);
    }
    const char* subscribe_sig =
        "(self, exchange: \"str\", symbol: \"str\", ym: \"str\", cp: \"str\", strike: \"str\") -> \"Tuple[bool, str]\"";
    cls.def("subscribe", &subscribe, "exchange"_a.none(), "symbol"_a.none(), "ym"_a.none(), "cp"_a.none(),
            "strike"_a.none(), nb::sig(keep(std::string("def subscribe") + subscribe_sig)), keep(subscribe_doc(" 註冊")), kc::entry)
        .def("unsubscribe", &unsubscribe, "exchange"_a.none(), "symbol"_a.none(), "ym"_a.none(), "cp"_a.none(),
             "strike"_a.none(), nb::sig(keep(std::string("def unsubscribe") + subscribe_sig)),
             keep(subscribe_doc(" 反註冊")), kc::entry);
    kcc::own(cls, "_tcpclient_on_message", &on_message, "message"_a.none());
    kcc::order_methods(cls, SHAPE);

    nb::dict format;
    for (const Kind& k : KINDS) format[k.constant] = k.code;
    kc::plain_class(m, "Format", nullptr, format);
}
