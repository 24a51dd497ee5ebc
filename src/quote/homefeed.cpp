// HomeFeed: the client of the domestic futures and options quote service.
#include "common/client.hpp"

namespace {

const char* const MODULE = "kestrel.quote.homefeed";

// The seven streams; each owns a reply queue, a reply slot and a
// subscription list named after it.
const char* const STREAMS[] = {"i020", "i021", "i022", "i023", "i060", "i080", "i082"};

// The ten callbacks with their annotations; each is None at class level
// until the application assigns it.
const std::pair<const char*, const char*> CALLBACKS[] = {
    {"on_error", kc::client::ANY_CALLBACK},
    {"on_connected", kc::client::ANY_CALLBACK},
    {"on_disonnected", kc::client::ANY_CALLBACK},
    {"on_tick_data_trade", "Optional[Callable[[Any, DTickDataTrade], None]]"},
    {"on_tick_data_high_low", "Optional[Callable[[Any, DTickDataHighLow], None]]"},
    {"on_index_data", "Optional[Callable[[Any, DIndexData], None]]"},
    {"on_tick_data_bid_offer", "Optional[Callable[[Any, DTickDataBidOffer], None]]"},
    {"on_tick_data_before_trade", "Optional[Callable[[Any, DTickDataBeforeTrade], None]]"},
    {"on_tick_data_before_bid_offer", "Optional[Callable[[Any, DTickDataBeforeBidOffer], None]]"},
    {"on_tick_data_open", "Optional[Callable[[Any, DTickDataOpen], None]]"},
};

struct HomeFeed {};

void init(nb::handle self) {
    kc::client::init_instance<HomeFeed>(self);
    kc::client::set_none(self, {"_usersettings", "_tcpclient", "logger"});
    nb::setattr(self, "_enabled", nb::bool_(false));
    nb::setattr(self, "on_error", nb::none());
    for (const char* s : STREAMS) nb::setattr(self, (std::string(s) + "_queue").c_str(), kc::client::new_queue());
    for (const char* s : STREAMS) nb::setattr(self, (std::string(s) + "_temp").c_str(), nb::none());
    for (const char* s : STREAMS) nb::setattr(self, (std::string(s) + "_subscribes").c_str(), nb::list());
    nb::setattr(self, "timeoutinterval", nb::int_(30));
    nb::setattr(self, "last_disconnect_seconds", nb::int_(0));
    nb::setattr(self, "last_disconnect_status", nb::bool_(false));
}

void start_feed(nb::handle self) {
    kc::client::open_link(self, MODULE, "homefeed", [] {
        nb::object spec = kc::module_attr(MODULE, "QuoteSpec");
        return std::pair(spec.attr("alive")("API"), kc::client::heads(spec.attr("HEAD_REAL"), spec.attr("HEAD_QUERY")));
    });
    kc::client::connect_if_allowed(self);
}

void close_feed(nb::handle self) {
    nb::setattr(self, "_enabled", nb::bool_(false));
    for (const char* s : STREAMS) nb::setattr(self, (std::string(s) + "_temp").c_str(), nb::none());
    for (const char* s : STREAMS) nb::setattr(self, (std::string(s) + "_subscribes").c_str(), nb::list());
    nb::setattr(self, "_usersettings", nb::none());
    kc::client::close_link_and_log(self);
}

}  // namespace

NB_MODULE(homefeed, m) {
    kc::module_setup(m, "內期行情\n註冊接收即時和查詢");
    kc::import_name(m, "typing", "Tuple");
    kc::star_import(m, "kestrel.core.tcpclient");
    kc::star_import(m, "kestrel.core.logger");
    kc::star_import(m, "kestrel.core.common");
    kc::star_import(m, "kestrel.core.error");
    kc::star_import(m, "kestrel.quote.homerecs");

    nb::class_<HomeFeed> cls(m, "HomeFeed", nb::dynamic_attr());
    kc::client::annotate(cls, CALLBACKS);
    for (auto& [name, annotation] : CALLBACKS) nb::setattr(cls, name, nb::none());
    cls.def("__init__", &init).def("start", &start_feed);
    kc::client::link_methods(cls).def("close", &close_feed, "關閉物件");
}
