// HomeFeed: the client of the domestic futures and options quote service.
//
// Seven streams share one link.  The application subscribes products (or
// indices) to streams; the server then pushes real-time frames, each of one
// or more packages, which become records handed to the stream's callback on
// the link's thread.  A snapshot query sends one request and waits for the
// stream's reply, which the message handler completes into the stream's
// queue.  Every new link logs in on the channel and registers again every
// subscription exactly as it was first registered.
#include "common/client.hpp"
#include "common/feed.hpp"
#include "common/records.hpp"
#include "common/slicerecord.hpp"
#include "common/wireframe.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

namespace kcc = kc::client;

const char* const MODULE = "kestrel.quote.homefeed";

// The seven streams; each owns a reply queue, a reply slot and a
// subscription list named after it.
const char* const STREAMS[] = {"i020", "i021", "i022", "i023", "i060", "i080", "i082"};
enum { I020, I021, I022, I023, I060, I080, I082, NSTREAMS };

struct HomeFeed : kc::feed::Registrations, kc::feed::Sessions {};

void login_and_register(nb::handle self);
void wake_queries(nb::handle self);

const kcc::Shape SHAPE{
    .module = MODULE,
    .cls = "HomeFeed",
    .doc = "內期行情\n註冊接收即時和查詢",
    .prefix = "homefeed",
    .kind = kcc::Kind::Link,
    .imports = {{"typing", "Tuple"}, {"kestrel.core.tcpclient"}, {"kestrel.core.logger"},
                {"kestrel.core.common"}, {"kestrel.core.error"}, {"kestrel.quote.homerecs"}},
    .channel = {"QuoteSpec", "API", "QuoteSpec", "HEAD_REAL", "HEAD_QUERY"},
    // The ten callbacks; each is None at class level until the application
    // assigns it, and only on_error has an instance value from the start.
    .callbacks = {{"on_error", kcc::ANY_CALLBACK, true},
                  {"on_connected", kcc::ANY_CALLBACK, true},
                  {kc::names::ON_DISONNECTED, kcc::ANY_CALLBACK, true},
                  {"on_tick_data_trade", "Optional[Callable[[Any, DTickDataTrade], None]]", true},
                  {"on_tick_data_high_low", "Optional[Callable[[Any, DTickDataHighLow], None]]", true},
                  {"on_index_data", "Optional[Callable[[Any, DIndexData], None]]", true},
                  {"on_tick_data_bid_offer", "Optional[Callable[[Any, DTickDataBidOffer], None]]", true},
                  {"on_tick_data_before_trade", "Optional[Callable[[Any, DTickDataBeforeTrade], None]]", true},
                  {"on_tick_data_before_bid_offer", "Optional[Callable[[Any, DTickDataBeforeBidOffer], None]]", true},
                  {"on_tick_data_open", "Optional[Callable[[Any, DTickDataOpen], None]]", true}},
    .attrs = kcc::attrs(kcc::link_head(), kcc::none("on_error"), kcc::each(STREAMS, "_queue", kcc::queue),
                        kcc::each(STREAMS, "_temp", [](std::string n) { return kcc::cleared(kcc::none(n)); }),
                        kcc::each(STREAMS, "_subscribes", [](std::string n) { return kcc::cleared(kcc::list(n)); }),
                        kcc::number("timeoutinterval", 30), kcc::throttle()),
    .error_prefix = "tcpclient_on_connected -Exception ",
    .report_error_first = true,
    .callback_passes_error = true,
    .skips_false_callback = true,
    .on_connect = &login_and_register,
    .on_close = &wake_queries,
    .needs = {"QuoteSpec", "Common", "Error", "DTickDataTrade", "DTickDataHighLow", "DTickDataBeforeTrade",
              "DTickDataOpen", "DIndexData", "DTickDataBidOffer", "DTickDataBeforeBidOffer", "DTickDataTradeResponse",
              "DTickDataHighLowResponse", "DTickDataBeforeTradeResponse", "DTickDataOpenResponse",
              "DIndexDataResponse", "DTickDataBidOfferResponse", "DTickDataBeforeBidOfferResponse"},
    .methods = kcc::methods(kcc::link_start(), kcc::server_methods(), "get_subscribe_trade_bid_offer",
                            "get_subscribe_highlow", "get_subscribe_index_data", "get_subscribe_open",
                            "query_tick_data_trade", "query_tick_data_high_low", "query_tick_data_before_trade",
                            "query_tick_data_open", "query_index_data", "query_tick_data_bid_offer",
                            "query_tick_data_before_bid_offer", "subscribe_trade_bid_offer",
                            "unsubscribe_trade_bid_offer", "subscribe_high_low", "unsubscribe_high_low",
                            "subscribe_open", "unsubscribe_open", "subscribe_index_data", "unsubscribe_index_data",
                            kcc::link_handlers(), "close"),
};

// What the table does not hold: the kind each index was subscribed with,
// and the query gates of the seven streams.
void init(nb::handle self) {
    kcc::init_instance<HomeFeed>(self);
    kcc::init(self, SHAPE);
    nb::setattr(self, "_index_kinds", nb::dict());
    kc::feed::init_gates(self, STREAMS);
}

void close_feed(nb::handle self) {
    kcc::close(self, SHAPE);
    nb::setattr(self, "_index_kinds", nb::dict());
}

// ---------------------------------------------------------------------------
// The streams and their codes

struct Stream {
    const char* request;   // request code of a `QuoteSpec.data` request
    const char* xcode;     // X code of a `QuoteSpec.xdata` request, or null
    const char* heads[2];  // format codes of its replies and packages
    const char* record;    // record class, in the module namespace
    const char* response;  // result class of its snapshot query
    const char* callback;  // real-time callback
    const char* key;       // the record's field that names the product
};

const Stream STREAM[NSTREAMS] = {
    {"20", "X020", {"21", "51"}, "DTickDataTrade", "DTickDataTradeResponse", "on_tick_data_trade", "commodityid"},
    {"21", "X021", {"25", "55"}, "DTickDataHighLow", "DTickDataHighLowResponse", "on_tick_data_high_low",
     "commodityid"},
    {"22", nullptr, {"27", "57"}, "DTickDataBeforeTrade", "DTickDataBeforeTradeResponse",
     "on_tick_data_before_trade", "commodityid"},
    {"23", nullptr, {"26", "56"}, "DTickDataOpen", "DTickDataOpenResponse", "on_tick_data_open", "commodityid"},
    {"60", "X060", {"15", nullptr}, "DIndexData", "DIndexDataResponse", "on_index_data", "index_kind"},
    {"80", "X080", {"22", "52"}, "DTickDataBidOffer", "DTickDataBidOfferResponse", "on_tick_data_bid_offer",
     "commodityid"},
    {"82", nullptr, {"28", "58"}, "DTickDataBeforeBidOffer", "DTickDataBeforeBidOfferResponse",
     "on_tick_data_before_bid_offer", "commodityid"},
};

// Field separators of the channel: a request id holding one is refused.
// 0x01 joins the fields of an X request; "@" and "|" cut packages and
// fields of what the server sends back.
const std::string_view SEPARATORS = "@|";

// Interned attribute names, made at module load (they live as long as the
// process).
struct Names {
    PyObject* temp[NSTREAMS];
    PyObject* queue[NSTREAMS];
    PyObject* callback[NSTREAMS];
    PyObject* record[NSTREAMS];
    PyObject* globals;  // the module's namespace
};
Names N;

PyObject* intern(const std::string& s) {
    PyObject* o = PyUnicode_InternFromString(s.c_str());
    if (!o) throw nb::python_error();
    return o;
}

void make_names(nb::module_& m) {
    for (int i = 0; i < NSTREAMS; ++i) {
        N.temp[i] = intern(std::string(STREAMS[i]) + "_temp");
        N.queue[i] = intern(std::string(STREAMS[i]) + "_queue");
        N.callback[i] = intern(STREAM[i].callback);
        N.record[i] = intern(STREAM[i].record);
    }
    N.globals = PyModule_GetDict(m.ptr());
    Py_INCREF(N.globals);
}

// The stream whose format codes hold the code `p[0, n)`, or -1: two
// characters, or four beginning with "X".
int stream_of(const char* p, size_t n) {
    if (n == 4 && p[0] == 'X' && p[1] == '0') {
        std::string_view c(p, 4);
        if (c == "X020") return I020;
        if (c == "X021") return I021;
        if (c == "X060") return I060;
        if (c == "X080") return I080;
        return -1;
    }
    if (n != 2) return -1;
    switch (p[0] * 256 + p[1]) {
        case '2' * 256 + '1': case '5' * 256 + '1': return I020;
        case '2' * 256 + '5': case '5' * 256 + '5': return I021;
        case '2' * 256 + '7': case '5' * 256 + '7': return I022;
        case '2' * 256 + '6': case '5' * 256 + '6': return I023;
        case '1' * 256 + '5': return I060;
        case '2' * 256 + '2': case '5' * 256 + '2': return I080;
        case '2' * 256 + '8': case '5' * 256 + '8': return I082;
        default: return -1;
    }
}

// ---------------------------------------------------------------------------
// Message dispatch

[[noreturn]] void raise_now() { throw nb::python_error(); }

// A text field from the body bytes `p[0, n)`: a compact ASCII str when the
// body is ASCII, else decoded (the body is valid UTF-8 and the cuts fall on
// ASCII separators).
PyObject* field(const char* p, size_t n, bool ascii) {
    if (!ascii) return PyUnicode_DecodeUTF8(p, (Py_ssize_t)n, "strict");
    if (n <= 1) return PyUnicode_FromStringAndSize(p, (Py_ssize_t)n);  // the interpreter's shared texts
    PyObject* s = PyUnicode_New((Py_ssize_t)n, 127);
    if (s) std::memcpy(PyUnicode_DATA(s), p, n);
    return s;
}

// The detail `p[0, n)` split at every "@", as a new list of texts.
PyObject* fields(const char* p, size_t n, bool ascii) {
    Py_ssize_t count = 1;
    for (size_t i = 0; i < n; ++i) count += p[i] == '@';
    PyObject* list = PyList_New(count);
    if (!list) raise_now();
    size_t start = 0;
    Py_ssize_t at = 0;
    for (size_t i = 0; i <= n; ++i) {
        if (i == n || p[i] == '@') {
            PyObject* f = field(p + start, i - start, ascii);
            if (!f) {
                Py_DECREF(list);
                raise_now();
            }
            PyList_SET_ITEM(list, at++, f);
            start = i + 1;
        }
    }
    return list;
}

// The record module's slice constructors (common/slicerecord.hpp).
kc::slices::Builders builders;

// A new record of stream `s` from the field list of `p[0, n)`; the class is
// looked up in the module namespace.  An ASCII package is built straight
// from its bytes while the record module allows it.
nb::object make_record(int s, const char* p, size_t n, bool ascii) {
    PyObject* cls = PyDict_GetItemWithError(N.globals, N.record[s]);
    if (!cls) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", N.record[s]);
        raise_now();
    }
    if (ascii) {
        kc::slices::Slice f[64];
        size_t count;
        if (kc::slices::cut(p, n, '@', f, std::size(f), count))
            if (PyObject* rec = builders.build(cls, {}, f, count)) return nb::steal(rec);
    }
    nb::object data = nb::steal(fields(p, n, ascii));
    PyObject* arg = data.ptr();
    nb::object rec = nb::steal(PyObject_Vectorcall(cls, &arg, 1, nullptr));
    if (!rec.is_valid()) raise_now();
    return rec;
}

// The format split of a query body or a package `p[0, n)`, n > 0: the code
// is its first two characters, or four when it begins with "X"; the detail
// is the rest.  A code with a byte outside ASCII matches no stream.
int split_code(const char* p, size_t n, size_t& detail) {
    size_t k = p[0] == 'X' ? 4 : 2;
    if (k > n) k = n;
    detail = k;
    for (size_t i = 0; i < k; ++i)
        if ((unsigned char)p[i] >= 0x80) return -1;
    return stream_of(p, k);
}

[[noreturn]] void no_first_character() {
    PyErr_SetString(PyExc_IndexError, "string index out of range");
    raise_now();
}

void query_reply(nb::handle self, const char* p, size_t n, bool ended, bool ascii) {
    if (n == 0) {
        if (ended) return;  // the end byte alone: no code of any stream
        no_first_character();
    }
    size_t d;
    int s = split_code(p, n, d);
    if (s < 0) return;
    if (d == n) {  // end of the reply: the slot's record, or None, to the queue
        nb::object item = nb::steal(PyObject_GetAttr(self.ptr(), N.temp[s]));
        if (!item.is_valid()) raise_now();
        nb::object queue = nb::steal(PyObject_GetAttr(self.ptr(), N.queue[s]));
        if (!queue.is_valid()) raise_now();
        kc::feed::hand_over(self, STREAMS[s], queue, item);
        if (PyObject_SetAttr(self.ptr(), N.temp[s], Py_None) != 0) raise_now();
        return;
    }
    nb::object rec = make_record(s, p + d, n - d, ascii);
    if (PyObject_SetAttr(self.ptr(), N.temp[s], rec.ptr()) != 0) raise_now();
}

void real_time(nb::handle self, const char* p, size_t n, bool ended, bool ascii) {
    const char* end = p + n;
    const char* bar = (const char*)std::memchr(p, '|', n);
    if (!bar) return;  // no package
    const char* at = bar + 1;
    // A callback may close the client (a logout from inside it): the rest
    // of the frame then goes nowhere.
    static PyObject* settings_name = PyUnicode_InternFromString("_usersettings");
    auto is_open = [&] {
        nb::object st = nb::steal(PyObject_GetAttr(self.ptr(), settings_name));
        if (!st.is_valid()) PyErr_Clear();
        return st.is_valid() && !st.is_none();
    };
    const bool open = is_open();
    for (;;) {
        const char* next = (const char*)std::memchr(at, '|', (size_t)(end - at));
        const char* stop = next ? next : end;
        size_t len = (size_t)(stop - at);
        if (len == 0) {
            if (!next && ended) return;  // the end byte alone closed the frame
            no_first_character();
        }
        size_t d;
        int s = split_code(at, len, d);
        if (s >= 0 && d < len) {
            nb::object cb = nb::steal(PyObject_GetAttr(self.ptr(), N.callback[s]));
            if (!cb.is_valid()) raise_now();
            if (!cb.is_none()) {
                nb::object rec = make_record(s, at + d, len - d, ascii);
                PyObject* r = kc::call_application_raw(cb.ptr(), rec.ptr());
                if (!r) raise_now();
                Py_DECREF(r);
                if (open && !is_open()) return;
            }
        }
        if (!next) return;
        at = next + 1;
    }
}

void handle_frame(nb::handle self, nb::handle message) {
    Py_buffer view;
    if (PyObject_GetBuffer(message.ptr(), &view, PyBUF_SIMPLE) != 0) raise_now();
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    const char* data = (const char*)view.buf;
    size_t size = (size_t)view.len;
    if (size < kc::wire::HEADER_LENGTH) {
        nb::object error = kc::module_attr("struct", "error");
        PyErr_SetString(error.ptr(), "unpack requires a buffer of 50 bytes");
        raise_now();
    }
    const char* body = data + kc::wire::HEADER_LENGTH;
    size_t n = size - kc::wire::HEADER_LENGTH;
    bool ascii = true;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {  // a word at a time
        uint64_t w;
        std::memcpy(&w, body + i, 8);
        if (w & 0x8080808080808080ull) break;
    }
    for (; i < n && ascii; ++i) ascii = (unsigned char)body[i] < 0x80;
    if (!ascii) {  // the whole body must be UTF-8, whatever the head
        PyObject* text = PyUnicode_DecodeUTF8(body, (Py_ssize_t)n, "strict");
        if (!text) raise_now();
        Py_DECREF(text);
    }
    // No field carries the frame's end byte.
    bool ended = n > 0 && body[n - 1] == '\n';
    if (ended) --n;
    if (data[0] == '$') query_reply(self, body, n, ended, ascii);
    else if (data[0] == '#') real_time(self, body, n, ended, ascii);
}

// `_tcpclient_on_message(message)`: one whole frame.  A failure costs the
// rest of its frame only, and is reported; nothing escapes to the link.
void on_message(nb::handle self, nb::handle message) {
    kc::Caught c = kc::guard([&] { handle_frame(self, message); });
    if (c) kc::feed::report_quietly(self, kc::text("tcpclient_on_message -Exception " + c.text));
}

// ---------------------------------------------------------------------------
// Requests

nb::object spec() { return kc::module_attr(MODULE, "QuoteSpec"); }
nb::object settings(nb::handle self) { return nb::getattr(self, "_usersettings"); }

void log(nb::handle self, const std::string& line) { kc::client::log(self, kc::text(line)); }

void send(nb::handle self, nb::handle frame) { nb::getattr(self, "_tcpclient").attr("socket").attr("sendall")(frame); }

// One request frame for `id` on stream `s`: `QuoteSpec.xdata` with the X
// code for an X product on a stream that has one, else `QuoteSpec.data`
// with the request code.
nb::object request(nb::handle self, nb::handle head, int s, nb::handle kind, nb::handle id) {
    nb::object userid = settings(self).attr("userid");
    if (STREAM[s].xcode && kc::feed::is_x_product(id))
        return spec().attr("xdata")(userid, head, STREAM[s].xcode, kind, id);
    return spec().attr("data")(userid, head, STREAM[s].request, kind, id);
}

nb::object product_kind(nb::handle id) { return kc::module_attr(MODULE, "Common").attr("get_productkind")(id); }

nb::object error_text(const char* code) { return kc::module_attr(MODULE, "Error").attr(code); }

// ---------------------------------------------------------------------------
// Subscribing and unsubscribing

// One of the four families: the streams it registers, in order, with the
// list each fills; the stream that limits it; its texts.
struct Family {
    std::array<int, 4> streams;  // -1 past the last
    int limit;
    const char* tag;          // "tradebidoffer"
    bool index;               // takes (kind, index)
    const char* unsub_error;  // catch-all line of the unsubscribe
    const char* unsub_fail;   // failure text of the unsubscribe
};

const Family TRADE_BID_OFFER{{I020, I080, I022, I082}, I020, "tradebidoffer", false,
                             "unsubscribe_tradebidoffer -Exception ", "反註冊發生錯誤 "};
const Family HIGH_LOW{{I021, -1, -1, -1}, I021, "highlow", false, "unsubscribe_highlow -Exception ",
                      "反註冊發生失敗 "};
const Family OPEN{{I023, -1, -1, -1}, I023, "open", false, "unsubscribe_open -Exception ", "反註冊發生失敗 "};
const Family INDEX{{I060, -1, -1, -1}, I060, "indexdata", true, "unsubscribe__indexdata -Exception ",
                   "反註冊發生失敗 "};

std::string subscribes(int s) { return std::string(STREAMS[s]) + "_subscribes"; }

nb::object pair(bool ok, nb::handle text) { return nb::make_tuple(nb::bool_(ok), text); }

// Registers (`reg`) or unregisters `id` on the family's streams.  `kind` is
// the caller's kind for an index, null for a product.
nb::object registration(nb::handle self, const Family& f, bool reg, nb::handle kind, nb::handle id) {
    std::string op = std::string(reg ? "subscribe_" : "unsubscribe_") + f.tag;
    nb::object result;
    kc::Caught c = kc::guard([&] {
        if (!kc::client::enabled(self)) {
            nb::object msg = error_text("MSG011");
            kc::call_if_set(self, "on_error", msg);
            result = pair(false, msg);
            return;
        }
        std::string what = f.index ? " kind" + kc::str(kind) + " index" + kc::str(id) : " productid" + kc::str(id);
        log(self, op + what + " begin");
        if (reg) {
            nb::object held = nb::int_(PyObject_Length(nb::getattr(self, subscribes(f.limit).c_str()).ptr()));
            if (PyErr_Occurred()) raise_now();
            int full = PyObject_RichCompareBool(held.ptr(), settings(self).attr(kc::names::DQOUTE_MAX_REG_COUNTS).ptr(), Py_GE);
            if (full < 0) raise_now();
            if (full) {
                nb::object msg = error_text("MSG013");
                kc::call_if_set(self, "on_error", msg);
                result = pair(false, msg);
                return;
            }
        }
        kc::feed::check_id(id, SEPARATORS, f.index ? "index code" : "product id");
        if (f.index) kc::feed::check_id(kind, SEPARATORS, "product kind");
        nb::object productkind = f.index ? nb::borrow(kind) : product_kind(id);
        nb::object head = spec().attr(reg ? "REG_ITEM" : "UNREG_ITEM");
        bool x = kc::feed::is_x_product(id) && STREAM[f.streams[0]].xcode;
        kc::feed::Registering registering(nb::cast<HomeFeed&>(self));
        for (int s : f.streams) {
            if (s < 0) break;
            if (x && !STREAM[s].xcode) continue;  // an X product has its X requests only
            send(self, request(self, head, s, productkind, id));
        }
        for (int s : f.streams) {
            if (s < 0) break;
            nb::object lst = nb::getattr(self, subscribes(s).c_str());
            int held = PySequence_Contains(lst.ptr(), id.ptr());
            if (held < 0) raise_now();
            if (reg && !held) lst.attr("append")(id);
            if (!reg && held) lst.attr("remove")(id);
        }
        if (f.index) {
            nb::object kinds = nb::getattr(self, "_index_kinds");
            if (reg) kinds[id] = kind;
            else kinds.attr("pop")(id, nb::none());
        }
        log(self, op + what + (f.index ? " fineshed" : " finished"));
        result = pair(true, nb::str(""));
    });
    if (c) {
        std::string line = reg ? "subscribe_" + std::string(f.tag) + " -Exception " + c.text
                               : std::string(f.unsub_error) + c.text;
        kc::call_if_set(self, "on_error", kc::text(line));
        log(self, line);
        return pair(false, kc::text((reg ? std::string("註冊發生失敗 ") : std::string(f.unsub_fail)) + c.text));
    }
    return result;
}

// ---------------------------------------------------------------------------
// Snapshot queries

struct Query {
    int stream;
    const char* tag;   // "query_tickdatatrade"
    const char* word;  // between the product id and the reply in the end line
};

const Query QUERIES[NSTREAMS] = {
    {I020, "query_tickdatatrade", " end response"},
    {I021, "query_tickdatahighlow", " response"},
    {I022, "query_tickdatabeforetrade", " response"},
    {I023, "query_tickdataopen", " response"},
    {I060, "query_indexdata", " response"},
    {I080, "query_tickdatabidoffer", " response"},
    {I082, "query_tickdatabeforebidoffer", " response"},
};

// Whether `record` names the product `id` (blanks around either ignored).
bool names_product(nb::handle record, const char* key, nb::handle id) {
    nb::object named = nb::getattr(record, key, nb::none());
    if (!PyUnicode_Check(named.ptr()) || !PyUnicode_Check(id.ptr())) return false;
    return named.attr("strip")().equal(id.attr("strip")());
}

nb::object query(nb::handle self, const Query& q, nb::handle productid) {
    const Stream& st = STREAM[q.stream];
    nb::object cls = kc::module_attr(MODULE, st.response);
    auto answer = [&](bool ok, nb::handle error, nb::handle data) {
        return cls("ok"_a = nb::bool_(ok), "error"_a = error, "data"_a = data);
    };
    std::string tag = q.tag;
    nb::object result;
    // Once close() has ended the session the query began in (start() may
    // have begun the next one already), it answers as a closed client, and
    // a failure is told to nobody but the log.
    const kc::feed::Session session(self, nb::cast<HomeFeed&>(self));
    auto closed = [&] {
        result = answer(false, kc::feed::closed_refusal(MODULE), nb::none());
        log(self, tag + " -closed");
    };
    kc::Caught c = kc::guard([&] {
        if (!kc::client::enabled(self)) {
            nb::object msg = error_text("MSG011");
            kc::call_if_set(self, "on_error", msg);
            result = answer(false, msg, nb::none());
            return;
        }
        std::string begin = tag + " productid" + kc::str(productid);
        log(self, begin + " begin");
        if (session.ended()) return closed();
        int up = PyObject_IsTrue(nb::getattr(self, "_tcpclient").attr("connected").ptr());
        if (up < 0) raise_now();
        if (!up) {
            nb::object msg = error_text("MSG014");
            kc::call_if_set(self, "on_error", msg);
            result = answer(false, msg, nb::none());
            return;
        }
        kc::feed::check_id(productid, SEPARATORS);
        nb::object kind = product_kind(productid);
        nb::object frame = request(self, spec().attr("HEAD_QUERY"), q.stream, kind, productid);
        nb::object queue = nb::steal(PyObject_GetAttr(self.ptr(), N.queue[q.stream]));
        if (!queue.is_valid()) raise_now();
        kc::feed::Exchange x = kc::feed::exchange(
            self, session, STREAMS[q.stream], queue, nb::getattr(self, "timeoutinterval"), [&] { send(self, frame); },
            [&](nb::handle record) {
                return names_product(record, st.key, productid) ? kc::feed::Verdict::answer
                                                                : kc::feed::Verdict::other;
            });
        if (x.closed) return closed();
        if (x.timed_out) {
            std::string line = tag + " -timeout";
            if (!session.ended()) kc::call_if_set(self, "on_error", kc::text(line));
            log(self, line);
            result = answer(false, nb::str(kc::feed::TIMEOUT), nb::none());
            return;
        }
        log(self, begin + q.word + kc::str(x.item));
        if (x.item.is_none()) result = answer(false, nb::str(kc::feed::NO_DATA), nb::none());
        else result = answer(true, nb::str(""), x.item);
    });
    if (c) {
        std::string line = tag + " -Exception " + c.text;
        if (session.ended()) {  // by another thread: nobody is told
            log(self, line);
            return answer(false, kc::feed::closed_refusal(MODULE), nb::none());
        }
        kc::call_if_set(self, "on_error", kc::text(line));
        log(self, line);
        return answer(false, kc::text(c.text), nb::none());
    }
    return result;
}

// ---------------------------------------------------------------------------
// Connection

// The connect handler's own steps: the channel login, then every
// subscription registered again as it was first registered, list by list
// (the shared handler then calls on_connected).  An entry that cannot be
// sent (it holds a separator, or its kind cannot be found) is reported and
// passed over; a failed send ends the steps.
void login_and_register(nb::handle self) {
    const std::string prefix = "tcpclient_on_connected -Exception ";
    kc::feed::reset_gates(self);
    for (int s = 0; s < NSTREAMS; ++s)
        if (PyObject_SetAttr(self.ptr(), N.temp[s], Py_None) != 0) raise_now();
    nb::object st = settings(self);
    send(self, spec().attr("connecting")(st.attr("userid")));
    nb::object head = spec().attr("REG_ITEM");
    kc::feed::Registering registering(nb::cast<HomeFeed&>(self));
    nb::object kinds = nb::getattr(self, "_index_kinds");
    for (int s = 0; s < NSTREAMS; ++s) {
        kc::feed::for_each_entry(self, subscribes(s).c_str(), [&](nb::handle id) {
            // What trade-and-book registered of an X product was its X
            // requests: it has none on the pre-opening streams.
            if (!STREAM[s].xcode && s != I023 && kc::feed::is_x_product(id)) return;
            nb::object frame;
            kc::Caught bad = kc::guard([&] {
                kc::feed::check_id(id, SEPARATORS, s == I060 ? "index code" : "product id");
                nb::object kind;
                if (s == I060 && PyDict_Check(kinds.ptr())) kind = nb::borrow(PyDict_GetItem(kinds.ptr(), id.ptr()));
                if (!kind.is_valid()) kind = product_kind(id);
                frame = request(self, head, s, kind, id);
            });
            if (bad) {
                kc::feed::report_quietly(self, kc::text(prefix + bad.text));
                return;
            }
            send(self, frame);
        });
    }
}

// close(): the session ends, and a query still waiting answers at once.
void wake_queries(nb::handle self) {
    kc::feed::end_session(nb::cast<HomeFeed&>(self));
    kc::feed::wake_gates(self, STREAMS);
}

// ---------------------------------------------------------------------------
// Subscription lists and servers

nb::object list_getter(nb::handle self, int s, const char* tag) {
    if (!kc::client::enabled(self)) return nb::list();
    nb::object lst = nb::getattr(self, subscribes(s).c_str());
    log(self, tag);
    nb::object count = nb::int_(PyObject_Length(lst.ptr()));
    if (PyErr_Occurred()) raise_now();
    log(self, std::string(tag) + " " + kc::str(count));
    return lst;
}

// The gate of the server operations: None when enabled, else the refusal.
nb::object server_gate(nb::handle self) {
    if (kc::client::enabled(self)) return nb::none();
    nb::object msg = error_text("MSG011");
    kc::call_if_set(self, "on_error", msg);
    return pair(false, msg);
}

nb::object get_server_list(nb::handle self) {
    nb::object refused = server_gate(self);
    if (!refused.is_none()) return refused;
    return settings(self).attr("homefeed_server_list");
}

nb::object get_current_server(nb::handle self) {
    nb::object refused = server_gate(self);
    if (!refused.is_none()) return refused;
    nb::object link = nb::getattr(self, "_tcpclient");
    return nb::make_tuple(link.attr("host"), link.attr("port"));
}

nb::object set_sever_by_name(nb::handle self, nb::handle servername) {
    nb::object refused = server_gate(self);
    if (!refused.is_none()) return refused;
    log(self, "set_severbyname " + kc::str(servername) + " begin");
    nb::object server = settings(self).attr("homefeed_server_list").attr("get")(servername);
    if (server.is_none()) {
        nb::str msg("查無主機");
        kc::call_if_set(self, "on_error", msg);
        return pair(false, msg);
    }
    nb::object link = nb::getattr(self, "_tcpclient");
    link.attr("host") = server.attr("ip");
    link.attr("port") = server.attr("port");
    nb::getattr(self, "_connect")();
    log(self, "set_severbyname OK");
    return pair(true, nb::str(""));
}

// ---------------------------------------------------------------------------
// Documentation texts

const char* const RETURNS_PAIR = "\n\n##### Returns\n| Type | Description |\n|---|---|\n| bool | 是否成功 |\n| str | 錯誤訊息 |";

std::string doc_id(const char* title, const char* name = "productid") {
    return std::string(title) + "\n\n##### Parameters\n| Name | Type | Description |\n|---|---|---|\n| " + name +
           " | str | 商品代碼 |";
}
std::string doc_pair(const char* title, const char* name = "productid") { return doc_id(title, name) + RETURNS_PAIR; }
std::string doc_query(const char* title, const char* result) {
    return doc_id(title) + "\n\n##### Returns\n" + result;
}

// Docstrings live as long as the module: nanobind keeps the pointer.
const char* keep(std::string s) { return (new std::string(std::move(s)))->c_str(); }

template <typename C>
void bind_methods(C& cls) {
    struct QueryDef {
        const char* name;
        int q;
        const char* title;
    };
    const QueryDef queries[] = {
        {"query_tick_data_trade", 0, "查詢最後成交價量"},
        {"query_tick_data_high_low", 1, "查詢最高(低)價"},
        {"query_tick_data_before_trade", 2, "查詢最後盤前成交價量"},
        {"query_tick_data_open", 3, "查詢開盤價"},
        {"query_index_data", 4, "查詢現貨成交價"},
        {"query_tick_data_bid_offer", 5, "查詢最後五檔"},
        {"query_tick_data_before_bid_offer", 6, "查詢最後盤前五檔"},
    };
    cls.def("get_current_server", &get_current_server, "目前連結主機IP 和 PORT\n\n##### Returns\n| Name | Description |\n|---|---|\n| host | 主機IP |\n| port | 主機Port |", kc::entry)
        .def("get_server_list", &get_server_list, "透過可連結主機\n\n##### Returns\ndict[servername, Server(ip: str, port: int)]", kc::entry)
        .def(kc::names::SET_SEVER_BY_NAME, &set_sever_by_name, "servername"_a.none(),
             nb::sig("def set_sever_by_name(self, servername) -> 'Tuple[bool, str]'"),
             keep(std::string("透過主機名稱連結主機\n\n##### Parameters\n| Name | Type | Description |\n|---|---|---|\n"
                              "| servername | str | 主機名稱 |") + RETURNS_PAIR), kc::entry)
        .def("get_subscribe_trade_bid_offer", [](nb::handle self) { return list_getter(self, I020, "get_subscribe_tradebidoffer"); },
             "查詢已註冊成交.賣賣價量 商品", kc::entry)
        .def("get_subscribe_highlow", [](nb::handle self) { return list_getter(self, I021, "get_subscribe_highlow"); },
             "查詢已註冊最高最低價", kc::entry)
        .def("get_subscribe_index_data", [](nb::handle self) { return list_getter(self, I060, "get_subscribe_indexdata"); },
             "查詢已註冊現貨 商品", kc::entry)
        .def("get_subscribe_open", [](nb::handle self) { return list_getter(self, I023, "get_subscribe_open"); },
             "查詢已註冊開盤價 商品", kc::entry);
    for (const QueryDef& d : queries) {
        const Query& q = QUERIES[d.q];
        const char* response = STREAM[q.stream].response;
        cls.def(d.name, [&q](nb::handle self, nb::handle productid) { return query(self, q, productid); },
                "productid"_a.none(),
                nb::sig(keep(std::string("def ") + d.name + "(self, productid) -> '" + response + "'")),
                keep(doc_query(d.title, response)), kc::entry);
    }
    auto product = [&](const char* name, const Family& f, bool reg, const char* title) {
        cls.def(name, [&f, reg](nb::handle self, nb::handle productid) { return registration(self, f, reg, nb::handle(), productid); },
                "productid"_a.none(), nb::sig(keep(std::string("def ") + name + "(self, productid) -> 'Tuple[bool, str]'")),
                keep(doc_pair(title)), kc::entry);
    };
    auto index = [&](const char* name, bool reg, const char* title) {
        cls.def(name, [reg](nb::handle self, nb::handle kind, nb::handle index) { return registration(self, INDEX, reg, kind, index); },
                "kind"_a.none(), "index"_a.none(),
                nb::sig(keep(std::string("def ") + name + "(self, kind, index) -> 'Tuple[bool, str]'")),
                keep(doc_pair(title, "index")), kc::entry);
    };
    product("subscribe_trade_bid_offer", TRADE_BID_OFFER, true, "註冊成交.賣賣價量");
    product("unsubscribe_trade_bid_offer", TRADE_BID_OFFER, false, "反註冊成交.賣賣價量");
    product("subscribe_high_low", HIGH_LOW, true, "註冊最高最低價");
    product("unsubscribe_high_low", HIGH_LOW, false, "反註冊最高最低價");
    product("subscribe_open", OPEN, true, "註冊開盤價");
    product("unsubscribe_open", OPEN, false, "反註冊開盤價");
    index("subscribe_index_data", true, "註冊現貨價");
    index("unsubscribe_index_data", false, "反註冊現貨價");
    kcc::own(cls, "_tcpclient_on_message", &on_message, "message"_a.none());
}

// `Format`: the channel's codes.
void bind_format(nb::module_& m) {
    auto codes = [](int s) {
        nb::object set = nb::steal(PySet_New(nullptr));
        for (const char* c : STREAM[s].heads)
            if (c && PySet_Add(set.ptr(), nb::str(c).ptr()) != 0) raise_now();
        return set;
    };
    nb::dict ns;
    const int order[] = {I020, I021, I022, I023, I060, I080, I082};
    for (int s : order) ns[(std::string("I0") + (STREAMS[s] + 2) + "_HEAD").c_str()] = codes(s);
    for (int s : order) ns[(std::string("I") + (STREAMS[s] + 1)).c_str()] = nb::str(STREAM[s].request);
    ns["X010"] = "X010";
    for (int s : order)
        if (STREAM[s].xcode) ns[STREAM[s].xcode] = nb::str(STREAM[s].xcode);
    kc::plain_class(m, "Format", nullptr, ns);
}

}  // namespace

NB_MODULE(homefeed, m) {
    auto cls = kcc::bind<HomeFeed>(m, SHAPE);
    make_names(m);
    builders.load("kestrel.quote.homerecs");
    kcc::own(cls, "__init__", &init);
    kcc::own(cls, "close", &close_feed, kcc::CLOSE_DOC);
    bind_methods(cls);
    kcc::order_methods(cls, SHAPE);
    bind_format(m);
}
