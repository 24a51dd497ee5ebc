// Foreign futures contracts, one record per contract of a contract-list reply.
#include "common/records.hpp"

NB_MODULE(overseasseries, m) {
    kc::module_setup(m, "外期商品合約檔");

    kc::dict_record_class(m, "OverseasSeries", "外期商品合約檔",
                          {{"exchange", "str"},
                           {"symbol", "str"},
                           {"type", "str"},
                           {"monthyear", "str"},
                           {"strikeprice", "str"},
                           {"cp", "str"},
                           {"lasttradedate", "str"}});
}
