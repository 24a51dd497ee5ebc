// OverseasDesk: the client of foreign futures and options trading.
#include "common/desk.hpp"

namespace {

const char* const MODULE = "kestrel.trade.overseasdesk";

struct OverseasDesk {};

}  // namespace

NB_MODULE(overseasdesk, m) {
    kc::module_setup(m, "外期交易\n負責下單,改單,回報接收,回報查詢");
    kc::star_import(m, "kestrel.core.tcpclient");
    kc::star_import(m, "kestrel.core.webcaller");
    kc::star_import(m, "kestrel.core.logger");
    kc::star_import(m, "kestrel.core.common");
    kc::star_import(m, "kestrel.core.limiter");
    kc::star_import(m, "kestrel.core.error");
    kc::star_import(m, "kestrel.trade.flogic");
    kc::star_import(m, "kestrel.core.sign");

    nb::class_<OverseasDesk>(m, "OverseasDesk", nb::dynamic_attr())
        .def("__init__",
             [](nb::handle self) {
                 kc::client::init_instance<OverseasDesk>(self);
                 kc::desk::init(self, MODULE, "FLogic");
             })
        .def("start", [](nb::handle self) { kc::desk::start(self, MODULE, "overseasdesk"); })
        .def("_connect", [](nb::handle self) { kc::client::connect(self); })
        .def("_tcpclient_on_message", [](nb::handle, nb::handle) {}, "message"_a.none())
        .def("_tcpclient_on_connected", &kc::client::log_notice, "error"_a.none())
        .def("_tcpclient_on_disconnected", &kc::client::log_notice, "error"_a.none())
        .def("_tcpclient_on_alive", &kc::client::log_notice, "error"_a.none())
        .def("_tcpclient_on_error", &kc::client::log_notice, "error"_a.none())
        .def("close", &kc::desk::close);
}
