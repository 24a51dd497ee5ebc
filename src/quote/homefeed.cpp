// HomeFeed: the client of the domestic futures and options quote service.
#include "common/client.hpp"

namespace {

namespace kcc = kc::client;

// The seven streams; each owns a reply queue, a reply slot and a
// subscription list named after it.
const char* const STREAMS[] = {"i020", "i021", "i022", "i023", "i060", "i080", "i082"};

struct HomeFeed {};

const kcc::Shape SHAPE{
    .module = "kestrel.quote.homefeed",
    .cls = "HomeFeed",
    .doc = "內期行情\n註冊接收即時和查詢",
    .prefix = "homefeed",
    .kind = kcc::Kind::Link,
    .imports = {{"typing", "Tuple"}, {"kestrel.core.tcpclient"}, {"kestrel.core.logger"},
                {"kestrel.core.common"}, {"kestrel.core.error"}, {"kestrel.quote.homerecs"}},
    .channel = {"QuoteSpec", "API", "QuoteSpec", "HEAD_REAL", "HEAD_QUERY"},
    // The ten callbacks; each is None at class level until the application
    // assigns it, and only on_error has an instance value from the start.
    .callbacks = {{"on_error", kcc::ANY_CALLBACK, true},
                  {"on_connected", kcc::ANY_CALLBACK, true},
                  {kc::names::ON_DISONNECTED, kcc::ANY_CALLBACK, true},
                  {"on_tick_data_trade", "Optional[Callable[[Any, DTickDataTrade], None]]", true},
                  {"on_tick_data_high_low", "Optional[Callable[[Any, DTickDataHighLow], None]]", true},
                  {"on_index_data", "Optional[Callable[[Any, DIndexData], None]]", true},
                  {"on_tick_data_bid_offer", "Optional[Callable[[Any, DTickDataBidOffer], None]]", true},
                  {"on_tick_data_before_trade", "Optional[Callable[[Any, DTickDataBeforeTrade], None]]", true},
                  {"on_tick_data_before_bid_offer", "Optional[Callable[[Any, DTickDataBeforeBidOffer], None]]", true},
                  {"on_tick_data_open", "Optional[Callable[[Any, DTickDataOpen], None]]", true}},
    .attrs = kcc::attrs(kcc::link_head(), kcc::none("on_error"), kcc::each(STREAMS, "_queue", kcc::queue),
                        kcc::each(STREAMS, "_temp", [](std::string n) { return kcc::cleared(kcc::none(n)); }),
                        kcc::each(STREAMS, "_subscribes", [](std::string n) { return kcc::cleared(kcc::list(n)); }),
                        kcc::number("timeoutinterval", 30), kcc::throttle()),
};

}  // namespace

NB_MODULE(homefeed, m) { kcc::bind<HomeFeed>(m, SHAPE); }
