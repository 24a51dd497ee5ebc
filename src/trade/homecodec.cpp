// HomeCodec: the domestic order codec of the trading client.  It numbers
// the messages that the client sends, builds the body of every order
// message (function "200"), keeps an order record for every order that the
// client sent or was told of, and turns order reports ("300"), fill reports
// ("301") and answers to orders into order and fill records.  The engine is
// src/common/ordercodec.hpp; this file is the domestic table over it.
#include "common/ordercodec.hpp"

namespace {

namespace codec = kc::codec;
using codec::From;

// The module name is stored in the spec and in both report tables, so the codec and its two report
// classes carry the same name.
const char* const MODULE = "kestrel.trade.homecodec";

// ---------------------------------------------------------------------------
// Tables

// The order message: fields in body order, with their starting values.
const std::initializer_list<kc::trade::TradeField> SEND200 = {
    {"exectype", "str"},      {"orderno", "str"},       {"productkind", "str"},
    {"brokerid", "str"},      {"investoracno", "str"},  {"subact", "str"},
    {"productid", "str"},     {"bs", "str"},            {"ordertype", "str"},
    {"price", "float", kc::trade::Start::integer},      {"orderqty", "int", kc::trade::Start::integer},
    {"ordercondition", "str"}, {"opencloseflag", "str"}, {"ae", "str"},
    {"odrsrc", "str", kc::trade::Start::text, "s"},     {"odrmedia", "str"},
    {"order_src", "str", kc::trade::Start::text, "A"},  {"infor_src", "str", kc::trade::Start::text, "999"},
    {"device", "str"},        {"flowgroup", "str"},     {"tradedate", "str"},
    {"ip", "str"},            {"id", "str", kc::trade::Start::text, "N"},
    {"oridata", "str"},       {"signdata", "str"},      {"note", "str"},
    {"op", "str"},            {"aeflag", "str", kc::trade::Start::text, "0"},
    {"loginid", "str"},
};

// The spec is built on the first call by the lambda into a function-local static, which C++
// initializes once even when threads race; every later call returns that same object.
const codec::CodecSpec& spec() {
    static const codec::CodecSpec s = [] {
        codec::CodecSpec c;
        c.module = MODULE;
        c.order_record = "DOrderReply";
        c.match_record = "DMatchReply";
        c.function = "HOMEDESK_ORDER";
        // Every SEND200 name goes into the body in table order, and every name except oridata and
        // signdata also goes into signed_text; with the 29 fields of SEND200 that makes 29 body
        // fields and 27 signed ones.
        for (const auto& f : SEND200) {
            c.body.push_back(f.name);
            // The names are const char*, so strcmp compares their text; comparing the pointers
            // would depend on where the literals happen to be stored.
            if (std::strcmp(f.name, "oridata") != 0 && std::strcmp(f.name, "signdata") != 0)
                c.signed_text.push_back(f.name);
        }
        c.prices = {"price"};
        c.quantities = {"orderqty"};
        // Entries given a From value take that source; every bare name here is also a SEND200
        // field, while tradedate is one too but takes From::date. The three quantities matchqty,
        // nomatchqty and delqty start from From::zero.
        c.new_order = {{"seq", From::seq},
                       {"ordertime", From::time},
                       {"mdate", From::stamp},
                       {"orderno"},
                       {"productkind"},
                       {"brokerid"},
                       {"investoracno"},
                       {"subact"},
                       {"productid"},
                       {"bs"},
                       {"ordertype"},
                       {"price"},
                       {"orderqty"},
                       {"ordercondition"},
                       {"opencloseflag"},
                       {"matchqty", From::zero},
                       {"nomatchqty", From::zero},
                       {"delqty", From::zero},
                       {"statuscode", From::start},
                       {"orderstatus", From::ordering},
                       {"ae"},
                       {"odrmedia"},
                       {"order_src"},
                       {"tradedate", From::date},
                       {"op"},
                       {"aeflag"},
                       {"loginid"},
                       {"note"},
                       {"rawstatus", From::sent}};
        c.change_fields = {"ordertype", "ordercondition", "price"};
        c.reply_base = {"productkind", "brokerid", "investoracno", "subact", "productid", "bs"};
        // The tail includes networkid and ordertime, which SEND200 does not have.
        c.reply_tail = {"orderno", "ordertime", "networkid", "opencloseflag", "ordertype", "ordercondition",
                        "orderqty", "price", "ae", "odrsrc", "odrmedia", "order_src", "tradedate", "op",
                        "aeflag", "loginid"};
        c.reply_stripped = "opencloseflag";
        // A two-name entry pairs a name with a different one: execid, matchprice1 and matchprice2
        // are R301 fields, and they fill matchseq, matchpricefoot1 and matchpricefoot2.
        c.fill = {{"brokerid"},  {"investoracno"}, {"networkid"},   {"matchtime"},
                  {"orderno"},   {"subact"},       {"productkind"}, {"productid"},
                  {"bs"},        {"matchprice"},   {"matchqty"},    {"matchseq", "execid"},
                  {"matchpricefoot1", "matchprice1"}, {"matchpricefoot2", "matchprice2"}, {"mdate", ""}};
        // The fill's price is paired with matchprice, the only entry here with two names.
        c.fill_order = {{"networkid"}, {"orderno"},   {"productkind"}, {"brokerid"}, {"investoracno"},
                        {"subact"},    {"productid"}, {"bs"},          {"price", "matchprice"}};
        return c;
    }();
    return s;
}

// The report records.
using codec::Conv;
// Short aliases keep the report tables readable in columns.
constexpr Conv T = Conv::text, F = Conv::real, N = Conv::number;

// There are 36 fields; price is real, orderqty, befsqty and leavesqty are numbers, oriseq alone is
// trimmed, and every other field stays text.
const codec::ReportTable R300 = {MODULE, {
    {"tradeseq", T},       {"networkid", T},          {"orinetworkid", T},       {"exectype", T},
    {"ordertime", T},      {"orderno", T},            {"productkind", T},        {"brokerid", T},
    {"investoracno", T},   {"subact", T},             {"productid", T},          {"bs", T},
    {"ordertype", T},      {"price", F},              {"orderqty", N},           {"ordercondition", T},
    {"opencloseflag", T},  {"befsqty", N},            {"leavesqty", N},          {"statuscode", T},
    {"orderstatus", T},    {"ordernoserialno", T},    {"orderreplyserialno", T}, {"ae", T},
    {"odrsrc", T},         {"odrmedia", T},           {"order_src", T},          {"flowgroup", T},
    {"tradedate", T},      {"acccountdate", T},       {"note", T},               {"op", T},
    {"aeflag", T},         {"loginid", T},            {"sourcecode", T},         {"oriseq", Conv::trimmed},
}};

// There are 32 fields; the three match prices are real, the six quantities are numbers (matchqty,
// befsqty, leavesqty, cumqty, matchqty1 and matchqty2), and the rest are text.
const codec::ReportTable R301 = {MODULE, {
    {"tradeseq", T},     {"networkid", T},   {"orinetworkid", T}, {"exectype", T},    {"matchtime", T},
    {"orderno", T},      {"productkind", T}, {"brokerid", T},     {"investoracno", T}, {"subact", T},
    {"productid", T},    {"bs", T},          {"matchprice", F},   {"matchqty", N},    {"opencloseflag", T},
    {"befsqty", N},      {"leavesqty", N},   {"cumqty", N},       {"execid", T},      {"ae", T},
    {"productid1", T},   {"bs1", T},         {"matchprice1", F},  {"matchqty1", N},   {"productid2", T},
    {"bs2", T},          {"matchprice2", F}, {"matchqty2", N},    {"cuttype", T},     {"flowgroup", T},
    {"tradedate", T},    {"accountdate", T},
}};

struct HomeCodecTag {};  // makes the codec class a C++ type of this module's own

}  // namespace

// The module is set up first, then the codec class is bound along with its message and report
// classes.
NB_MODULE(homecodec, m) {
    // The record names in spec(), DOrderReply and DMatchReply, are classes that
    // kestrel.trade.homerecs defines.
    codec::module(m, "kestrel.trade.homerecs");

    // R300 and R301 are passed as template arguments, which C++ allows only for objects of static
    // storage duration, so they have to stay at namespace scope.
    codec::bind<HomeCodecTag>(m, "HomeCodec", spec(), "Send200", SEND200,
                codec::report_class<R300>(m, "Response300", "回報資料"),
                codec::report_class<R301>(m, "Response301", "成回"));
}
