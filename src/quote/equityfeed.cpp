// EquityFeed: the client of the listed and over-the-counter stock quote
// service.
#include "common/client.hpp"

namespace {

namespace kcc = kc::client;

struct EquityFeed {};

// The eleven callbacks; the eight data callbacks (all but the first three)
// are also None at class level.
const std::vector<kcc::Callback> CALLBACKS = {
    {"on_error", kcc::ANY_CALLBACK},
    {"on_connected", kcc::ANY_CALLBACK},
    {kc::names::ON_DISONNECTED, kcc::ANY_CALLBACK},
    {"on_base_data", "Optional[Callable[[Any, BaseData], None]]", true},
    {"on_tick_data", "Optional[Callable[[Any, TickData], None]]", true},
    {"on_tick_data_open_close", "Optional[Callable[[Any, TickDataOpenClose], None]]", true},
    {"on_index_data", "Optional[Callable[[Any, IndexData], None]]", true},
    {"on_otc_base_data", "Optional[Callable[[Any, OTCBaseData], None]]", true},
    {"on_otc_tick_data", "Optional[Callable[[Any, TickData], None]]", true},
    {"on_otc_tick_data_open_close", "Optional[Callable[[Any, TickDataOpenClose], None]]", true},
    {"on_otc_index_data", "Optional[Callable[[Any, IndexData], None]]", true},
};

const char* const QUEUES[] = {"base_data_queue", "otc_base_data_queue", "tick_data_queue",
                              "tick_data_open_close_queue", "index_data_queue"};

const kcc::Shape SHAPE{
    .module = "kestrel.quote.equityfeed",
    .cls = "EquityFeed",
    .doc = "現貨行情\n   註冊接收即時和查詢\n",
    .prefix = "equityfeed",
    .kind = kcc::Kind::Link,
    .imports = {{"typing", "Tuple"}, {"kestrel.core.tcpclient"}, {"kestrel.core.logger"},
                {"kestrel.core.error"}, {"kestrel.quote.equityrecs"}},
    .channel = {"EquityFeedSpec", "API", "EquityFeedSpec", "HEAD_REAL", "HEAD_REPLY"},
    .callbacks = CALLBACKS,
    .attrs = kcc::attrs(kcc::link_head(), kcc::callback_attrs(CALLBACKS), kcc::each(QUEUES, "", kcc::queue),
                        kcc::cleared(kcc::list("subscribes")), kcc::number("timeoutinterval", 30), kcc::throttle()),
};

}  // namespace

NB_MODULE(equityfeed, m) { kcc::bind<EquityFeed>(m, SHAPE); }
