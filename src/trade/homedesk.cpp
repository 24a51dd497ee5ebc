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
// - the logged order frame shows the signature's length, never its value,
//   and so does every other line that holds a signature the desk sent (a
//   server may quote it back);
// - handlers called after close() (no settings any more) return quietly.
#include "common/desk.hpp"

#include <unordered_map>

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
    .skips_false_callback = true,
    .on_connect = &login,
    .methods = kc::client::methods(kc::client::link_start(), kc::client::server_methods(),
                                   kc::client::link_handlers(), "order", "replace_order", "query_reply",
                                   "query_match", "close"),
};

// This module, for names looked up in its namespace at each use (an
// application or a test may replace them there).
nb::handle g_module;

// The interned text of an attribute name; only string literals, whose
// addresses identify them, may be passed.  The hot paths look names up with
// these, so no lookup makes a text of its own.
PyObject* key(const char* literal) {
    static std::unordered_map<const char*, PyObject*> keys;  // lives as long as the process
    auto it = keys.find(literal);
    if (it != keys.end()) return it->second;
    PyObject* k = PyUnicode_InternFromString(literal);
    if (!k) throw nb::python_error();
    return keys.emplace(literal, k).first->second;
}

nb::object get(nb::handle o, const char* literal) {
    PyObject* v = PyObject_GetAttr(o.ptr(), key(literal));
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

void set(nb::handle o, const char* literal, nb::handle value) {
    if (PyObject_SetAttr(o.ptr(), key(literal), value.ptr()) != 0) throw nb::python_error();
}

nb::object name(const char* n) { return get(g_module, n); }

// The domestic reports: "300" and "301", their report classes on the
// codec class `HomeCodec`.
const kc::desk::Stream STREAM{"HOMEDESK_RERLY", "HOMEDESK_MATCH", "HomeCodec", "Response300", "Response301"};

// ---------------------------------------------------------------------------
// Channel events: the trading channel's login and report stream
// (common/desk.hpp).

void login(nb::handle self) { kc::desk::login(self, g_module); }

void on_message(nb::handle self, nb::handle message) { kc::desk::on_message(self, g_module, STREAM, message); }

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
    nb::object msg = get(codec, "Send200")();
    set(msg, "exectype", get(codec, "NEW_ORDER"));
    set(msg, "orderno", key(""));
    set(msg, "productkind", get(name("Common"), "get_productkind")(get(obj, "productid")));
    set(msg, "brokerid", get(account, "company"));
    set(msg, "investoracno", get(obj, "actno"));
    set(msg, "subact", get(obj, "subactno"));
    for (const char* f : {"productid", "bs", "ordertype", "price", "orderqty", "ordercondition"})
        set(msg, f, get(obj, f));
    bool daytrade = kc::desk::equals(get(obj, "homedesk"), key("Y"));
    set(msg, "opencloseflag", daytrade ? nb::handle(key("2")) : nb::handle(get(obj, "opencloseflag")));
    set(msg, "loginid", get(settings, "userid"));

    if (!kc::desk::sign(self, MODULE, settings, msg, codec, response, "orderSend -sign error ", ORDER))
        return response;
    return kc::desk::send(self, msg, response, "order -seq ", "orderSend -Exception ", ORDER);
}

nb::object replace_order(nb::handle self, nb::handle obj) {
    nb::object response = name("DOrderResponse")();
    nb::object settings = kc::desk::enabled_settings(self, MODULE, response, REPLACE);
    if (settings.is_none()) return response;
    kc::client::log(self, nb::str("replace_order ") + kc::desk::as_text(obj) + nb::str(" begin"));
    nb::object account = kc::desk::admit(self, MODULE, settings, obj, response, REPLACE);
    if (!account.is_valid()) return response;

    nb::object codec = name("HomeCodec");
    nb::object kind = obj.attr("replacetype");  // read once: what is checked is what is sent
    nb::object known = kc::desk::changed_order(self, obj, kind, account, codec, response, REPLACE);
    if (!known.is_valid()) return response;

    nb::object msg = codec.attr("Send200")();
    nb::setattr(msg, "orderno", obj.attr("orderno"));
    nb::setattr(msg, "exectype", kind);
    nb::setattr(msg, "productkind", known.attr("productkind"));
    nb::setattr(msg, "brokerid", known.attr("brokerid"));
    nb::setattr(msg, "investoracno", obj.attr("actno"));
    for (const char* f : {"subact", "productid", "bs"}) nb::setattr(msg, f, known.attr(f));
    kc::desk::change_terms(msg, known, obj, codec);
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

const std::string QUERY_REPLY_DOC = kc::desk::history_doc("查詢委託回報", "beginOrderTime", "endOrderTime", "委託時間",
                                                          "QueryReplyResponse", "OrderReply", "回報集合");

const std::string QUERY_MATCH_DOC = kc::desk::history_doc("查詢成交回報", "begin_match_time", "end_match_time",
                                                          "成交時間", "QueryReplyResponse", "MatchReply", "成回集合");

}  // namespace

NB_MODULE(homedesk, m) {
    auto cls = kc::client::bind<HomeDesk>(m, SHAPE);
    kc::desk::mask_logged_signatures();
    g_module = m.inc_ref();

    // The client's own methods and channel handlers.
    kc::client::own(cls, "_tcpclient_on_message", &on_message, "message"_a.none());
    cls.def("get_current_server", [](nb::handle self) { return kc::desk::get_current_server(self, MODULE); }, kc::entry)
        .def("get_server_list",
             [](nb::handle self) { return kc::desk::get_server_list(self, MODULE, "homedesk_server_list"); }, kc::entry)
        .def("set_sever_by_name",
             [](nb::handle self, nb::handle servername) {
                 return kc::desk::set_server_by_name(self, servername, "homedesk_server_list");
             },
             "servername"_a.none(), kc::entry)
        .def("order", &order, "obj"_a.none(), nb::sig("def order(self, obj: DOrderObject) -> DOrderResponse"), kc::entry)
        .def("replace_order", &replace_order, "obj"_a.none(),
             nb::sig("def replace_order(self, obj: DReplaceObject) -> DOrderResponse"), kc::entry);
    kc::desk::bind_history(cls, MODULE, REPLY_HISTORY, MATCH_HISTORY,
                           "def query_reply(self, actno, num_of_query, network_id_start, network_id_end, "
                           "begin_order_time, end_order_time) -> DQueryReplyResponse",
                           "def query_match(self, actno, num_of_query, network_id_start, network_id_end, "
                           "begin_match_time, end_match_time) -> DQueryMatchResponse",
                           QUERY_REPLY_DOC.c_str(), QUERY_MATCH_DOC.c_str());
    kc::client::order_methods(cls, SHAPE);
}
