// The table entries that the two trading clients share.
//
// Both desks speak the trading channel and hold the same state; each keeps
// its own module, texts, codec and record names.
#pragma once

#include "common/client.hpp"

#include <deque>
#include <string>
#include <vector>

namespace kc::desk {

// Keep-alive frame `ServiceSpec.alive()`; heads connected and VIP message.
inline const client::Channel CHANNEL{"ServiceSpec", nullptr, "Raw", "HEAD_CONNECTED", "HEAD_VIPMSG"};

// What the error handler puts before the text of a link error.
inline const char* const ERROR_PREFIX = "_tcpclient_on_error -Exception ";

// The five callbacks; `reply` and `match` are the annotations of the
// order-reply and fill callbacks.
inline std::vector<client::Callback> callbacks(const char* reply, const char* match) {
    return {{"on_error", client::ANY_CALLBACK},
            {"on_connected", client::ANY_CALLBACK},
            {names::ON_DISONNECTED, client::ANY_CALLBACK},
            {"on_reply", reply},
            {"on_match", match}};
}

// The constructor's attributes, in order; `_replylogic` is a new `codec`,
// the class taken from the client's module namespace.
inline std::vector<client::Attr> attrs(const std::vector<client::Callback>& cbs, const char* codec) {
    return client::attrs(client::link_head(), client::callback_attrs(cbs), client::make("_replylogic", codec),
                         client::throttle());
}

}  // namespace kc::desk

// ---------------------------------------------------------------------------
// The trading clients' own methods: order guards, signing, the sending
// step, the history queries and server selection.  Where the two desks'
// texts differ they are parameters.

namespace kc::desk {

// str(value), as the interpreter gives it.
inline nb::object as_text(nb::handle value) {
    nb::object s = nb::steal(PyObject_Str(value.ptr()));
    if (!s.is_valid()) throw nb::python_error();
    return s;
}

inline bool equals(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The tests that the Parts spell "equals False": 0 and False refuse, None
// does not.
inline bool is_false(nb::handle v) { return equals(v, Py_False); }

inline nb::object error_text(const char* module, const char* code) {
    return module_attr(module, "Error").attr(code);
}

inline void report(nb::handle self, nb::handle text) { call_if_set(self, "on_error", text); }

// A refusal of an order method: the response's errorcode and errormsg are
// filled first, then "<prefix><errormsg>" goes to on_error.
inline nb::object refuse(nb::handle self, nb::handle response, const char* code, nb::handle msg,
                         const char* prefix) {
    nb::setattr(response, "errorcode", nb::str(code));
    nb::setattr(response, "errormsg", msg);
    report(self, nb::str(prefix) + as_text(msg));
    return nb::borrow(response);
}

// The settings of an order or a change, read once: None when the client
// is not enabled, or was closed by another thread since (then the response
// holds the MSG011 refusal).
inline nb::object enabled_settings(nb::handle self, const char* module, nb::handle response, const char* prefix) {
    nb::object settings = nb::getattr(self, "_usersettings", nb::none());
    if (!client::enabled(self) || settings.is_none()) {
        refuse(self, response, "MSG011", error_text(module, "MSG011"), prefix);
        return nb::none();
    }
    return settings;
}

// The checks of an order or a change after its begin line: per-minute
// limit, then (with the input's note copied) link, account and the
// account's order permission.  Returns the account, or an invalid object
// when a check refused (the response then holds the refusal).
inline nb::object admit(nb::handle self, const char* module, nb::handle settings, nb::handle obj,
                        nb::handle response, const char* prefix) {
    if (is_false(nb::getattr(self, "_limmiter").attr("check_count_by_minute")())) {
        refuse(self, response, "MSG012", error_text(module, "MSG012"), prefix);
        return {};
    }
    nb::setattr(response, "note", obj.attr("note"));
    if (is_false(nb::getattr(self, "_tcpclient").attr("connected"))) {
        refuse(self, response, "MSG014", error_text(module, "MSG014"), prefix);
        return {};
    }
    nb::object account = settings.attr("accounts").attr("get")(obj.attr("actno"));
    if (account.is_none()) {
        refuse(self, response, "MSG005", error_text(module, "MSG005"), prefix);
        return {};
    }
    if (is_false(account.attr("alloworder"))) {
        refuse(self, response, "MSG016", nb::str("不允許下單"), prefix);
        return {};
    }
    return account;
}

// ---------------------------------------------------------------------------
// Signatures kept out of the log
//
// A trading server may quote a signature back (a "200" answer "驗章失敗
// <signature>", a report field), and received reports are logged field by
// field.  So the desk remembers the signatures it made, the latest
// SIGNATURES_KEPT of them in this module, and every line it logs shows each
// one as "<signature of N characters>", as the logged order frame does.
// Signing and logging both hold the GIL, which guards the memory.

struct SentSignature {
    Py_ssize_t length;  // in characters: a line shorter than this cannot hold it
    nb::object text;
    nb::object mark;
};

constexpr size_t SIGNATURES_KEPT = 256;

inline std::deque<SentSignature>& sent_signatures() {
    static auto* kept = new std::deque<SentSignature>();  // never destroyed: it holds objects at exit
    return *kept;
}

inline std::string signature_mark(Py_ssize_t length) {
    return "<signature of " + std::to_string(length) + " characters>";
}

inline void remember_signature(nb::handle signature) {
    if (!PyUnicode_Check(signature.ptr())) return;
    Py_ssize_t n = PyUnicode_GetLength(signature.ptr());
    if (n == 0) return;
    auto& kept = sent_signatures();
    for (const SentSignature& s : kept)
        if (s.length == n && equals(s.text, signature)) return;
    kept.push_back({n, nb::borrow(signature), text(signature_mark(n))});
    if (kept.size() > SIGNATURES_KEPT) kept.pop_front();
}

// `line` with every remembered signature masked; anything but a str as it is.
inline nb::object mask_signatures(nb::handle line) {
    nb::object out = nb::borrow(line);
    if (!PyUnicode_Check(line.ptr())) return out;
    Py_ssize_t n = PyUnicode_GetLength(line.ptr());
    for (const SentSignature& s : sent_signatures()) {
        if (s.length > n) continue;
        nb::object masked = nb::steal(PyUnicode_Replace(out.ptr(), s.text.ptr(), s.mark.ptr(), -1));
        if (!masked.is_valid()) throw nb::python_error();
        out = masked;
        n = PyUnicode_GetLength(out.ptr());
    }
    return out;
}

// Called once at module load: every line this module's desks log passes
// through mask_signatures.
inline void mask_logged_signatures() { client::log_filter = &mask_signatures; }

// Signs the message when the settings' checkmode is "1" or "2": id (the
// text `id`, or the settings' signid when null), the signed text (the codec
// class's convert_to_str, called with the client in the place of its self),
// then the signature.  Returns false after a refusal ("<failure><code>
// <text>", logged and reported as MSG016; reported first when
// `report_first`).
inline bool sign(nb::handle self, const char* module, nb::handle settings, nb::handle msg, nb::handle codec,
                 nb::handle response, const char* failure, const char* prefix, const char* id = nullptr,
                 bool report_first = false) {
    nb::object mode = settings.attr("checkmode");
    if (!equals(mode, nb::str("1")) && !equals(mode, nb::str("2"))) return true;
    nb::object signid = settings.attr("signid");
    nb::setattr(msg, "id", id ? nb::object(nb::str(id)) : signid);
    nb::setattr(msg, "oridata", codec.attr("convert_to_str")(self, msg));
    nb::object result = module_attr(module, "Sign")().attr("sign")(
        signid, msg.attr("oridata"), settings.attr("ca_path"), settings.attr("ca_password"));
    if (equals(result.attr("isok"), Py_True)) {
        remember_signature(result.attr("sign_data"));
        nb::setattr(msg, "signdata", result.attr("sign_data"));
        return true;
    }
    nb::object text = nb::str(failure) + as_text(result.attr("errorcode")) + nb::str(" ") +
                      as_text(result.attr("errormsg"));
    if (!report_first) client::log(self, text);
    refuse(self, response, "MSG016", text, prefix);
    if (report_first) client::log(self, text);
    return false;
}

// How an order line shows the order data that the codec gives: in the
// printable form of a bytes value (its repr), or as text (its str(); bytes
// keep their printable form, which is what str() gives them).
enum class Shown { Printable, Text };

// The order data of a sent frame for the log, with the signature that it
// carries shown by its length only: a signature never reaches a log.
inline nb::object frame_for_log(nb::handle frame, nb::handle signdata, Shown how) {
    nb::object shown = nb::borrow(frame);
    if (PyBytes_Check(frame.ptr()) && PyUnicode_Check(signdata.ptr()) && PyUnicode_GetLength(signdata.ptr()) > 0) {
        nb::object sig = nb::steal(PyUnicode_AsUTF8String(signdata.ptr()));
        if (!sig.is_valid()) throw nb::python_error();
        std::string mark = signature_mark(PyUnicode_GetLength(signdata.ptr()));
        shown = shown.attr("replace")(sig, nb::bytes(mark.data(), mark.size()));
    }
    if (how == Shown::Text && !PyBytes_Check(shown.ptr())) return as_text(shown);
    return nb::repr(shown);
}

// The sending step: the codec numbers, records and frames the message
// (a triple: sequence number, frame to send, order data), the order data
// is logged after "<seq_line><seq> data ", shown as `how` says, the frame
// goes to the link whole.  Any exception there ends in "<failure><text>",
// logged and reported as MSG016 (reported first when `report_first`);
// success sets issend and seq.
inline nb::object send(nb::handle self, nb::handle msg, nb::handle response, const char* seq_line,
                       const char* failure, const char* prefix, bool report_first = false,
                       Shown how = Shown::Printable) {
    nb::object seq, drawn;
    Caught c = guard([&] {
        nb::object result = nb::getattr(self, "_replylogic").attr("order_send")(msg);
        nb::object items = nb::steal(PySequence_Tuple(result.ptr()));
        if (!items.is_valid()) throw nb::python_error();
        if (PyTuple_GET_SIZE(items.ptr()) != 3)
            throw nb::value_error(("order_send gave " + std::to_string(PyTuple_GET_SIZE(items.ptr())) +
                                   " values, not 3").c_str());
        nb::handle number = PyTuple_GET_ITEM(items.ptr(), 0);
        drawn = nb::borrow(number);
        nb::handle frame = PyTuple_GET_ITEM(items.ptr(), 1);
        nb::handle plain = PyTuple_GET_ITEM(items.ptr(), 2);
        client::log(self, nb::str(seq_line) + as_text(number) + nb::str(" data ") +
                              frame_for_log(plain, nb::getattr(msg, "signdata", nb::none()), how));
        nb::getattr(self, "_tcpclient").attr("socket").attr("sendall")(frame);
        seq = nb::borrow(number);
    });
    if (c) {
        // A change that never reached the link leaves its order as it was.
        if (drawn.is_valid())
            guard([&] { nb::getattr(self, "_replylogic").attr("_revert_send")(drawn); });
        nb::object text = nb::str(failure) + kc::text(c.text);
        if (!report_first) client::log(self, text);
        refuse(self, response, "MSG016", text, prefix);
        if (report_first) client::log(self, text);
        return nb::borrow(response);
    }
    nb::setattr(response, "issend", nb::bool_(true));
    nb::setattr(response, "seq", seq);
    return nb::borrow(response);
}

// ---------------------------------------------------------------------------
// Order and fill history over the web API

// One of the two history queries: what differs between them and between
// the two desks.
struct History {
    const char* name;                  // "query_reply": begin, response and exception lines
    const char* route;                 // "/DOrderReply"
    const char* time_keys[2];          // the query keys of the two time bounds
    const char* record;                // "DOrderReply", the record class of one element
    std::vector<const char*> fields;   // its attributes, set in this order from the keys of the same name
    const char* result;                // "DQueryReplyResponse"
    const char* refusal_prefix;        // on_error prefix of refusals and failed calls
    const char* exception_prefix;      // on_error prefix of the exception path
    bool report_then_log;              // exception path: on_error before the log line
};

// A value's text form percent-encoded as a query component: UTF-8 bytes,
// unreserved characters of RFC 3986 kept.
inline std::string query_value(nb::handle value) {
    std::string s = kc::utf8(as_text(value)), out;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char ch : s) {
        bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (alnum || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out.push_back((char)ch);
        } else {
            out.push_back('%');
            out.push_back(hex[ch >> 4]);
            out.push_back(hex[ch & 15]);
        }
    }
    return out;
}

inline nb::object history_result(const char* module, const History& h, bool ok, nb::handle error, nb::handle data) {
    return module_attr(module, h.result)("ok"_a = nb::bool_(ok), "error"_a = error, "data"_a = data);
}

// The records of a reply body: a JSON array of objects, each holding every
// field's key.  Anything else raises.
inline nb::list history_records(const char* module, const History& h, nb::handle body) {
    nb::object rows = nb::module_::import_("json").attr("loads")(body);
    if (!PyList_Check(rows.ptr()))
        raise_type_error(std::string("reply is not a JSON array but ") + tp_name_of(rows));
    nb::object cls = module_attr(module, h.record);
    std::vector<nb::str> keys;
    for (const char* f : h.fields) keys.emplace_back(f);
    nb::list out;
    for (nb::handle row : rows) {
        if (!PyDict_Check(row.ptr()))
            raise_type_error(std::string("reply element is not a JSON object but ") + tp_name_of(row));
        nb::object rec = cls();
        for (const nb::str& key : keys) {
            nb::object value = nb::steal(PyObject_GetItem(row.ptr(), key.ptr()));
            if (!value.is_valid()) throw nb::python_error();
            nb::setattr(rec, key, value);
        }
        out.append(rec);
    }
    return out;
}

// query_reply / query_match: guards, one web call, the reply's records.
inline nb::object history(nb::handle self, const char* module, const History& h, nb::handle actno,
                          nb::handle count, nb::handle start, nb::handle end, nb::handle begin_time,
                          nb::handle end_time) {
    std::string name = h.name;
    auto refusal = [&](nb::handle text) {
        report(self, nb::str(h.refusal_prefix) + as_text(text));
        return history_result(module, h, false, text, nb::none());
    };
    nb::object out;
    Caught c = guard([&] {
        if (is_false(nb::getattr(self, "_enabled"))) {
            out = refusal(error_text(module, "MSG011"));
            return;
        }
        std::string begin = name + " actno" + str(actno) + " num_of_query" + str(count) + " network_id_start" +
                            str(start) + " network_id_end" + str(end) + " begin_order_time" + str(begin_time) +
                            " end_order_time" + str(end_time) + " begin";
        client::log(self, text(begin));
        if (is_false(nb::getattr(self, "_limmiter").attr("check_count_by_minute")())) {
            out = refusal(error_text(module, "MSG012"));
            return;
        }
        if (nb::getattr(self, "_usersettings").attr("accounts").attr("get")(actno).is_none()) {
            out = refusal(error_text(module, "MSG005"));
            return;
        }
        std::string route = std::string(h.route) + "?investorNo=" + query_value(actno) +
                            "&maxcount=" + query_value(count) + "&networkid_st=" + query_value(start) +
                            "&networkid_ed=" + query_value(end) + "&" + h.time_keys[0] + "=" +
                            query_value(begin_time) + "&" + h.time_keys[1] + "=" + query_value(end_time);
        nb::object response = nb::getattr(self, "webcaller").attr("post")(text(route), nb::str(""));
        client::log(self, nb::str((name + " -response ").c_str()) + as_text(response));
        if (!nb::bool_(response.attr("ok"))) {
            out = refusal(response.attr("errormessage"));
            return;
        }
        nb::list records = history_records(module, h, response.attr("data").attr("text"));
        out = history_result(module, h, true, nb::str(""), records);
    });
    if (!c) return out;
    nb::str detail = text(c.text);
    nb::object line = nb::str((name + " -Exception ").c_str()) + detail;
    if (h.report_then_log) {
        report(self, nb::str(h.exception_prefix) + detail);
        client::log(self, line);
    } else {
        client::log(self, line);
        report(self, nb::str(h.exception_prefix) + detail);
    }
    bool python = c.error.is_valid() && !c.error.is_none();
    return history_result(module, h, false, python ? nb::handle(c.error) : nb::handle(detail), nb::none());
}

// ---------------------------------------------------------------------------
// Server selection

// set_sever_by_name: the begin line first; None when not permitted, False
// for a name not in the settings' server map `list_key`, else the link
// moves to the server and connects, True.
inline nb::object set_server_by_name(nb::handle self, nb::handle servername, const char* list_key) {
    client::log(self, nb::str("set_severbyname ") + as_text(servername) + nb::str(" begin"));
    if (is_false(nb::getattr(self, "_enabled"))) {
        report(self, nb::str(client::NOT_ALLOWED));
        return nb::none();
    }
    nb::object server = nb::getattr(self, "_usersettings").attr(list_key).attr("get")(servername);
    if (server.is_none()) {
        report(self, nb::str("不存在主機名稱"));
        return nb::bool_(false);
    }
    nb::object link = nb::getattr(self, "_tcpclient");
    nb::setattr(link, "host", server.attr("ip"));
    nb::setattr(link, "port", server.attr("port"));
    nb::getattr(self, "_connect")();
    client::log(self, nb::str("set_severbyname OK"));
    return nb::bool_(true);
}

// The guard of the two getters: refused only when not permitted and
// on_error is set.
inline nb::object getter_refusal(nb::handle self, const char* module) {
    if (!is_false(nb::getattr(self, "_enabled")) || nb::getattr(self, "on_error").is_none()) return {};
    nb::object msg = error_text(module, "MSG011");
    report(self, msg);
    return nb::make_tuple(false, msg);
}

inline nb::object get_server_list(nb::handle self, const char* module, const char* list_key) {
    if (nb::object r = getter_refusal(self, module); r.is_valid()) return r;
    return nb::getattr(self, "_usersettings").attr(list_key);
}

inline nb::object get_current_server(nb::handle self, const char* module) {
    if (nb::object r = getter_refusal(self, module); r.is_valid()) return r;
    nb::object link = nb::getattr(self, "_tcpclient");
    return nb::make_tuple(link.attr("host"), link.attr("port"));
}

}  // namespace kc::desk

// ---------------------------------------------------------------------------
// The report stream: channel login, report subscriptions and the dispatch
// of order reports, fills and answers to orders.  Outside names are looked
// up in the client's module `mod` at each use.
//
// Contracts kept beyond the channel's own rules:
// - `on_reply` and `on_match` are guarded apart: a raising `on_reply` never
//   costs a fill its `on_match`;
// - a report body that is not valid Big5 is still decoded (the bad bytes
//   replaced), recorded and delivered, and the frame as received is logged;
// - a frame handled after close() (no settings any more) is dropped quietly,
//   and a callback that closes the client ends its frame.

namespace kc::desk {

// What differs between the two desks' report streams.
struct Stream {
    const char* reply_function;  // ServiceSpec attribute naming the order report function ("HOMEDESK_RERLY")
    const char* match_function;  // ... the fill function ("HOMEDESK_MATCH")
    const char* report_owner;    // class of the module namespace holding the report classes, or null for
                                 // the client's own codec `_replylogic`
    const char* reply_report;    // the order report class ("Response300")
    const char* match_report;    // the fill report class ("Response301")
};

inline const char* const ON_MESSAGE_FAILED = "tcpclient_on_message -Exception ";

// Offsets of the trading header's fields that the dispatch reads.
constexpr Py_ssize_t HEADER = 50;
constexpr Py_ssize_t SEQ_AT = 10, SEQ_LEN = 10;
constexpr Py_ssize_t FUNCTION_AT = 20, FUNCTION_LEN = 3;
constexpr Py_ssize_t RETURN_AT = 26, RETURN_LEN = 7;
constexpr Py_ssize_t ENCODE_AT = 33;

inline nb::object utf8(const char* p, Py_ssize_t n) {
    nb::object s = nb::steal(PyUnicode_DecodeUTF8(p, n, "strict"));
    if (!s.is_valid()) throw nb::python_error();
    return s;
}

inline nb::object strip(nb::handle text) { return text.attr("strip")(); }

// A failure inside a handler: "<prefix><text>" to on_error (unless a
// callback closed the client meanwhile), then the log.
inline void handler_failed(nb::handle self, const char* prefix, const Caught& c) {
    client::report_from_link(self, nb::str(prefix) + kc::text(c.text));
}

// The channel login on every connection: the login frame with the user id,
// whole.
inline void login(nb::handle self, nb::handle mod) {
    nb::object userid = nb::steal(PyUnicode_AsUTF8String(nb::getattr(self, "_usersettings").attr("userid").ptr()));
    if (!userid.is_valid()) throw nb::python_error();
    nb::object frame = mod.attr("ServiceSpec").attr("connecting")(userid);
    nb::getattr(self, "_tcpclient").attr("socket").attr("sendall")(frame);
}

// The login acknowledgement: the codec takes the connection's sequence
// prefix, then every account of the user is subscribed to its reports, in
// the settings' order, each with a sequence number of its own.
inline void subscribe_reports(nb::handle self, nb::handle mod, nb::handle settings, const char* frame) {
    nb::object codec = nb::getattr(self, "_replylogic");
    nb::setattr(codec, "_beginseq", utf8(frame + SEQ_AT, 5));
    nb::object socket = nb::getattr(self, "_tcpclient").attr("socket");
    nb::object spec = mod.attr("ServiceSpec");
    nb::object accounts = settings.attr("accounts");
    for (nb::handle actno : accounts) {
        nb::object account = nb::steal(PyObject_GetItem(accounts.ptr(), actno.ptr()));
        if (!account.is_valid()) throw nb::python_error();
        nb::object body = account.attr("company").attr("encode")("utf-8") + nb::bytes("\x01", 1) +
                          account.attr("actno").attr("encode")("utf-8") + nb::bytes("\x01\x01*", 3);
        nb::object seq = codec.attr("getseq")().attr("encode")("utf-8");
        nb::object pair = spec.attr("msg")("SU1", seq, body);
        if (nb::len(pair) != 2) throw nb::value_error("ServiceSpec.msg did not give two values");
        socket.attr("sendall")(pair[0]);
    }
}

// The field list of a service message: the body between header and end
// byte, Big5, split at U+0001, empty pieces kept.  Undecodable bytes are
// replaced and the frame as received is logged, so the report still
// reaches the codec and the application.
inline nb::object report_fields(nb::handle self, nb::handle mod, nb::handle received, nb::handle plain) {
    const char* p = PyBytes_AS_STRING(plain.ptr());
    Py_ssize_t n = PyBytes_GET_SIZE(plain.ptr());
    Py_ssize_t body = n > HEADER ? n - HEADER - 1 : 0;
    nb::object text = nb::steal(PyUnicode_Decode(p + HEADER, body, "big5", "strict"));
    if (!text.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw nb::python_error();
        PyErr_Clear();
        text = nb::steal(PyUnicode_Decode(p + HEADER, body, "big5", "replace"));
        if (!text.is_valid()) throw nb::python_error();
        client::log(self, nb::str("tcpclient_on_message -undecodable report ") + nb::repr(received));
    }
    nb::object fields = nb::steal(PyUnicode_Split(text.ptr(), mod.attr("QuoteSpec").attr("SPLIT_CODE").ptr(), -1));
    if (!fields.is_valid()) throw nb::python_error();
    return fields;
}

// Calls the application's callback `cb` with `record`, when set; its
// failure is reported and logged, and the caller goes on.
inline void deliver(nb::handle self, const char* cb, nb::handle record) {
    nb::object f = nb::getattr(self, cb, nb::none());
    if (f.is_none()) return;
    Caught c = guard([&] { call_application1(f, record); });
    if (c) handler_failed(self, ON_MESSAGE_FAILED, c);
}

// Whether a record's account is one of the user's.
inline bool held(nb::handle settings, nb::handle record) {
    int r = PySequence_Contains(settings.attr("accounts").ptr(), record.attr("investoracno").ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// `_tcpclient_on_message(message)`: the login acknowledgement subscribes
// the reports; order reports, fills and answers to orders become records
// for on_reply and on_match.  Any failure is reported and logged as
// "tcpclient_on_message -Exception <text>" and the frame dropped.
inline void on_message(nb::handle self, nb::handle mod, const Stream& st, nb::handle message) {
    nb::object settings = nb::getattr(self, "_usersettings", nb::none());
    if (settings.is_none()) return;  // closed
    Caught c = guard([&] {
        if (!PyBytes_Check(message.ptr())) raise_type_error("a frame must be bytes, not " + tp_name_of(message));
        const char* raw = PyBytes_AS_STRING(message.ptr());
        Py_ssize_t size = PyBytes_GET_SIZE(message.ptr());
        if (size < HEADER)
            throw nb::value_error(("a frame of " + std::to_string(size) + " bytes has no 50-byte header").c_str());
        nb::object raw_head = mod.attr("Raw");
        char head = raw[0];
        if (head == PyBytes_AS_STRING(raw_head.attr("HEAD_CONNECTED").ptr())[0]) {
            subscribe_reports(self, mod, settings, raw);
            return;
        }
        if (head != PyBytes_AS_STRING(raw_head.attr("HEAD_VIPMSG").ptr())[0]) return;

        nb::object encode = utf8(raw + ENCODE_AT, 1);
        nb::object plain = nb::borrow(message);
        if (equals(encode, nb::str("1")))
            plain = mod.attr("Common").attr("bit_array_to_shift_right")(raw_head.attr("HEADER_LENGTH"), message);
        if (!PyBytes_Check(plain.ptr()) || PyBytes_GET_SIZE(plain.ptr()) != size)
            raise_type_error("the unscrambled frame is not bytes of the received frame's size");
        nb::object fields = report_fields(self, mod, message, plain);
        client::log(self, nb::str("tcpclient_on_message -function ") +
                              nb::repr(nb::bytes(raw + FUNCTION_AT, FUNCTION_LEN)) + nb::str(" reply ") +
                              nb::repr(fields));

        // Decoded after the line above, so a frame whose function field is
        // not UTF-8 is still logged before it fails.
        nb::object function = utf8(raw + FUNCTION_AT, FUNCTION_LEN);
        nb::object spec = mod.attr("ServiceSpec");
        nb::object codec = nb::getattr(self, "_replylogic");
        nb::object owner = st.report_owner ? nb::object(mod.attr(st.report_owner)) : codec;
        if (equals(function, spec.attr(st.reply_function))) {
            nb::object report = owner.attr(st.reply_report)(fields);
            nb::object order = codec.attr("parse_reply")(report, utf8(raw + SEQ_AT, SEQ_LEN));
            if (!held(settings, order)) return;
            deliver(self, "on_reply", order);
        } else if (equals(function, spec.attr(st.match_function))) {
            nb::object report = owner.attr(st.match_report)(fields);
            nb::object pair = codec.attr("parse_match")(report, utf8(raw + SEQ_AT, SEQ_LEN));
            if (pair.is_none()) return;  // this fill was delivered before
            nb::object items = nb::steal(PySequence_Tuple(pair.ptr()));
            if (!items.is_valid()) throw nb::python_error();
            if (PyTuple_GET_SIZE(items.ptr()) != 2)
                throw nb::value_error(("parse_match gave " + std::to_string(PyTuple_GET_SIZE(items.ptr())) +
                                       " values, not 2").c_str());
            nb::handle order = PyTuple_GET_ITEM(items.ptr(), 0), fill = PyTuple_GET_ITEM(items.ptr(), 1);
            if (!held(settings, order)) return;
            deliver(self, "on_reply", order);
            if (client::is_closed(self)) return;  // on_reply closed the client: no callback follows close()
            deliver(self, "on_match", fill);
        } else if (equals(function, spec.attr("HOMEDESK_ORDER"))) {
            nb::object code = utf8(raw + RETURN_AT, RETURN_LEN);
            if (equals(strip(code), nb::str("0"))) return;
            nb::object first = nb::steal(PySequence_GetItem(fields.ptr(), 0));
            if (!first.is_valid()) throw nb::python_error();
            nb::object order = codec.attr("parse_error")(code, first, strip(utf8(raw + SEQ_AT, SEQ_LEN)));
            deliver(self, "on_reply", order);
        }
    });
    if (c) handler_failed(self, ON_MESSAGE_FAILED, c);
}

// The known order of a change belongs to the account that the change
// names, at the branch (broker) of that account: an application never
// changes another account's order.
inline bool belongs(nb::handle known, nb::handle obj, nb::handle account) {
    auto same = [](nb::handle a, nb::handle b) {
        if (PyUnicode_Check(a.ptr()) && PyUnicode_Check(b.ptr())) return equals(strip(a), strip(b));
        return equals(a, b);
    };
    return same(known.attr("investoracno"), obj.attr("actno")) && same(known.attr("brokerid"), account.attr("company"));
}

// ---------------------------------------------------------------------------
// Changes and cancellations

// The order a change names: known to the client's codec under its order
// number, held by the change's account at that account's branch, and a
// change kind of `codec` (cancel, change, reduce).  Otherwise the MSG016
// refusal fills `response` and the result is an invalid object.  `kind` is
// the request's `replacetype` as the caller read it, once: the kind checked
// here is the kind the caller sends.
inline nb::object changed_order(nb::handle self, nb::handle obj, nb::handle kind, nb::handle account,
                                nb::handle codec, nb::handle response, const char* prefix) {
    nb::object known = nb::getattr(self, "_replylogic").attr("_ordernoData").attr("get")(obj.attr("orderno"));
    if (known.is_none() || !belongs(known, obj, account)) {
        refuse(self, response, "MSG016", nb::str("委託單不存在"), prefix);
        return nb::object();
    }
    nb::object cancel = codec.attr("CANCEL_ORDER"), change = codec.attr("CHANGE_ORDER"),
               reduce = codec.attr("DELETE_ORDER");
    if (!equals(kind, cancel) && !equals(kind, reduce) && !equals(kind, change)) {
        refuse(self, response, "MSG016", nb::str("修改方式不正確"), prefix);
        return nb::object();
    }
    return known;
}

// The terms of a change message by its exectype: a cancellation repeats
// the known order's, a change takes the new order type, price and
// condition, a reduction the new quantity.
inline void change_terms(nb::handle msg, nb::handle known, nb::handle obj, nb::handle codec) {
    auto copy = [&](nb::handle from, std::initializer_list<const char*> fields) {
        for (const char* f : fields) nb::setattr(msg, f, from.attr(f));
    };
    nb::object exectype = msg.attr("exectype");
    if (equals(exectype, codec.attr("CANCEL_ORDER"))) {
        copy(known, {"ordertype", "price", "orderqty", "ordercondition"});
    } else if (equals(exectype, codec.attr("CHANGE_ORDER"))) {
        copy(known, {"orderqty"});
        copy(obj, {"ordercondition", "ordertype", "price"});
    } else if (equals(exectype, codec.attr("DELETE_ORDER"))) {
        copy(obj, {"orderqty"});
        copy(known, {"ordertype", "price", "ordercondition"});
    }
}

// ---------------------------------------------------------------------------
// Method binding and documentation

// query_reply and query_match on `cls`, each with its history table,
// signature and documentation.
template <typename Class>
void bind_history(Class& cls, const char* module, const History& reply, const History& match,
                  const char* reply_sig, const char* match_sig, const char* reply_doc, const char* match_doc) {
    cls.def("query_reply",
            [module, h = &reply](nb::handle self, nb::handle actno, nb::handle num_of_query,
                                 nb::handle network_id_start, nb::handle network_id_end,
                                 nb::handle begin_order_time, nb::handle end_order_time) {
                return history(self, module, *h, actno, num_of_query, network_id_start, network_id_end,
                               begin_order_time, end_order_time);
            },
            "actno"_a.none(), "num_of_query"_a.none(), "network_id_start"_a.none(), "network_id_end"_a.none(),
            "begin_order_time"_a.none(), "end_order_time"_a.none(), nb::sig(reply_sig), reply_doc, kc::entry)
        .def("query_match",
             [module, h = &match](nb::handle self, nb::handle actno, nb::handle num_of_query,
                                  nb::handle network_id_start, nb::handle network_id_end,
                                  nb::handle begin_match_time, nb::handle end_match_time) {
                 return history(self, module, *h, actno, num_of_query, network_id_start, network_id_end,
                                begin_match_time, end_match_time);
             },
             "actno"_a.none(), "num_of_query"_a.none(), "network_id_start"_a.none(), "network_id_end"_a.none(),
             "begin_match_time"_a.none(), "end_match_time"_a.none(), nb::sig(match_sig), match_doc, kc::entry);
}

// The documentation of a history query: `time` names the two time bounds
// ("委託時間" gives "委託時間起" and "委託時間迄"), `item` the record class of
// the result's data and `items` what the list holds.
inline std::string history_doc(const char* title, const char* begin, const char* end, const char* time,
                               const char* result, const char* item, const char* items) {
    std::string t = time;
    return std::string(title) +
           "\n\nParameters\n\n| Name | Type | Description |\n|---|---|---|\n"
           "| actno | str | 帳號 |\n| networkid_st | str | 網路單號起 |\n| networkid_ed | str | 網路單號迄 |\n"
           "| " + begin + " | str | " + t + "起 |\n| " + end + " | str | " + t + "迄 |\n"
           "\nReturns\n\n" + result +
           "\n\n| Name | Type | Description |\n|---|---|---|\n"
           "| ok | bool | True 成功 /False 失敗 |\n| error | str | 錯誤訊息 |\n"
           "| data | List of " + item + " | " + items + " |\n";
}

// The documentation of an order method: one order object in, the order
// response out.
inline std::string order_doc(const char* title, const char* obj, const char* obj_text, const char* result) {
    return std::string(title) +
           "\n\nParameters\n\n| Name | Type | Description |\n|---|---|---|\n"
           "| obj | " + obj + " | " + obj_text + " |\n"
           "\nReturns\n\n" + result +
           "\n\n| Name | Type | Description |\n|---|---|---|\n"
           "| errorcode | str | 錯誤代碼 |\n| errormsg | str | 錯誤訊息 |\n| note | str | 備註 |\n"
           "| issend | bool | 是否送出 |\n| seq | str | 委託序號 |\n";
}

}  // namespace kc::desk
