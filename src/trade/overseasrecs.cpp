// Foreign trade records: the application's order and change requests, the
// order and fill records that the codec and the history queries make, and
// the results of the trading client's methods.
#include "common/traderecords.hpp"

namespace {

using kc::trade::Start;
// Short aliases for the two Start tags used as the optional third element of a field entry; fields
// without a tag give only a name and a Python type string.
constexpr Start I = Start::integer, R = Start::real;

}  // namespace

// Builds the Python extension module overseasrecs with nanobind: the module is set up and the
// typing and dataclasses names are imported before any record class is added, then each record is
// registered on m in the order written.
NB_MODULE(overseasrecs, m) {
    kc::module_setup(m, "外期交易物件");
    kc::import_name(m, "typing", "Any");
    kc::import_name(m, "typing", "List");
    kc::import_name(m, "typing", "Optional");
    kc::import_name(m, "dataclasses", "dataclass");

    using kc::trade::trade_record;
    // Each field entry is a name, a type string and, for numeric fields, a Start tag. The trailing
    // true is passed only for the two request records, FOrderObject and FReplaceObject; the reply
    // and fill records omit it. The contract fields appear twice, the second set suffixed 2, along
    // with side1 and side2.
    trade_record(m, "FOrderObject", "下單物件",
                 {{"actno", "str"},
                  {"subactno", "str"},
                  {"exchange", "str"},
                  {"symbol", "str"},
                  {"maturitymonthyear", "str"},
                  {"putorcall", "str"},
                  {"strikeprice", "str"},
                  {"side1", "str"},
                  {"symbol2", "str"},
                  {"maturitymonthyear2", "str"},
                  {"putorcall2", "str"},
                  {"strikeprice2", "str"},
                  {"side2", "str"},
                  {"bs", "str"},
                  {"ordertype", "str"},
                  {"price", "float", I},
                  {"stopprice", "float", I},
                  {"orderqty", "int", I},
                  {"ordercondition", "str"},
                  {"opencloseflag", "str"},
                  {"note", "str"},
                  {"homedesk", "str"}},
                 true);
    trade_record(m, "FReplaceObject", "改單物件",
                 {{"actno", "str"},
                  {"orderno", "str"},
                  {"replacetype", "str"},
                  {"price", "float", I},
                  {"stopprice", "float", I},
                  {"orderqty", "int", I},
                  {"ordercondition", "str"},
                  {"ordertype", "str"},
                  {"note", "str"}},
                 true);
    // Built by its own helper rather than trade_record, so its fields are not listed here.
    kc::trade::order_response_class(m, "FOrderResponse", "下單回覆物件");
    trade_record(m, "FOrderReply", "委託回報",
                 {{"brokerid", "str"},           {"investoracno", "str"},     {"networkid", "str"},
                  {"ordertime", "str"},          {"orderno", "str"},          {"subact", "str"},
                  {"productkind", "str"},        {"exchange", "str"},         {"symbol", "str"},
                  {"maturitymonthyear", "str"},  {"putorcall", "str"},        {"strikeprice", "str"},
                  {"symbol2", "str"},            {"maturitymonthyear2", "str"}, {"putorcall2", "str"},
                  {"strikeprice2", "str"},       {"side1", "str"},            {"side2", "str"},
                  {"bs", "str"},                 {"ordertype", "str"},        {"price", "float", R},
                  {"stopprice", "float", R},     {"orderqty", "int", I},      {"nomatchqty", "int", I},
                  {"matchqty", "int", I},        {"delqty", "int", I},        {"pricebase", "int", I},
                  {"ordercondition", "str"},     {"opencloseflag", "str"},    {"ae", "str"},
                  {"odrsrc", "str"},             {"odrmedia", "str"},         {"order_src", "str"},
                  {"tradedate", "str"},          {"note", "str"},             {"aeflag", "str"},
                  {"loginid", "str"},            {"mdate", "str"},            {"orderstatus", "str"},
                  {"statuscode", "str"},         {"seq", "str"},              {"rawstatus", "str"}});
    // Fill record that shares the account and contract fields of FOrderReply; matchprice takes R,
    // and matchqty and pricebase take I.
    trade_record(m, "FMatchReply", "成交回報",
                 {{"brokerid", "str"},          {"investoracno", "str"},       {"networkid", "str"},
                  {"matchtime", "str"},         {"orderno", "str"},            {"subact", "str"},
                  {"exchange", "str"},          {"symbol", "str"},             {"maturitymonthyear", "str"},
                  {"putorcall", "str"},         {"strikeprice", "str"},        {"symbol2", "str"},
                  {"maturitymonthyear2", "str"}, {"putorcall2", "str"},        {"strikeprice2", "str"},
                  {"side1", "str"},             {"side2", "str"},              {"bs", "str"},
                  {"matchprice", "float", R},   {"matchqty", "int", I},        {"matchseq", "str"},
                  {"pricebase", "int", I},      {"note", "str"},               {"mdate", "str"}});
    // The element record is named by a string that must match a class name registered above, so
    // renaming FOrderReply or FMatchReply means changing these arguments too.
    kc::trade::query_response_class(m, "FQueryReplyResponse", "委託回報查詢回覆物件", "FOrderReply");
    kc::trade::query_response_class(m, "FQueryMatchResponse", "成交回報查詢回覆物件", "FMatchReply");
}
