// HomeDesk: the client of domestic futures and options trading.
//
// Orders, changes and cancellations go out on the trading channel through
// the client's one `HomeCodec` (sequence numbers, pending orders, framing);
// order reports, fills and answers come back on the link's thread and reach
// `on_reply` and `on_match`.  Order and fill history come from the web API.
//
// Contracts kept beyond the channel's own rules:
// - a change or cancellation names the account and branch of the order it
//   changes: an order the codec knows under another account or branch is
//   "委託單不存在", so no application changes another account's order;
// - `on_reply` and `on_match` are guarded apart: a raising `on_reply` never
//   costs a fill its `on_match`;
// - a report body that is not valid Big5 is still decoded (the bad bytes
//   replaced), recorded and delivered, and the frame as received is logged;
// - the logged order frame shows the signature's length, never its value;
// - handlers called after close() (no settings any more) return quietly.
#include "common/desk.hpp"

namespace {

const char* const MODULE = "kestrel.trade.homedesk";

struct HomeDesk {};

void login(nb::handle self);

const std::vector<kc::client::Callback> CALLBACKS = kc::desk::callbacks(
    "Optional[Callable[[Any, DOrderReply], None]]", "Optional[Callable[[Any, DMatchReply], None]]");

const kc::client::Shape SHAPE{
    .module = MODULE,
    .cls = "HomeDesk",
    .doc = "\n內期交易\n    負責下單,改單,回報接收,回報查詢\n",
    .prefix = "homedesk",
    .kind = kc::client::Kind::Link,
    .imports = {{"kestrel.core.tcpclient"}, {"kestrel.core.webcaller"}, {"kestrel.core.logger"},
                {"kestrel.core.common"}, {"kestrel.core.limiter"}, {"kestrel.core.error"},
                {"kestrel.core.sign"}, {"kestrel.trade.homerecs"}, {"kestrel.trade.homecodec"}},
    .channel = kc::desk::CHANNEL,
    .limiter = true,
    .webcaller = true,
    .callbacks = CALLBACKS,
    .attrs = kc::desk::attrs(CALLBACKS, "HomeCodec"),
    .error_prefix = kc::desk::ERROR_PREFIX,
    .on_connect = &login,
};

// This module, for names looked up in its namespace at each use (an
// application or a test may replace them there).
nb::handle g_module;

nb::object name(const char* n) { return g_module.attr(n); }

const char* const ON_MESSAGE_FAILED = "tcpclient_on_message -Exception ";

// Offsets of the trading header's fields that the dispatch reads.
constexpr Py_ssize_t HEADER = 50;
constexpr Py_ssize_t SEQ_AT = 10, SEQ_LEN = 10;
constexpr Py_ssize_t FUNCTION_AT = 20, FUNCTION_LEN = 3;
constexpr Py_ssize_t RETURN_AT = 26, RETURN_LEN = 7;
constexpr Py_ssize_t ENCODE_AT = 33;

// The settings, or None once close() has dropped them.
nb::object settings_of(nb::handle self) { return nb::getattr(self, "_usersettings", nb::none()); }

nb::object utf8(const char* p, Py_ssize_t n) {
    nb::object s = nb::steal(PyUnicode_DecodeUTF8(p, n, "strict"));
    if (!s.is_valid()) throw nb::python_error();
    return s;
}

nb::object strip(nb::handle text) { return text.attr("strip")(); }

// A failure inside a handler: "<prefix><text>" to on_error, then the log.
// What these two raise goes to the link (which hands it to the
// interpreter's unraisable hook).
void handler_failed(nb::handle self, const char* prefix, const kc::Caught& c) {
    nb::object line = nb::str(prefix) + kc::text(c.text);
    kc::desk::report(self, line);
    kc::client::log(self, line);
}

// ---------------------------------------------------------------------------
// Channel events

// The channel login on every connection (the shared connect handler runs
// it between the throttle reset and on_connected): the login frame with
// the user id, whole.
void login(nb::handle self) {
    nb::object userid = nb::steal(PyUnicode_AsUTF8String(nb::getattr(self, "_usersettings").attr("userid").ptr()));
    if (!userid.is_valid()) throw nb::python_error();
    nb::object frame = name("ServiceSpec").attr("connecting")(userid);
    nb::getattr(self, "_tcpclient").attr("socket").attr("sendall")(frame);
}

// The login acknowledgement: the codec takes the connection's sequence
// prefix, then every account of the user is subscribed to its reports, in
// the settings' order, each with a sequence number of its own.
void subscribe_reports(nb::handle self, nb::handle settings, const char* frame) {
    nb::object codec = nb::getattr(self, "_replylogic");
    nb::setattr(codec, "_beginseq", utf8(frame + SEQ_AT, 5));
    nb::object socket = nb::getattr(self, "_tcpclient").attr("socket");
    nb::object spec = name("ServiceSpec");
    nb::object accounts = settings.attr("accounts");
    for (nb::handle actno : accounts) {
        nb::object account = nb::steal(PyObject_GetItem(accounts.ptr(), actno.ptr()));
        if (!account.is_valid()) throw nb::python_error();
        nb::object body = account.attr("company").attr("encode")("utf-8") + nb::bytes("\x01", 1) +
                          account.attr("actno").attr("encode")("utf-8") + nb::bytes("\x01\x01*", 3);
        nb::object seq = codec.attr("getseq")().attr("encode")("utf-8");
        nb::object pair = spec.attr("msg")("SU1", seq, body);
        socket.attr("sendall")(pair[0]);
    }
}

// The field list of a service message: the body between header and end
// byte, Big5, split at U+0001, empty pieces kept.  Undecodable bytes are
// replaced and the frame as received is logged, so the report still
// reaches the codec and the application.
nb::object report_fields(nb::handle self, nb::handle received, nb::handle plain) {
    const char* p = PyBytes_AS_STRING(plain.ptr());
    Py_ssize_t n = PyBytes_GET_SIZE(plain.ptr());
    Py_ssize_t body = n > HEADER ? n - HEADER - 1 : 0;
    nb::object text = nb::steal(PyUnicode_Decode(p + HEADER, body, "big5", "strict"));
    if (!text.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw nb::python_error();
        PyErr_Clear();
        text = nb::steal(PyUnicode_Decode(p + HEADER, body, "big5", "replace"));
        if (!text.is_valid()) throw nb::python_error();
        kc::client::log(self, nb::str("tcpclient_on_message -undecodable report ") + nb::repr(received));
    }
    nb::object fields = nb::steal(PyUnicode_Split(text.ptr(), name("QuoteSpec").attr("SPLIT_CODE").ptr(), -1));
    if (!fields.is_valid()) throw nb::python_error();
    return fields;
}

// Calls the application's callback `cb` with `record`, when set; its
// failure is reported and logged, and the caller goes on.
void deliver(nb::handle self, const char* cb, nb::handle record) {
    nb::object f = nb::getattr(self, cb, nb::none());
    if (f.is_none()) return;
    kc::Caught c = kc::guard([&] { f(record); });
    if (c) handler_failed(self, ON_MESSAGE_FAILED, c);
}

bool held(nb::handle settings, nb::handle record) {
    int r = PySequence_Contains(settings.attr("accounts").ptr(), record.attr("investoracno").ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void on_message(nb::handle self, nb::handle message) {
    nb::object settings = settings_of(self);
    if (settings.is_none()) return;
    kc::Caught c = kc::guard([&] {
        if (!PyBytes_Check(message.ptr()))
            kc::raise_type_error("a frame must be bytes, not " + kc::tp_name_of(message));
        const char* raw = PyBytes_AS_STRING(message.ptr());
        Py_ssize_t size = PyBytes_GET_SIZE(message.ptr());
        if (size < HEADER)
            throw nb::value_error(("a frame of " + std::to_string(size) + " bytes has no 50-byte header").c_str());
        nb::object raw_head = name("Raw");
        char head = raw[0];
        if (head == PyBytes_AS_STRING(raw_head.attr("HEAD_CONNECTED").ptr())[0]) {
            subscribe_reports(self, settings, raw);
            return;
        }
        if (head != PyBytes_AS_STRING(raw_head.attr("HEAD_VIPMSG").ptr())[0]) return;

        nb::object encode = utf8(raw + ENCODE_AT, 1);
        nb::object function = utf8(raw + FUNCTION_AT, FUNCTION_LEN);
        nb::object plain = nb::borrow(message);
        if (kc::desk::equals(encode, nb::str("1")))
            plain = name("Common").attr("bit_array_to_shift_right")(raw_head.attr("HEADER_LENGTH"), message);
        if (!PyBytes_Check(plain.ptr()) || PyBytes_GET_SIZE(plain.ptr()) != size)
            kc::raise_type_error("the unscrambled frame is not bytes of the received frame's size");
        nb::object fields = report_fields(self, message, plain);
        kc::client::log(self, nb::str("tcpclient_on_message -function ") +
                                  nb::repr(nb::bytes(raw + FUNCTION_AT, FUNCTION_LEN)) + nb::str(" reply ") +
                                  nb::repr(fields));

        nb::object spec = name("ServiceSpec");
        nb::object codec = nb::getattr(self, "_replylogic");
        if (kc::desk::equals(function, spec.attr("HOMEDESK_RERLY"))) {
            nb::object report = name("HomeCodec").attr("Response300")(fields);
            nb::object order = codec.attr("parse_reply")(report, utf8(raw + SEQ_AT, SEQ_LEN));
            if (!held(settings, order)) return;
            deliver(self, "on_reply", order);
        } else if (kc::desk::equals(function, spec.attr("HOMEDESK_MATCH"))) {
            nb::object report = name("HomeCodec").attr("Response301")(fields);
            nb::object pair = codec.attr("parse_match")(report, utf8(raw + SEQ_AT, SEQ_LEN));
            if (pair.is_none()) return;  // this fill was delivered before
            nb::object order = pair[0], fill = pair[1];
            if (!held(settings, order)) return;
            deliver(self, "on_reply", order);
            deliver(self, "on_match", fill);
        } else if (kc::desk::equals(function, spec.attr("HOMEDESK_ORDER"))) {
            nb::object code = utf8(raw + RETURN_AT, RETURN_LEN);
            if (kc::desk::equals(strip(code), nb::str("0"))) return;
            nb::object first = nb::steal(PySequence_GetItem(fields.ptr(), 0));
            if (!first.is_valid()) throw nb::python_error();
            nb::object order =
                codec.attr("parse_error")(code, first, strip(utf8(raw + SEQ_AT, SEQ_LEN)));
            deliver(self, "on_reply", order);
        }
    });
    if (c) handler_failed(self, ON_MESSAGE_FAILED, c);
}

// ---------------------------------------------------------------------------
// Orders

const char* const ORDER = "order - ";
const char* const REPLACE = "replace_order - ";

nb::object order(nb::handle self, nb::handle obj) {
    nb::object response = name("DOrderResponse")();
    nb::object settings = kc::desk::enabled_settings(self, MODULE, response, ORDER);
    if (settings.is_none()) return response;
    kc::client::log(self, nb::str("order ") + kc::desk::as_text(obj) + nb::str(" begin"));
    nb::object account = kc::desk::admit(self, MODULE, settings, obj, response, ORDER);
    if (!account.is_valid()) return response;

    nb::object codec = name("HomeCodec");
    nb::object msg = codec.attr("Send200")();
    nb::setattr(msg, "exectype", codec.attr("NEW_ORDER"));
    nb::setattr(msg, "orderno", nb::str(""));
    nb::setattr(msg, "productkind", name("Common").attr("get_productkind")(obj.attr("productid")));
    nb::setattr(msg, "brokerid", account.attr("company"));
    nb::setattr(msg, "investoracno", obj.attr("actno"));
    nb::setattr(msg, "subact", obj.attr("subactno"));
    for (const char* f : {"productid", "bs", "ordertype", "price", "orderqty", "ordercondition"})
        nb::setattr(msg, f, obj.attr(f));
    bool daytrade = kc::desk::equals(obj.attr("homedesk"), nb::str("Y"));
    nb::setattr(msg, "opencloseflag", daytrade ? nb::object(nb::str("2")) : obj.attr("opencloseflag"));
    nb::setattr(msg, "loginid", settings.attr("userid"));

    if (!kc::desk::sign(self, MODULE, settings, msg, codec, response, "orderSend -sign error ", ORDER))
        return response;
    return kc::desk::send(self, msg, response, "order -seq ", "orderSend -Exception ", ORDER);
}

// The known order belongs to the account that the change names, at the
// branch (broker) of that account.
bool belongs(nb::handle known, nb::handle obj, nb::handle account) {
    auto same = [](nb::handle a, nb::handle b) {
        if (PyUnicode_Check(a.ptr()) && PyUnicode_Check(b.ptr())) return kc::desk::equals(strip(a), strip(b));
        return kc::desk::equals(a, b);
    };
    return same(known.attr("investoracno"), obj.attr("actno")) &&
           same(known.attr("brokerid"), account.attr("company"));
}

nb::object replace_order(nb::handle self, nb::handle obj) {
    nb::object response = name("DOrderResponse")();
    nb::object settings = kc::desk::enabled_settings(self, MODULE, response, REPLACE);
    if (settings.is_none()) return response;
    kc::client::log(self, nb::str("replace_order ") + kc::desk::as_text(obj) + nb::str(" begin"));
    nb::object account = kc::desk::admit(self, MODULE, settings, obj, response, REPLACE);
    if (!account.is_valid()) return response;

    nb::object known = nb::getattr(self, "_replylogic").attr("_ordernoData").attr("get")(obj.attr("orderno"));
    if (known.is_none() || !belongs(known, obj, account))
        return kc::desk::refuse(self, response, "MSG016", nb::str("委託單不存在"), REPLACE);
    nb::object codec = name("HomeCodec");
    nb::object kind = obj.attr("replacetype");
    nb::object cancel = codec.attr("CANCEL_ORDER"), change = codec.attr("CHANGE_ORDER"),
               reduce = codec.attr("DELETE_ORDER");
    if (!kc::desk::equals(kind, cancel) && !kc::desk::equals(kind, reduce) && !kc::desk::equals(kind, change))
        return kc::desk::refuse(self, response, "MSG016", nb::str("修改方式不正確"), REPLACE);

    nb::object msg = codec.attr("Send200")();
    nb::setattr(msg, "orderno", obj.attr("orderno"));
    nb::setattr(msg, "exectype", kind);
    nb::setattr(msg, "productkind", known.attr("productkind"));
    nb::setattr(msg, "brokerid", known.attr("brokerid"));
    nb::setattr(msg, "investoracno", obj.attr("actno"));
    for (const char* f : {"subact", "productid", "bs"}) nb::setattr(msg, f, known.attr(f));
    auto copy = [&](nb::handle from, std::initializer_list<const char*> fields) {
        for (const char* f : fields) nb::setattr(msg, f, from.attr(f));
    };
    nb::object exectype = msg.attr("exectype");
    if (kc::desk::equals(exectype, cancel)) {
        copy(known, {"ordertype", "price", "orderqty", "ordercondition"});
    } else if (kc::desk::equals(exectype, change)) {
        copy(known, {"orderqty"});
        copy(obj, {"ordercondition", "ordertype", "price"});
    } else if (kc::desk::equals(exectype, reduce)) {
        copy(obj, {"orderqty"});
        copy(known, {"ordertype", "price", "ordercondition"});
    }
    nb::setattr(msg, "loginid", settings.attr("userid"));

    if (!kc::desk::sign(self, MODULE, settings, msg, codec, response, "replace_order -sign error ", REPLACE))
        return response;
    return kc::desk::send(self, msg, response, "replace_order -seq ", "replace_order -Exception ", REPLACE);
}

// ---------------------------------------------------------------------------
// History

const kc::desk::History REPLY_HISTORY{
    "query_reply",
    "/DOrderReply",
    {"begin_order_time", "end_order_time"},
    "DOrderReply",
    {"brokerid", "investoracno", "networkid", "ordertime", "orderno", "subact", "productkind", "productid", "bs",
     "ordertype", "price", "orderqty", "nomatchqty", "matchqty", "delqty", "ordercondition", "opencloseflag", "ae",
     "odrsrc", "odrmedia", "order_src", "tradedate", "note", "aeflag", "loginid", "mdate", "orderstatus",
     "statuscode", "seq", "rawstatus"},
    "DQueryReplyResponse",
    "query_reply - ",
    "query_reply - Exception ",
    false,
};

const kc::desk::History MATCH_HISTORY{
    "query_match",
    "/DMatchReply",
    {"beginMatchTime", "endMatchTime"},
    "DMatchReply",
    {"brokerid", "investoracno", "networkid", "matchtime", "orderno", "subact", "productkind", "productid", "bs",
     "matchprice", "matchqty", "matchseq", "matchpricefoot1", "matchpricefoot2", "note"},
    "DQueryMatchResponse",
    "query_match - Exception ",
    "query_match - Exception ",
    true,
};

const char* const QUERY_REPLY_DOC = R"(查詢委託回報

Parameters

| Name | Type | Description |
|---|---|---|
| actno | str | 帳號 |
| networkid_st | str | 網路單號起 |
| networkid_ed | str | 網路單號迄 |
| beginOrderTime | str | 委託時間起 |
| endOrderTime | str | 委託時間迄 |

Returns

QueryReplyResponse

| Name | Type | Description |
|---|---|---|
| ok | bool | True 成功 /False 失敗 |
| error | str | 錯誤訊息 |
| data | List of OrderReply | 回報集合 |
)";

const char* const QUERY_MATCH_DOC = R"(查詢成交回報

Parameters

| Name | Type | Description |
|---|---|---|
| actno | str | 帳號 |
| networkid_st | str | 網路單號起 |
| networkid_ed | str | 網路單號迄 |
| begin_match_time | str | 成交時間起 |
| end_match_time | str | 成交時間迄 |

Returns

QueryReplyResponse

| Name | Type | Description |
|---|---|---|
| ok | bool | True 成功 /False 失敗 |
| error | str | 錯誤訊息 |
| data | List of MatchReply | 成回集合 |
)";

}  // namespace

NB_MODULE(homedesk, m) {
    auto cls = kc::client::bind<HomeDesk>(m, SHAPE);
    g_module = m.inc_ref();

    // The client's own methods and channel handlers.
    kc::client::own(cls, "_tcpclient_on_message", &on_message, "message"_a.none());
    cls.def("get_current_server", [](nb::handle self) { return kc::desk::get_current_server(self, MODULE); })
        .def("get_server_list",
             [](nb::handle self) { return kc::desk::get_server_list(self, MODULE, "homedesk_server_list"); })
        .def("set_sever_by_name",
             [](nb::handle self, nb::handle servername) {
                 return kc::desk::set_server_by_name(self, servername, "homedesk_server_list");
             },
             "servername"_a.none())
        .def("order", &order, "obj"_a.none(), nb::sig("def order(self, obj: DOrderObject) -> DOrderResponse"))
        .def("replace_order", &replace_order, "obj"_a.none(),
             nb::sig("def replace_order(self, obj: DReplaceObject) -> DOrderResponse"))
        .def("query_reply",
             [](nb::handle self, nb::handle actno, nb::handle num_of_query, nb::handle network_id_start,
                nb::handle network_id_end, nb::handle begin_order_time, nb::handle end_order_time) {
                 return kc::desk::history(self, MODULE, REPLY_HISTORY, actno, num_of_query, network_id_start,
                                          network_id_end, begin_order_time, end_order_time);
             },
             "actno"_a.none(), "num_of_query"_a.none(), "network_id_start"_a.none(), "network_id_end"_a.none(),
             "begin_order_time"_a.none(), "end_order_time"_a.none(),
             nb::sig("def query_reply(self, actno, num_of_query, network_id_start, network_id_end, "
                     "begin_order_time, end_order_time) -> DQueryReplyResponse"),
             QUERY_REPLY_DOC)
        .def("query_match",
             [](nb::handle self, nb::handle actno, nb::handle num_of_query, nb::handle network_id_start,
                nb::handle network_id_end, nb::handle begin_match_time, nb::handle end_match_time) {
                 return kc::desk::history(self, MODULE, MATCH_HISTORY, actno, num_of_query, network_id_start,
                                          network_id_end, begin_match_time, end_match_time);
             },
             "actno"_a.none(), "num_of_query"_a.none(), "network_id_start"_a.none(), "network_id_end"_a.none(),
             "begin_match_time"_a.none(), "end_match_time"_a.none(),
             nb::sig("def query_match(self, actno, num_of_query, network_id_start, network_id_end, "
                     "begin_match_time, end_match_time) -> DQueryMatchResponse"),
             QUERY_MATCH_DOC);
}
