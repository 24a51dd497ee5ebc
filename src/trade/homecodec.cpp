// HomeCodec: the domestic order codec of the trading client.  It numbers
// the messages that the client sends, builds the body of every order
// message (function "200"), keeps an order record for every order that the
// client sent or was told of, and turns order reports ("300"), fill reports
// ("301") and answers to orders into order and fill records.  The engine is
// src/common/ordercodec.hpp; this file is the domestic table over it.
#include "common/ordercodec.hpp"

#include <new>

namespace {

namespace codec = kc::codec;
using codec::From;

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

const codec::CodecSpec& spec() {
    static const codec::CodecSpec s = [] {
        codec::CodecSpec c;
        c.module = MODULE;
        c.order_record = "DOrderReply";
        c.match_record = "DMatchReply";
        c.function = "HOMEDESK_ORDER";
        for (const auto& f : SEND200) {
            c.body.push_back(f.name);
            if (std::strcmp(f.name, "oridata") != 0 && std::strcmp(f.name, "signdata") != 0)
                c.signed_text.push_back(f.name);
        }
        c.prices = {"price"};
        c.quantities = {"orderqty"};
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
        c.reply_base = {"productkind", "brokerid", "investoracno", "subact", "productid", "bs"};
        c.reply_tail = {"orderno", "ordertime", "networkid", "opencloseflag", "ordertype", "ordercondition",
                        "orderqty", "price", "ae", "odrsrc", "odrmedia", "order_src", "tradedate", "op",
                        "aeflag", "loginid"};
        c.reply_stripped = "opencloseflag";
        c.fill = {{"brokerid"},  {"investoracno"}, {"networkid"},   {"matchtime"},
                  {"orderno"},   {"subact"},       {"productkind"}, {"productid"},
                  {"bs"},        {"matchprice"},   {"matchqty"},    {"matchseq", "execid"},
                  {"matchpricefoot1", "matchprice1"}, {"matchpricefoot2", "matchprice2"}, {"mdate", ""}};
        c.fill_order = {{"networkid"}, {"orderno"},   {"productkind"}, {"brokerid"}, {"investoracno"},
                        {"subact"},    {"productid"}, {"bs"},          {"price", "matchprice"}};
        return c;
    }();
    return s;
}

// The report records: one attribute per field index, in index order.
enum class Conv { text, trimmed, real, number };
struct Col {
    const char* name;
    Conv conv;
};
constexpr Conv T = Conv::text, F = Conv::real, N = Conv::number;

const std::vector<Col> R300 = {
    {"tradeseq", T},       {"networkid", T},          {"orinetworkid", T},       {"exectype", T},
    {"ordertime", T},      {"orderno", T},            {"productkind", T},        {"brokerid", T},
    {"investoracno", T},   {"subact", T},             {"productid", T},          {"bs", T},
    {"ordertype", T},      {"price", F},              {"orderqty", N},           {"ordercondition", T},
    {"opencloseflag", T},  {"befsqty", N},            {"leavesqty", N},          {"statuscode", T},
    {"orderstatus", T},    {"ordernoserialno", T},    {"orderreplyserialno", T}, {"ae", T},
    {"odrsrc", T},         {"odrmedia", T},           {"order_src", T},          {"flowgroup", T},
    {"tradedate", T},      {"acccountdate", T},       {"note", T},               {"op", T},
    {"aeflag", T},         {"loginid", T},            {"sourcecode", T},         {"oriseq", Conv::trimmed},
};

const std::vector<Col> R301 = {
    {"tradeseq", T},     {"networkid", T},   {"orinetworkid", T}, {"exectype", T},    {"matchtime", T},
    {"orderno", T},      {"productkind", T}, {"brokerid", T},     {"investoracno", T}, {"subact", T},
    {"productid", T},    {"bs", T},          {"matchprice", F},   {"matchqty", N},    {"opencloseflag", T},
    {"befsqty", N},      {"leavesqty", N},   {"cumqty", N},       {"execid", T},      {"ae", T},
    {"productid1", T},   {"bs1", T},         {"matchprice1", F},  {"matchqty1", N},   {"productid2", T},
    {"bs2", T},          {"matchprice2", F}, {"matchqty2", N},    {"cuttype", T},     {"flowgroup", T},
    {"tradedate", T},    {"accountdate", T},
};

template <const std::vector<Col>& Cols>
void report_init(const kc::RecordSpec& s, PyObject* self, PyObject* const* argv) {
    PyObject* data = argv[0];
    kc::require_exact(data, &PyList_Type, "data");
    nb::object common = kc::module_attr(MODULE, "Common");
    for (size_t i = 0; i < Cols.size(); ++i) {
        if ((Py_ssize_t)i >= PyList_GET_SIZE(data)) codec::raise(PyExc_IndexError, "list index out of range");
        nb::object v = nb::borrow(PyList_GET_ITEM(data, i));
        switch (Cols[i].conv) {
            case Conv::text: break;
            case Conv::trimmed: v = v.attr("strip")(); break;
            case Conv::real: v = common.attr("parse_float")(v); break;
            case Conv::number: v = common.attr("parse_number")(v); break;
        }
        s.set(self, i, v.ptr());
    }
}

template <const std::vector<Col>& Cols>
nb::object report_class(nb::module_& m, nb::handle owner, const char* name, const char* doc) {
    std::vector<kc::Field> fields;
    for (const Col& c : Cols)
        fields.push_back({c.name, c.conv == Conv::real ? "float" : c.conv == Conv::number ? "int" : "str"});
    // record_class takes an initializer list; build the class, then its keys.
    kc::RecordSpec& rs = kc::record_class(m, name, doc, {}, &report_init<Cols>, {"data"});
    nb::dict ann = nb::borrow<nb::dict>(rs.cls.attr("__annotations__"));
    for (const kc::Field& f : fields) {
        PyObject* k = PyUnicode_FromString(f.name);
        if (!k) throw nb::python_error();
        PyUnicode_InternInPlace(&k);
        rs.keys.push_back(nb::steal<nb::str>(k));
        ann[rs.keys.back()] = nb::str(f.annotation);
    }
    return rs.cls;
}

// ---------------------------------------------------------------------------
// The class

struct HomeCodec {
    codec::Core core;  // locks, serial counter, changes that can be taken back
};

codec::Core& core_of(nb::handle self) { return nb::inst_ptr<HomeCodec>(self)->core; }

void init(nb::handle self) {
    new (nb::inst_ptr<HomeCodec>(self)) HomeCodec();
    nb::inst_mark_ready(self);
    codec::set_map_attrs(self);
    nb::setattr(self, "_beginseq", nb::str(""));
}

}  // namespace

NB_MODULE(homecodec, m) {
    kc::module_setup(m, nullptr);
    m.attr("__doc__") = nb::none();
    kc::import_name(m, "datetime", "datetime");
    nb::setattr(m, "threading", nb::module_::import_("threading"));
    kc::star_import(m, "kestrel.core.common");
    kc::star_import(m, "kestrel.core.tcpclient");
    kc::star_import(m, "kestrel.trade.homerecs");

    nb::class_<HomeCodec> cls(m, "HomeCodec", nb::dynamic_attr());
    cls.attr("__doc__") = nb::none();
    for (const codec::Constant& c : codec::CONSTANTS) cls.attr(c.name) = nb::str(c.value);
    codec::nest(m, cls, kc::trade::trade_record(m, "Send200", nullptr, SEND200).cls);
    codec::nest(m, cls, report_class<R300>(m, cls, "Response300", "回報資料"));
    codec::nest(m, cls, report_class<R301>(m, cls, "Response301", "成回"));

    cls.def("__init__", &init)
        .def(
            "order_send",
            [](nb::handle self, nb::handle obj) { return codec::order_send(spec(), core_of(self), self, obj); },
            "obj"_a)
        .def(
            "parse_reply",
            [](nb::handle self, nb::handle obj, nb::handle seq) {
                return codec::parse_reply(spec(), core_of(self), self, obj, seq);
            },
            "obj"_a, "seq"_a)
        .def(
            "parse_match",
            [](nb::handle self, nb::handle obj, nb::handle seq) {
                return codec::parse_match(spec(), core_of(self), self, obj, seq);
            },
            "obj"_a, "seq"_a)
        .def(
            "parse_error",
            [](nb::handle self, nb::handle returncode, nb::handle message, nb::handle seq) {
                return codec::parse_error(spec(), core_of(self), self, returncode, message, seq);
            },
            "returncode"_a, "message"_a, "seq"_a);
    codec::plain_method(m, cls, "convert_to_bytes", [](nb::handle obj) -> nb::object {
        return codec::body_bytes(spec(), obj);
    });
    codec::plain_method(m, cls, "convert_to_str", [](nb::handle obj) -> nb::object {
        return codec::signed_text(spec(), obj);
    });
    cls.def("getseq", [](nb::handle self) { return codec::next_seq(core_of(self), self); })
        .def("_revert_send", [](nb::handle self, nb::handle seq) { return codec::revert(core_of(self), self, seq); },
             "seq"_a)
        .def_prop_rw(
            "_order_current_serial", [](nb::handle self) { return codec::get_serial(core_of(self)); },
            [](nb::handle self, nb::handle v) { codec::set_serial(core_of(self), v); });
}
