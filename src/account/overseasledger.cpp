// OverseasLedger: margin, position and open-position queries of foreign
// accounts.
//
// Each query is one request envelope to the account server with its
// function code and the same four-field body: "TAG0" the account number as
// the caller gave it, "TAG1" the account's broker id, "TAG2" its group
// number, "TAG3" empty.  Every query answers one record per row.  The frame
// (guards, log lines, results) is common/ledger.hpp's.
#include "common/ledger.hpp"

namespace {

struct OverseasLedger {};

const char* const RECORDS = "kestrel.account.overseasrecs";

const kc::client::Shape SHAPE{
    .module = "kestrel.account.overseasledger",
    .cls = "OverseasLedger",
    .doc = "外期帳務",
    .prefix = "overseasledger",
    .kind = kc::client::Kind::Web,
    .imports = kc::ledger::imports(RECORDS),
    .limiter = true,
    .log_first = true,
    .callbacks = kc::ledger::callbacks(),
    .attrs = kc::ledger::attrs(),
    .needs = {"Error", "FMargin", "FPosition", "FUnliquidation", "FMarginResponse", "FPositionResponse",
              "FUnliquidationResponse"},
    .methods = kc::ledger::methods(),
};

const kc::ledger::Query MARGIN{"margin", "009", "FMargin", "FMarginResponse"};
const kc::ledger::Query POSITION{"position", "002", "FPosition", "FPositionResponse"};
const kc::ledger::Query UNLIQUIDATION{"unliquidation", "021", "FUnliquidation", "FUnliquidationResponse"};

nb::dict body(nb::handle actno, nb::handle account) {
    nb::dict b;
    b["TAG0"] = actno;
    b["TAG1"] = account.attr("company");
    b["TAG2"] = account.attr("groupno");
    b["TAG3"] = "";
    return b;
}

nb::object query(nb::handle self, const kc::ledger::Query& q, nb::handle actno,
                 const std::function<nb::object()>& begin) {
    return kc::ledger::run_query(self, SHAPE, q, actno, begin,
                                 [&](nb::handle account) { return body(actno, account); });
}

nb::object get_margin(nb::handle self, nb::handle actno) {
    return query(self, MARGIN, actno, [&] { return kc::ledger::joined({{"get_margin actno", actno}}, " begin"); });
}

nb::object get_position(nb::handle self, nb::handle actno, nb::handle groupid, nb::handle trader) {
    return query(self, POSITION, actno, [&] {
        return kc::ledger::joined({{"get_position actno", actno}, {" groupid", groupid}, {" trader", trader}}, " begin");
    });
}

nb::object get_unliquidation(nb::handle self, nb::handle actno) {
    return query(self, UNLIQUIDATION, actno,
                 [&] { return kc::ledger::joined({{"get_unliquidation actno", actno}}, "  begin"); });
}

const std::string MARGIN_DOC =
    kc::ledger::query_doc("查詢保證金", {}, "MarginResponse", "Margin", "保證金集合物件");

const std::string UNLIQUIDATION_DOC =
    kc::ledger::query_doc("查詢未平倉彙總", {}, "UnliquidationResponse", "Unliquidation", "未平倉彙總集合物件");

}  // namespace

NB_MODULE(overseasledger, m) {
    auto cls = kc::client::bind<OverseasLedger>(m, SHAPE);
    kc::ledger::bind_servers(cls, SHAPE, kc::client::NOT_ALLOWED);
    cls.def("get_margin", &get_margin, "actno"_a.none(), MARGIN_DOC.c_str(), kc::entry)
        .def("get_position", &get_position, "actno"_a.none(), "groupid"_a.none() = "", "trader"_a.none() = "",
             kc::ledger::POSITION_DOC.c_str(), kc::entry)
        .def("get_unliquidation", &get_unliquidation, "actno"_a.none(), UNLIQUIDATION_DOC.c_str(), kc::entry);
    kc::client::order_methods(cls, SHAPE);
}
