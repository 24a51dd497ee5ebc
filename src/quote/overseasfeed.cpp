// OverseasFeed: the client of the foreign futures and options quote service.
#include "common/client.hpp"

namespace {

const char* const MODULE = "kestrel.quote.overseasfeed";

// The ten callbacks with their annotations; none has a class-level value.
const std::pair<const char*, const char*> CALLBACKS[] = {
    {"on_error", kc::client::ANY_CALLBACK},
    {"on_connected", kc::client::ANY_CALLBACK},
    {"on_disonnected", kc::client::ANY_CALLBACK},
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

struct OverseasFeed {};

void clear_slots(nb::handle self) {
    for (const char* r : ROWS) nb::setattr(self, (std::string(r) + "_temp").c_str(), nb::none());
}

void init(nb::handle self) {
    kc::client::init_instance<OverseasFeed>(self);
    kc::client::set_none(self, {"_usersettings", "_tcpclient", "logger"});
    nb::setattr(self, "_enabled", nb::bool_(false));
    for (auto& [name, annotation] : CALLBACKS) nb::setattr(self, name, nb::none());
    for (const char* r : ROWS) nb::setattr(self, (std::string(r) + "_queue").c_str(), kc::client::new_queue());
    clear_slots(self);
    nb::setattr(self, "subscribes", nb::list());
    nb::setattr(self, "timeoutinterval", nb::int_(30));
    nb::setattr(self, "last_disconnect_seconds", nb::int_(0));
    nb::setattr(self, "last_disconnect_status", nb::bool_(false));
}

void start_feed(nb::handle self) {
    kc::client::open_link(self, MODULE, "overseasfeed", [] {
        nb::object spec = kc::module_attr(MODULE, "QuoteSpec");
        return std::pair(spec.attr("alive")("API"), kc::client::heads(spec.attr("FHEAD_REAL"), spec.attr("FHEAD_QUERY")));
    });
    kc::client::connect_if_allowed(self);
}

void close_feed(nb::handle self) {
    nb::setattr(self, "_enabled", nb::bool_(false));
    clear_slots(self);
    nb::setattr(self, "subscribes", nb::list());
    nb::setattr(self, "_usersettings", nb::none());
    kc::client::close_link_and_log(self);
}

}  // namespace

NB_MODULE(overseasfeed, m) {
    kc::module_setup(m, "外期行情\n   註冊接收即時和查詢\n");
    kc::import_name(m, "typing", "Tuple");
    kc::star_import(m, "kestrel.core.tcpclient");
    kc::star_import(m, "kestrel.core.logger");
    kc::star_import(m, "kestrel.core.error");
    kc::star_import(m, "kestrel.quote.overseasrecs");

    nb::class_<OverseasFeed> cls(m, "OverseasFeed", nb::dynamic_attr());
    kc::client::annotate(cls, CALLBACKS);
    cls.def("__init__", &init).def("start", &start_feed);
    kc::client::link_methods(cls).def("close", &close_feed, "關閉物件 ");
}
