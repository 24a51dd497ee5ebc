// HomeLedger: margin, position and open-position queries of domestic
// accounts.
#include "common/ledger.hpp"

namespace {

const char* const MODULE = "kestrel.account.homeledger";

struct HomeLedger {};

}  // namespace

NB_MODULE(homeledger, m) {
    kc::module_setup(m, "內期帳務");
    kc::star_import(m, "kestrel.core.webcaller");
    kc::star_import(m, "kestrel.core.logger");
    kc::star_import(m, "kestrel.core.common");
    kc::star_import(m, "kestrel.core.limiter");
    kc::star_import(m, "kestrel.core.error");
    for (const char* name : {"Any", "Callable", "Optional"}) kc::import_name(m, "typing", name);

    nb::class_<HomeLedger>(m, "HomeLedger", nb::dynamic_attr())
        .def("__init__",
             [](nb::handle self) {
                 kc::client::init_instance<HomeLedger>(self);
                 kc::ledger::init(self);
             })
        .def("start", [](nb::handle self) { kc::ledger::start(self, MODULE, "homeledger", false); })
        .def("close", &kc::ledger::close, "關閉物件");
}
