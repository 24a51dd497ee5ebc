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

    kc::desk::bind<HomeDesk>(m, "HomeDesk", MODULE, "HomeCodec", "homedesk", "D");
}
