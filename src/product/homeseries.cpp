// Domestic futures contracts, one record per contract of a contract-list reply.
#include "common/records.hpp"

NB_MODULE(homeseries, m) {
    kc::module_setup(m, "內期商品合約檔");

    // The strike price is spelled `stikeprice` here, as the reply spells it.
    kc::dict_record_class(m, "HomeSeries", "內期商品合約檔",
                          {{"prod_id", "str"},
                           {"month", "str"},
                           {"cp", "str"},
                           {"stikeprice", "float"},
                           {"maxprice", "float"},
                           {"minprice", "float"},
                           {"premium", "float"}});
}
