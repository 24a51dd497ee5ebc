// FLogic: the foreign order codec of the trading client, the twin of the
// domestic HomeCodec on the same engine (src/common/ordercodec.hpp).  It
// numbers the messages that the client sends, builds the body of every
// foreign order message (function "210"), keeps an order record for every
// order that the client sent or was told of, and turns order reports
// ("310"), fill reports ("311") and answers to orders ("200") into order
// and fill records.
//
// The order body holds the message fields in the order that the trading
// client fills a new order, with the order number (set only for changes)
// after the action, each in UTF-8 followed by the byte 0x01; the text to
// sign is every field but `oridata` and `signdata`, each followed by a
// blank.  The foreign reports carry the domestic reports' fields with the
// foreign contract (exchange, symbol, month, put or call, strike and side of
// each leg) in place of the product id, and the stop price and price base.
#include "common/ordercodec.hpp"

namespace {

namespace codec = kc::codec;
using codec::From;
using kc::trade::Start;

const char* const MODULE = "kestrel.trade.flogic";

// ---------------------------------------------------------------------------
// Tables

// The contract of a foreign order: both legs.
#define KESTREL_CONTRACT                                                                          \
    "exchange", "symbol", "maturitymonthyear", "putorcall", "strikeprice", "side1", "symbol2", \
        "maturitymonthyear2", "putorcall2", "strikeprice2", "side2"

// The order message: fields in body order, with their starting values.
const std::initializer_list<kc::trade::TradeField> SEND210 = {
    {"exectype", "str"},          {"orderno", "str"},          {"productkind", "str"},
    {"brokerid", "str"},          {"investoracno", "str"},     {"subact", "str"},
    {"exchange", "str"},          {"symbol", "str"},           {"maturitymonthyear", "str"},
    {"putorcall", "str"},         {"strikeprice", "str"},      {"side1", "str"},
    {"symbol2", "str"},           {"maturitymonthyear2", "str"}, {"putorcall2", "str"},
    {"strikeprice2", "str"},      {"side2", "str"},            {"bs", "str"},
    {"ordertype", "str"},         {"price", "float", Start::integer}, {"stopprice", "float", Start::integer},
    {"orderqty", "int", Start::integer}, {"ordercondition", "str"}, {"opencloseflag", "str"},
    {"pricebase", "int", Start::integer}, {"loginid", "str"},  {"id", "str", Start::text, "N"},
    {"oridata", "str"},           {"signdata", "str"},
};

const codec::CodecSpec& spec() {
    static const codec::CodecSpec s = [] {
        codec::CodecSpec c;
        c.module = MODULE;
        c.order_record = "FOrderReply";
        c.match_record = "FMatchReply";
        c.function = "OVERSEASDESK_ORDER";
        for (const auto& f : SEND210) {
            c.body.push_back(f.name);
            if (std::strcmp(f.name, "oridata") != 0 && std::strcmp(f.name, "signdata") != 0)
                c.signed_text.push_back(f.name);
        }
        c.prices = {"price", "stopprice"};
        c.quantities = {"orderqty", "pricebase"};
        c.new_order = {{"seq", From::seq}, {"ordertime", From::time}, {"mdate", From::stamp}, {"orderno"},
                       {"productkind"},    {"brokerid"},              {"investoracno"},       {"subact"}};
        for (const char* f : {KESTREL_CONTRACT}) c.new_order.push_back({f});
        for (const char* f : {"bs", "ordertype", "price", "stopprice", "orderqty", "ordercondition",
                              "opencloseflag", "pricebase"})
            c.new_order.push_back({f});
        c.new_order.insert(c.new_order.end(), {{"matchqty", From::zero},
                                               {"nomatchqty", From::zero},
                                               {"delqty", From::zero},
                                               {"statuscode", From::start},
                                               {"orderstatus", From::ordering},
                                               {"tradedate", From::date},
                                               {"loginid"},
                                               {"rawstatus", From::sent}});
        c.change_fields = {"ordertype", "ordercondition", "price", "stopprice"};
        c.change_note = false;  // the foreign message carries no note
        c.reply_base = {"productkind", "brokerid", "investoracno", "subact", KESTREL_CONTRACT, "bs"};
        c.reply_tail = {"orderno", "ordertime",  "networkid", "opencloseflag", "ordertype", "ordercondition",
                        "orderqty", "price",     "stopprice", "pricebase",     "ae",        "odrsrc",
                        "odrmedia", "order_src", "tradedate", "aeflag",        "loginid"};
        c.reply_stripped = "opencloseflag";
        c.fill = {{"brokerid"}, {"investoracno"}, {"networkid"}, {"matchtime"}, {"orderno"}, {"subact"}};
        for (const char* f : {KESTREL_CONTRACT}) c.fill.push_back({f});
        c.fill.insert(c.fill.end(), {{"bs"}, {"matchprice"}, {"matchqty"}, {"matchseq", "execid"}, {"pricebase"},
                                     {"mdate", ""}});
        c.fill_order = {{"networkid"}, {"orderno"}, {"productkind"}, {"brokerid"}, {"investoracno"}, {"subact"}};
        for (const char* f : {KESTREL_CONTRACT}) c.fill_order.push_back({f});
        c.fill_order.insert(c.fill_order.end(), {{"bs"}, {"price", "matchprice"}});
        return c;
    }();
    return s;
}

// The report records.
using codec::Conv;
constexpr Conv T = Conv::text, F = Conv::real, N = Conv::number;

const codec::ReportTable R310 = {MODULE, {
    {"tradeseq", T},       {"networkid", T},     {"orinetworkid", T},       {"exectype", T},
    {"ordertime", T},      {"orderno", T},       {"productkind", T},        {"brokerid", T},
    {"investoracno", T},   {"subact", T},        {"exchange", T},           {"symbol", T},
    {"maturitymonthyear", T}, {"putorcall", T},  {"strikeprice", T},        {"side1", T},
    {"symbol2", T},        {"maturitymonthyear2", T}, {"putorcall2", T},    {"strikeprice2", T},
    {"side2", T},          {"bs", T},            {"ordertype", T},          {"price", F},
    {"stopprice", F},      {"orderqty", N},      {"ordercondition", T},     {"opencloseflag", T},
    {"befsqty", N},        {"leavesqty", N},     {"statuscode", T},         {"orderstatus", T},
    {"pricebase", N},      {"ae", T},            {"odrsrc", T},             {"odrmedia", T},
    {"order_src", T},      {"tradedate", T},     {"note", T},               {"aeflag", T},
    {"loginid", T},        {"oriseq", Conv::trimmed},
}};

const codec::ReportTable R311 = {MODULE, {
    {"tradeseq", T},       {"networkid", T},     {"orinetworkid", T},       {"exectype", T},
    {"matchtime", T},      {"orderno", T},       {"productkind", T},        {"brokerid", T},
    {"investoracno", T},   {"subact", T},        {"exchange", T},           {"symbol", T},
    {"maturitymonthyear", T}, {"putorcall", T},  {"strikeprice", T},        {"side1", T},
    {"symbol2", T},        {"maturitymonthyear2", T}, {"putorcall2", T},    {"strikeprice2", T},
    {"side2", T},          {"bs", T},            {"matchprice", F},         {"matchqty", N},
    {"opencloseflag", T},  {"befsqty", N},       {"leavesqty", N},          {"cumqty", N},
    {"execid", T},         {"pricebase", N},     {"tradedate", T},
}};

#undef KESTREL_CONTRACT

struct FLogicTag {};  // makes the codec class a C++ type of this module's own

}  // namespace

NB_MODULE(flogic, m) {
    codec::module(m, "kestrel.trade.overseasrecs");

    codec::bind<FLogicTag>(m, "FLogic", spec(), "Send210", SEND210,
                codec::report_class<R310>(m, "Response310", "回報資料"),
                codec::report_class<R311>(m, "Response311", "成回"));
}
