// EquityFeed: the client of the listed and over-the-counter stock quote
// service.
#include "common/client.hpp"

namespace {

const char* const MODULE = "kestrel.quote.equityfeed";

// The eleven callbacks with their annotations; the eight data callbacks
// (all but the first three) are also None at class level.
const std::pair<const char*, const char*> CALLBACKS[] = {
    {"on_error", kc::client::ANY_CALLBACK},
    {"on_connected", kc::client::ANY_CALLBACK},
    {"on_disonnected", kc::client::ANY_CALLBACK},
    {"on_base_data", "Optional[Callable[[Any, BaseData], None]]"},
    {"on_tick_data", "Optional[Callable[[Any, TickData], None]]"},
    {"on_tick_data_open_close", "Optional[Callable[[Any, TickDataOpenClose], None]]"},
    {"on_index_data", "Optional[Callable[[Any, IndexData], None]]"},
    {"on_otc_base_data", "Optional[Callable[[Any, OTCBaseData], None]]"},
    {"on_otc_tick_data", "Optional[Callable[[Any, TickData], None]]"},
    {"on_otc_tick_data_open_close", "Optional[Callable[[Any, TickDataOpenClose], None]]"},
    {"on_otc_index_data", "Optional[Callable[[Any, IndexData], None]]"},
};

const char* const QUEUES[] = {"base_data_queue", "otc_base_data_queue", "tick_data_queue",
                              "tick_data_open_close_queue", "index_data_queue"};

struct EquityFeed {};

void init(nb::handle self) {
    kc::client::init_instance<EquityFeed>(self);
    kc::client::set_none(self, {"_usersettings", "_tcpclient", "logger"});
    nb::setattr(self, "_enabled", nb::bool_(false));
    for (auto& [name, annotation] : CALLBACKS) nb::setattr(self, name, nb::none());
    for (const char* name : QUEUES) nb::setattr(self, name, kc::client::new_queue());
    nb::setattr(self, "subscribes", nb::list());
    nb::setattr(self, "timeoutinterval", nb::int_(30));
    nb::setattr(self, "last_disconnect_seconds", nb::int_(0));
    nb::setattr(self, "last_disconnect_status", nb::bool_(false));
}

void start_feed(nb::handle self) {
    kc::client::open_link(self, MODULE, "equityfeed", [] {
        nb::object spec = kc::module_attr(MODULE, "EquityFeedSpec");
        return std::pair(spec.attr("alive")("API"), kc::client::heads(spec.attr("HEAD_REAL"), spec.attr("HEAD_REPLY")));
    });
    kc::client::connect_if_allowed(self);
}

void close_feed(nb::handle self) {
    nb::setattr(self, "_enabled", nb::bool_(false));
    nb::setattr(self, "subscribes", nb::list());
    nb::setattr(self, "_usersettings", nb::none());
    kc::client::close_link_and_log(self);
}

}  // namespace

NB_MODULE(equityfeed, m) {
    kc::module_setup(m, "現貨行情\n   註冊接收即時和查詢\n");
    kc::import_name(m, "typing", "Tuple");
    kc::star_import(m, "kestrel.core.tcpclient");
    kc::star_import(m, "kestrel.core.logger");
    kc::star_import(m, "kestrel.core.error");
    kc::star_import(m, "kestrel.quote.equityrecs");

    nb::class_<EquityFeed> cls(m, "EquityFeed", nb::dynamic_attr());
    kc::client::annotate(cls, CALLBACKS);
    for (size_t i = 3; i < std::size(CALLBACKS); ++i) nb::setattr(cls, CALLBACKS[i].first, nb::none());
    cls.def("__init__", &init).def("start", &start_feed);
    kc::client::link_methods(cls).def("close", &close_feed, "關閉物件");
}
