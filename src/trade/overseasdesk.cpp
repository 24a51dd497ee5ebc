// OverseasDesk: the client of foreign futures and options trading.
#include "common/desk.hpp"

namespace {

struct OverseasDesk {};

const std::vector<kc::client::Callback> CALLBACKS = kc::desk::callbacks(
    "Optional[Callable[[Any, FOrderReply], None]]", "Optional[Callable[[Any, FMatchReply], None]]");

const kc::client::Shape SHAPE{
    .module = "kestrel.trade.overseasdesk",
    .cls = "OverseasDesk",
    .doc = "外期交易\n負責下單,改單,回報接收,回報查詢",
    .prefix = "overseasdesk",
    .kind = kc::client::Kind::Link,
    .imports = {{"kestrel.core.tcpclient"}, {"kestrel.core.webcaller"}, {"kestrel.core.logger"},
                {"kestrel.core.common"}, {"kestrel.core.limiter"}, {"kestrel.core.error"},
                {"kestrel.trade.flogic"}, {"kestrel.core.sign"}},
    .channel = kc::desk::CHANNEL,
    .limiter = true,
    .webcaller = true,
    .callbacks = CALLBACKS,
    .attrs = kc::desk::attrs(CALLBACKS, "FLogic"),
    .error_prefix = kc::desk::ERROR_PREFIX,
};

}  // namespace

NB_MODULE(overseasdesk, m) { kc::client::bind<OverseasDesk>(m, SHAPE); }
