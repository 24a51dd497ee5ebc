// HomeLedger: margin, position and open-position queries of domestic
// accounts.
//
// Each query is one request envelope to the account server with its
// function code and a body of "TAG0", "TAG1", ... in ascending order: the
// account number as the caller gave it, the account's broker id, then the
// query's own arguments or empty texts.  The frame (guards, log lines,
// results) is common/ledger.hpp's.
#include "common/ledger.hpp"

namespace {

struct HomeLedger {};

const char* const RECORDS = "kestrel.account.homerecs";

const kc::client::Shape SHAPE{
    .module = "kestrel.account.homeledger",
    .cls = "HomeLedger",
    .doc = "內期帳務",
    .prefix = "homeledger",
    .kind = kc::client::Kind::Web,
    .imports = kc::ledger::imports(RECORDS),
    .limiter = true,
    .log_first = false,
    .callbacks = kc::ledger::callbacks(),
    .attrs = kc::ledger::attrs(),
    .needs = {"Error", "DMargin", "DPosition", "DUnliquidation", "DMarginResponse", "DPositionResponse",
              "DUnliquidationResponse"},
    .methods = kc::ledger::methods(),
};

// Margin is one record, the first row; a web failure reaches on_error as
// the keyword `error`.
const kc::ledger::Query MARGIN{"margin", "107", "DMargin", "DMarginResponse", true, true};
const kc::ledger::Query POSITION{"position", "103", "DPosition", "DPositionResponse"};
const kc::ledger::Query UNLIQUIDATION{"unliquidation", "102", "DUnliquidation", "DUnliquidationResponse"};

// The body "TAG0".."TAG<n-1>": actno, the account's company, then `rest`.
nb::dict tags(nb::handle actno, nb::handle account, std::initializer_list<nb::handle> rest) {
    nb::dict body;
    body["TAG0"] = actno;
    body["TAG1"] = account.attr("company");
    int i = 2;
    for (nb::handle v : rest) body[nb::str(("TAG" + std::to_string(i++)).c_str())] = v;
    return body;
}

nb::object get_margin(nb::handle self, nb::handle actno, nb::handle currency) {
    return kc::ledger::run_query(
        self, SHAPE, MARGIN, actno, [&] { return kc::ledger::joined({{"get_margin actno", actno}, {" currency", currency}}, " begin"); },
        [&](nb::handle account) {
            nb::str e("");
            return tags(actno, account, {e, e, currency, e, e});
        });
}

nb::object get_position(nb::handle self, nb::handle actno, nb::handle groupid, nb::handle trader) {
    return kc::ledger::run_query(
        self, SHAPE, POSITION, actno,
        [&] { return kc::ledger::joined({{"get_position actno", actno}, {" groupid", groupid}, {" trader", trader}}, " begin"); },
        [&](nb::handle account) {
            nb::str e("");
            return tags(actno, account, {e, e, e, e});
        });
}

nb::object get_unliquidation(nb::handle self, nb::handle actno, nb::handle currency, nb::handle action,
                             nb::handle sort) {
    return kc::ledger::run_query(
        self, SHAPE, UNLIQUIDATION, actno,
        [&] {
            return kc::ledger::joined({{"get_unliquidation actno", actno}, {" currency", currency}, {" action", action}, {" sort", sort}},
                         " begin");
        },
        [&](nb::handle account) {
            nb::str e("");
            return tags(actno, account, {e, e, currency, action, e, e, sort});
        });
}

const std::string MARGIN_DOC =
    kc::ledger::query_doc("查詢保證金", {{"currency", "幣別"}}, "MarginResponse", "Margin", "保證金集合物件");

const std::string UNLIQUIDATION_DOC =
    kc::ledger::query_doc("查詢未平倉彙總", {{"currency", "幣別"}}, "UnliquidationResponse", "Unliquidation", "未平倉彙總集合物件");

}  // namespace

NB_MODULE(homeledger, m) {
    auto cls = kc::client::bind<HomeLedger>(m, SHAPE);
    kc::ledger::bind_servers(cls, SHAPE, "查無主機");
    cls.def("get_margin", &get_margin, "actno"_a.none(), "currency"_a.none(),
             nb::sig("def get_margin(self, actno, currency) -> DMarginResponse"), MARGIN_DOC.c_str(), kc::entry)
        .def("get_position", &get_position, "actno"_a.none(), "groupid"_a.none() = "", "trader"_a.none() = "",
             nb::sig("def get_position(self, actno, groupid='', trader='') -> DPositionResponse"), kc::ledger::POSITION_DOC.c_str(), kc::entry)
        .def("get_unliquidation", &get_unliquidation, "actno"_a.none(), "currency"_a.none() = "",
             "action"_a.none() = "3", "sort"_a.none() = "",
             nb::sig("def get_unliquidation(self, actno, currency='', action='3', sort='') -> DUnliquidationResponse"),
             UNLIQUIDATION_DOC.c_str(), kc::entry);
    kc::client::order_methods(cls, SHAPE);
}
