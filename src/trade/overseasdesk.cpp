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

    kc::desk::bind<OverseasDesk>(m, "OverseasDesk", MODULE, "FLogic", "overseasdesk", "F");
}
