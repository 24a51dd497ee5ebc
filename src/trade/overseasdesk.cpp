// OverseasDesk: the client of foreign futures and options trading.
//
// Orders, changes and cancellations go out on the trading channel through
// the client's one `FLogic` (sequence numbers, pending orders, framing);
// order reports ("310"), fills ("311") and answers to orders ("200") come
// back on the link's thread and reach `on_reply` and `on_match`.  Order and
// fill history come from the web API.  The channel, the report stream, the
// order guards, signing, sending, history and server selection are the
// domestic desk's (common/desk.hpp); this file holds the foreign texts, the
// foreign order message and the product right check.
//
// Contracts kept beyond the channel's own rules:
// - a change or cancellation names the account and branch of the order it
//   changes: an order the codec knows under another account or branch is
//   "委託單不存在", so no application changes another account's order;
// - `on_reply` and `on_match` are guarded apart, and a report body that is
//   not valid Big5 is still delivered with the bad bytes replaced and the
//   raw frame logged (common/desk.hpp);
// - the logged order frame, and every other line that holds a signature
//   the desk sent (a server may quote it back), shows the signature's
//   length, never its value, and the certificate password is never logged;
// - handlers called after close() (no settings any more) return quietly.
#include "common/desk.hpp"
#include "common/ordercodec.hpp"

namespace {

const char* const MODULE = "kestrel.trade.overseasdesk";

struct OverseasDesk {};

void login(nb::handle self);

const std::vector<kc::client::Callback> CALLBACKS = kc::desk::callbacks(
    "Optional[Callable[[Any, FOrderReply], None]]", "Optional[Callable[[Any, FMatchReply], None]]");

const kc::client::Shape SHAPE{
    .module = MODULE,
    .cls = "OverseasDesk",
    .doc = "外期交易\n負責下單,改單,回報接收,回報查詢",
    .prefix = "overseasdesk",
    .kind = kc::client::Kind::Link,
    .imports = {{"kestrel.core.tcpclient"}, {"kestrel.core.webcaller"}, {"kestrel.core.logger"},
                {"kestrel.core.common"}, {"kestrel.core.limiter"}, {"kestrel.core.error"},
                {"kestrel.trade.flogic"}, {"kestrel.trade.overseasrecs"}, {"kestrel.core.sign"}},
    .channel = kc::desk::CHANNEL,
    .limiter = true,
    .webcaller = true,
    .callbacks = CALLBACKS,
    .attrs = kc::desk::attrs(CALLBACKS, "FLogic"),
    .error_prefix = kc::desk::ERROR_PREFIX,
    .skips_false_callback = true,
    .on_connect = &login,
    .needs = {"ServiceSpec", "Raw", "QuoteSpec", "Common", "Error", "Sign", "FOrderResponse", "FOrderReply",
              "FMatchReply", "FQueryReplyResponse", "FQueryMatchResponse"},
    // The methods as the class lists them: its life cycle and server
    // selection, the order and history methods, then the channel's.
    .methods = kc::client::methods("__init__", "start", "close", "set_sever_by_name", "get_server_list",
                                   "get_current_server", "order", "replace_order", "query_reply", "query_match",
                                   "_connect", "_callback", "_tcpclient_on_connected", "_tcpclient_on_disconnected",
                                   "_tcpclient_on_alive", "_tcpclient_on_error", "_tcpclient_on_message"),
};

// The foreign reports: "310" and "311", their report classes on the
// client's own codec.
const kc::desk::Stream STREAM{"OVERSEASDESK_RERLY", "OVERSEASDESK_MATCH", nullptr, "Response310", "Response311"};

// This module, for names looked up in its namespace at each use (an
// application or a test may replace them there).
nb::handle g_module;

nb::object name(const char* n) { return g_module.attr(n); }

// ---------------------------------------------------------------------------
// Channel events

void login(nb::handle self) { kc::desk::login(self, g_module); }

void on_message(nb::handle self, nb::handle message) { kc::desk::on_message(self, g_module, STREAM, message); }

// ---------------------------------------------------------------------------
// Orders

const char* const ORDER = "order ";
const char* const REPLACE = "replace_order - ";
const char* const SEND_FAILED = "orderSend -Exception ";

// The contract fields of both legs, as the order and its record name them.
const char* const CONTRACT[] = {"exchange",    "symbol",  "maturitymonthyear",  "putorcall",
                                "strikeprice", "side1",   "symbol2",            "maturitymonthyear2",
                                "putorcall2",  "strikeprice2", "side2"};

bool is_text(nb::handle v, const char* s) { return kc::desk::equals(v, nb::str(s)); }

// The product kind of a foreign order: a spread (second leg named) is "3"
// for futures and "4" for options, a single leg "1" and "2"; the put-or-call
// of the leg that decides is "F" for futures.
nb::str product_kind(nb::handle obj) {
    nb::object symbol2 = obj.attr("symbol2");
    bool spread = !(PyUnicode_CheckExact(symbol2.ptr()) && PyUnicode_GetLength(symbol2.ptr()) == 0);
    bool futures = is_text(obj.attr(spread ? "putorcall2" : "putorcall"), "F");
    return nb::str(spread ? (futures ? "3" : "4") : (futures ? "1" : "2"));
}

nb::object order(nb::handle self, nb::handle obj) {
    nb::object response = name("FOrderResponse")();
    nb::object settings = kc::desk::enabled_settings(self, MODULE, response, ORDER);
    if (settings.is_none()) return response;
    kc::client::log(self, nb::str("order ") + kc::desk::as_text(obj) + nb::str(" begin"));
    if (kc::desk::is_false(name("Common").attr("check_symbol")(obj.attr("exchange"), obj.attr("symbol"))))
        return kc::desk::refuse(self, response, "MSG012", nb::str("無此商品權限"), ORDER);
    nb::object account = kc::desk::admit(self, MODULE, settings, obj, response, ORDER);
    if (!account.is_valid()) return response;

    nb::object codec = name("FLogic");
    nb::object msg = codec.attr("Send210")();
    nb::setattr(msg, "exectype", codec.attr("NEW_ORDER"));
    nb::setattr(msg, "productkind", product_kind(obj));
    nb::setattr(msg, "brokerid", account.attr("company"));
    nb::setattr(msg, "investoracno", obj.attr("actno"));
    nb::setattr(msg, "subact", obj.attr("subactno"));
    for (const char* f : CONTRACT) nb::setattr(msg, f, obj.attr(f));
    for (const char* f : {"bs", "ordertype", "price", "stopprice", "orderqty", "ordercondition"})
        nb::setattr(msg, f, obj.attr(f));
    nb::setattr(msg, "opencloseflag", is_text(obj.attr("homedesk"), "Y") ? nb::object(nb::str("2"))
                                                                           : obj.attr("opencloseflag"));
    nb::setattr(msg, "pricebase", nb::int_(0));
    nb::setattr(msg, "loginid", settings.attr("userid"));

    // A signing or sending failure goes to on_error as it stands, then the log.
    if (!kc::desk::sign(self, MODULE, settings, msg, codec, response, "orderSend -sign error ", "", "New", true))
        return response;
    return kc::desk::send(self, msg, response, "order -seq ", SEND_FAILED, "", true, kc::desk::Shown::Text);
}

nb::object replace_order(nb::handle self, nb::handle obj) {
    nb::object response = name("FOrderResponse")();
    nb::object settings = kc::desk::enabled_settings(self, MODULE, response, REPLACE);
    if (settings.is_none()) return response;
    kc::client::log(self, nb::str("replace_order ") + kc::desk::as_text(obj) + nb::str(" begin"));
    nb::object account = kc::desk::admit(self, MODULE, settings, obj, response, REPLACE);
    if (!account.is_valid()) return response;

    nb::object codec = name("FLogic");
    nb::object kind = obj.attr("replacetype");  // read once: what is checked is what is sent
    nb::object known = kc::desk::changed_order(self, obj, kind, account, codec, response, REPLACE);
    if (!known.is_valid()) return response;

    nb::object msg = codec.attr("Send210")();
    nb::setattr(msg, "orderno", obj.attr("orderno"));
    nb::setattr(msg, "exectype", kind);
    nb::setattr(msg, "productkind", known.attr("productkind"));
    nb::setattr(msg, "brokerid", known.attr("brokerid"));
    nb::setattr(msg, "investoracno", obj.attr("actno"));
    nb::setattr(msg, "subact", known.attr("subact"));
    for (const char* f : CONTRACT) nb::setattr(msg, f, known.attr(f));
    nb::setattr(msg, "bs", known.attr("bs"));
    kc::desk::change_terms(msg, known, obj, codec);
    nb::setattr(msg, "pricebase", nb::int_(0));
    nb::setattr(msg, "stopprice", obj.attr("stopprice"));
    nb::setattr(msg, "loginid", settings.attr("userid"));

    if (!kc::desk::sign(self, MODULE, settings, msg, codec, response, "replace_order -sign error ", REPLACE, "New"))
        return response;
    return kc::desk::send(self, msg, response, "replace_order -seq ", SEND_FAILED, REPLACE, false,
                          kc::desk::Shown::Text);
}

// ---------------------------------------------------------------------------
// History

const kc::desk::History REPLY_HISTORY{
    "query_reply",
    "/FOrderReply",
    {"begin_order_time", "end_order_time"},
    "FOrderReply",
    {"brokerid", "investoracno", "networkid", "ordertime", "orderno", "subact", "productkind", "exchange", "symbol",
     "maturitymonthyear", "putorcall", "strikeprice", "symbol2", "maturitymonthyear2", "putorcall2", "strikeprice2",
     "side1", "side2", "bs", "ordertype", "price", "stopprice", "orderqty", "nomatchqty", "matchqty", "delqty",
     "pricebase", "ordercondition", "opencloseflag", "ae", "odrsrc", "odrmedia", "order_src", "tradedate", "note",
     "aeflag", "loginid", "mdate", "orderstatus", "statuscode", "seq", "rawstatus"},
    "FQueryReplyResponse",
    "query_reply - ",
    "query_reply - Exception ",
    true,
};

const kc::desk::History MATCH_HISTORY{
    "query_match",
    "/FMatchReply",
    {"beginMatchTime", "endMatchTime"},
    "FMatchReply",
    {"brokerid", "investoracno", "networkid", "matchtime", "orderno", "subact", "exchange", "symbol",
     "maturitymonthyear", "putorcall", "strikeprice", "symbol2", "maturitymonthyear2", "putorcall2", "strikeprice2",
     "side1", "side2", "bs", "matchprice", "matchqty", "matchseq", "pricebase", "note"},
    "FQueryMatchResponse",
    "query_match - Exception ",
    "query_match - Exception ",
    true,
};

// ---------------------------------------------------------------------------
// Documentation

const std::string ORDER_DOC = kc::desk::order_doc("下單", "FOrderObject", "下單物件", "FOrderResponse");

const std::string REPLACE_DOC = kc::desk::order_doc("改單", "FReplaceObject", "改單物件", "FOrderResponse");

const std::string QUERY_REPLY_DOC = kc::desk::history_doc("查詢委託回報", "beginOrderTime", "endOrderTime", "委託時間",
                                                          "FQueryReplyResponse", "FOrderReply", "回報集合");

const std::string QUERY_MATCH_DOC = kc::desk::history_doc("查詢成交回報", "begin_match_time", "end_match_time",
                                                          "成交時間", "FQueryMatchResponse", "FMatchReply", "成回集合");

const char* const SET_SERVER_DOC = R"(透過主機名稱連結主機

Parameters

| Name | Type | Description |
|---|---|---|
| servername | str | 主機名稱 |
)";

const char* const SERVER_LIST_DOC = R"(透過可連結主機

Returns

dict[Server]: 主機名稱 -> Server (ip, port)
)";

const char* const CURRENT_SERVER_DOC = R"(目前連結主機IP 和 PORT

Returns

| Name | Type | Description |
|---|---|---|
| host | str | 主機IP |
| port | int | 主機Port |
)";

}  // namespace

NB_MODULE(overseasdesk, m) {
    auto cls = kc::client::bind<OverseasDesk>(m, SHAPE);
    kc::desk::mask_logged_signatures();
    g_module = m.inc_ref();

    // The class constants of the order vocabulary, as the codecs hold them.
    for (const auto& c : kc::codec::CONSTANTS) nb::setattr(cls, c.name, nb::str(c.value));

    // The client's own methods and channel handlers.
    kc::client::own(cls, "_tcpclient_on_message", &on_message, "message"_a.none());
    cls.def("get_current_server", [](nb::handle self) { return kc::desk::get_current_server(self, MODULE); },
            CURRENT_SERVER_DOC, kc::entry)
        .def("get_server_list",
             [](nb::handle self) { return kc::desk::get_server_list(self, MODULE, "overseasdesk_server_list"); },
             SERVER_LIST_DOC, kc::entry)
        .def("set_sever_by_name",
             [](nb::handle self, nb::handle servername) {
                 return kc::desk::set_server_by_name(self, servername, "overseasdesk_server_list");
             },
             "servername"_a.none(), SET_SERVER_DOC, kc::entry)
        .def("order", &order, "obj"_a.none(), nb::sig("def order(self, obj: FOrderObject) -> FOrderResponse"),
             ORDER_DOC.c_str(), kc::entry)
        .def("replace_order", &replace_order, "obj"_a.none(),
             nb::sig("def replace_order(self, obj: FReplaceObject) -> FOrderResponse"), REPLACE_DOC.c_str(), kc::entry);
    kc::desk::bind_history(cls, MODULE, REPLY_HISTORY, MATCH_HISTORY,
                           "def query_reply(self, actno, num_of_query, network_id_start, network_id_end, "
                           "begin_order_time, end_order_time) -> FQueryReplyResponse",
                           "def query_match(self, actno, num_of_query, network_id_start, network_id_end, "
                           "begin_match_time, end_match_time) -> FQueryMatchResponse",
                           QUERY_REPLY_DOC.c_str(), QUERY_MATCH_DOC.c_str());
    kc::client::order_methods(cls, SHAPE);
}
