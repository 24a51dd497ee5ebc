// HomeDesk: the client of domestic futures and options trading.
#include "common/desk.hpp"

namespace {

const char* const MODULE = "kestrel.trade.homedesk";

struct HomeDesk {};

}  // namespace

NB_MODULE(homedesk, m) {
    kc::module_setup(m, "\n內期交易\n    負責下單,改單,回報接收,回報查詢\n");
    kc::star_import(m, "kestrel.core.tcpclient");
    kc::star_import(m, "kestrel.core.webcaller");
    kc::star_import(m, "kestrel.core.logger");
    kc::star_import(m, "kestrel.core.common");
    kc::star_import(m, "kestrel.core.limiter");
    kc::star_import(m, "kestrel.core.error");
    kc::star_import(m, "kestrel.core.sign");
    kc::star_import(m, "kestrel.trade.homecodec");

    nb::class_<HomeDesk>(m, "HomeDesk", nb::dynamic_attr())
        .def("__init__",
             [](nb::handle self) {
                 kc::client::init_instance<HomeDesk>(self);
                 kc::desk::init(self, MODULE, "HomeCodec");
             })
        .def("start", [](nb::handle self) { kc::desk::start(self, MODULE, "homedesk"); })
        .def("_connect", [](nb::handle self) { kc::client::connect(self); })
        .def("_tcpclient_on_message", [](nb::handle, nb::handle) {}, "message"_a.none())
        .def("_tcpclient_on_connected", &kc::client::log_notice, "error"_a.none())
        .def("_tcpclient_on_disconnected", &kc::client::log_notice, "error"_a.none())
        .def("_tcpclient_on_alive", &kc::client::log_notice, "error"_a.none())
        .def("_tcpclient_on_error", &kc::client::log_notice, "error"_a.none())
        .def("close", &kc::desk::close);
}
