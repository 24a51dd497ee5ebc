// OverseasLedger: margin, position and open-position queries of foreign
// accounts.
#include "common/ledger.hpp"

namespace {

const char* const MODULE = "kestrel.account.overseasledger";

struct OverseasLedger {};

}  // namespace

NB_MODULE(overseasledger, m) {
    kc::module_setup(m, "外期帳務");
    kc::star_import(m, "kestrel.core.webcaller");
    kc::star_import(m, "kestrel.core.logger");
    kc::star_import(m, "kestrel.core.common");
    kc::star_import(m, "kestrel.core.limiter");
    kc::star_import(m, "kestrel.core.error");
    for (const char* name : {"Any", "Callable", "Optional"}) kc::import_name(m, "typing", name);

    nb::class_<OverseasLedger>(m, "OverseasLedger", nb::dynamic_attr())
        .def("__init__",
             [](nb::handle self) {
                 kc::client::init_instance<OverseasLedger>(self);
                 kc::ledger::init(self);
             })
        .def("start", [](nb::handle self) { kc::ledger::start(self, MODULE, "overseasledger", true); })
        .def("close", &kc::ledger::close, "關閉物件");
}
