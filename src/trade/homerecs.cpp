// Domestic trade records: the application's order and change requests, the
// order and fill records that the codec and the history queries make, and
// the results of the trading client's methods.
#include "common/traderecords.hpp"

namespace {

using kc::trade::Start;
// Request prices and quantities start as integers, while the prices in the reply and fill records
// (price, matchprice and the two foot prices) start as reals.
constexpr Start I = Start::integer, R = Start::real;

}  // namespace

NB_MODULE(homerecs, m) {
    // The typing names and dataclass are imported into the module namespace before any record is
    // declared.
    kc::module_setup(m, "內期交易物件");
    kc::import_name(m, "typing", "Any");
    kc::import_name(m, "typing", "List");
    kc::import_name(m, "typing", "Optional");
    kc::import_name(m, "dataclasses", "dataclass");

    using kc::trade::trade_record;
    // order() reads these fields. If homedesk equals "Y", the message gets opencloseflag "2"
    // instead of the object's own value.
    trade_record(m, "DOrderObject", "下單物件",
                 {{"actno", "str"},
                  {"subactno", "str"},
                  {"productid", "str"},
                  {"bs", "str"},
                  {"ordertype", "str"},
                  {"price", "float", I},
                  {"orderqty", "int", I},
                  {"ordercondition", "str"},
                  {"opencloseflag", "str"},
                  {"note", "str"},
                  {"homedesk", "str"}},
                 true);
    // replace_order reads replacetype once and sends that same value as exectype, so the kind that
    // was checked is the kind that is sent.
    trade_record(m, "DReplaceObject", "改單物件",
                 {{"actno", "str"},
                  {"orderno", "str"},
                  {"replacetype", "str"},
                  {"price", "float", I},
                  {"orderqty", "int", I},
                  {"ordercondition", "str"},
                  {"ordertype", "str"},
                  {"note", "str"}},
                 true);
    kc::trade::order_response_class(m, "DOrderResponse", "下單回覆物件");
    // The 31 fields are the 29 entries of the codec's new_order plus networkid and odrsrc.
    trade_record(m, "DOrderReply", "委託回報",
                 {{"seq", "str"},          {"ordertime", "str"},     {"mdate", "str"},
                  {"orderno", "str"},      {"networkid", "str"},     {"productkind", "str"},
                  {"brokerid", "str"},     {"investoracno", "str"},  {"subact", "str"},
                  {"productid", "str"},    {"bs", "str"},            {"ordertype", "str"},
                  {"price", "float", R},   {"orderqty", "int", I},   {"matchqty", "int", I},
                  {"nomatchqty", "int", I}, {"delqty", "int", I},    {"ordercondition", "str"},
                  {"opencloseflag", "str"}, {"ae", "str"},           {"odrsrc", "str"},
                  {"odrmedia", "str"},     {"order_src", "str"},     {"tradedate", "str"},
                  {"note", "str"},         {"op", "str"},            {"aeflag", "str"},
                  {"loginid", "str"},      {"orderstatus", "str"},   {"statuscode", "str"},
                  {"rawstatus", "str"}});
    // The 16 fields are the 15 names of the codec's fill list plus note.
    trade_record(m, "DMatchReply", "成交回報",
                 {{"brokerid", "str"},
                  {"investoracno", "str"},
                  {"networkid", "str"},
                  {"matchtime", "str"},
                  {"orderno", "str"},
                  {"subact", "str"},
                  {"productkind", "str"},
                  {"productid", "str"},
                  {"bs", "str"},
                  {"matchprice", "float", R},
                  {"matchqty", "int", I},
                  {"matchseq", "str"},
                  {"matchpricefoot1", "float", R},
                  {"matchpricefoot2", "float", R},
                  {"note", "str"},
                  {"mdate", "str"}});
    // The response class names must match the ones the desk's history tables give,
    // DQueryReplyResponse and DQueryMatchResponse.
    kc::trade::query_response_class(m, "DQueryReplyResponse", "委託回報查詢回覆物件", "DOrderReply");
    kc::trade::query_response_class(m, "DQueryMatchResponse", "成交回報查詢回覆物件", "DMatchReply");
}
