// Foreign futures products and the process-wide foreign catalog.
#include "common/records.hpp"

NB_MODULE(overseasinstrument, m) {
    kc::module_setup(m, "外期商品");

    // The catalog: exchange + "|" + symbol -> OverseasInstrument, filled by
    // the session at login.
    nb::dict ns;
    ns["OverseasInstruments"] = nb::dict();
    kc::plain_class(m, "OverseasInstruments", nullptr, ns);

    kc::dict_record_class(m, "OverseasInstrument", "外期商品",
                          {{"exchange", "str"},
                           {"symbol", "str"},
                           {"type", "str"},
                           {"name", "str"},
                           {"shortname", "str"},
                           {"country", "str"},
                           {"currency", "str"}});
}
