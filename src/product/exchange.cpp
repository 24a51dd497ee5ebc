// Foreign exchanges and the process-wide exchange list.
#include "common/records.hpp"

NB_MODULE(exchange, m) {
    kc::module_setup(m, "交易所");

    // The list: exchange code -> EXCHANGE, filled by the session at login.
    nb::dict ns;
    ns["EXCHANGES"] = nb::dict();
    kc::plain_class(m, "EXCHANGES", nullptr, ns);

    // One element of the exchange-list reply; only its code is kept.
    kc::dict_record_class(m, "EXCHANGE", "交易所", {{"exchange", "str"}});
}
