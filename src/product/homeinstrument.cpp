// Domestic futures products and the process-wide domestic catalog.
#include "common/records.hpp"

NB_MODULE(homeinstrument, m) {
    kc::module_setup(m, "內期商品");

    // The catalog: kind_id -> HomeInstrument, filled by the session at login.
    nb::dict ns;
    ns["HomeInstruments"] = nb::dict();
    kc::plain_class(m, "HomeInstruments", nullptr, ns);

    kc::dict_record_class(m, "HomeInstrument", "內期商品",
                          {{"kind_id", "str"},
                           {"name", "str"},
                           {"stock_id", "str"},
                           {"subtype", "str"},
                           {"contract_size", "float"},
                           {"strike_price_decimal_locator", "int"}});
}
