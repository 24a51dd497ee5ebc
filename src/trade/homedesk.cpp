// HomeDesk: the client of domestic futures and options trading.
#include "common/desk.hpp"

namespace {

struct HomeDesk {};

const std::vector<kc::client::Callback> CALLBACKS = kc::desk::callbacks(
    "Optional[Callable[[Any, DOrderReply], None]]", "Optional[Callable[[Any, DMatchReply], None]]");

const kc::client::Shape SHAPE{
    .module = "kestrel.trade.homedesk",
    .cls = "HomeDesk",
    .doc = "\n內期交易\n    負責下單,改單,回報接收,回報查詢\n",
    .prefix = "homedesk",
    .kind = kc::client::Kind::Link,
    .imports = {{"kestrel.core.tcpclient"}, {"kestrel.core.webcaller"}, {"kestrel.core.logger"},
                {"kestrel.core.common"}, {"kestrel.core.limiter"}, {"kestrel.core.error"},
                {"kestrel.core.sign"}, {"kestrel.trade.homecodec"}},
    .channel = kc::desk::CHANNEL,
    .limiter = true,
    .webcaller = true,
    .callbacks = CALLBACKS,
    .attrs = kc::desk::attrs(CALLBACKS, "HomeCodec"),
};

}  // namespace

NB_MODULE(homedesk, m) { kc::client::bind<HomeDesk>(m, SHAPE); }
