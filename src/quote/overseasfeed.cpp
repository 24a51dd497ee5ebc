// OverseasFeed: the client of the foreign futures and options quote service.
#include "common/client.hpp"

namespace {

namespace kcc = kc::client;

struct OverseasFeed {};

// The ten callbacks; none has a class-level value.
const std::vector<kcc::Callback> CALLBACKS = {
    {"on_error", kcc::ANY_CALLBACK},
    {"on_connected", kcc::ANY_CALLBACK},
    {kc::names::ON_DISONNECTED, kcc::ANY_CALLBACK},
    {"on_tick_data_trade", "Optional[Callable[[Any, FTickDataTrade], None]]"},
    {"on_tick_data_bid", "Optional[Callable[[Any, FTickDataBid], None]]"},
    {"on_tick_data_offer", "Optional[Callable[[Any, FTickDataOffer], None]]"},
    {"on_tick_data_implied", "Optional[Callable[[Any, FTickDataImplied], None]]"},
    {"on_tick_data_high_low", "Optional[Callable[[Any, FTickDataHighLow], None]]"},
    {"on_tick_data_open_close", "Optional[Callable[[Any, FTickDataOpenclose], None]]"},
    {"on_tick_data_settle", "Optional[Callable[[Any, FTickDataSettle], None]]"},
};

// The seven row kinds, in the order trade, bid, offer, implied, high-low,
// open-close, settle; each owns a reply queue and a reply slot.
const char* const ROWS[] = {"tickdatatrade",   "tickdatabid",       "tickdataoffer", "tickdataimplied",
                            "tickdatahighlow", "tickdataopenclose", "tickdatasettle"};

const kcc::Shape SHAPE{
    .module = "kestrel.quote.overseasfeed",
    .cls = "OverseasFeed",
    .doc = "外期行情\n   註冊接收即時和查詢\n",
    .prefix = "overseasfeed",
    .kind = kcc::Kind::Link,
    .imports = {{"typing", "Tuple"}, {"kestrel.core.tcpclient"}, {"kestrel.core.logger"},
                {"kestrel.core.error"}, {"kestrel.quote.overseasrecs"}},
    .channel = {"QuoteSpec", "API", "QuoteSpec", "FHEAD_REAL", "FHEAD_QUERY"},
    .callbacks = CALLBACKS,
    .attrs = kcc::attrs(kcc::link_head(), kcc::callback_attrs(CALLBACKS), kcc::each(ROWS, "_queue", kcc::queue),
                        kcc::each(ROWS, "_temp", [](std::string n) { return kcc::cleared(kcc::none(n)); }),
                        kcc::cleared(kcc::list("subscribes")), kcc::number("timeoutinterval", 30), kcc::throttle()),
    .close_doc = "關閉物件 ",
};

}  // namespace

NB_MODULE(overseasfeed, m) { kcc::bind<OverseasFeed>(m, SHAPE); }
