// Construction and start-up shared by the two trading clients.
#pragma once

#include "common/client.hpp"

namespace kc::desk {

// The constructor's attributes, in order; the codec class `codec` is taken
// from the client's module namespace.
inline void init(nb::handle self, const char* module, const char* codec) {
    client::set_none(self, {"_usersettings", "_tcpclient", "logger"});
    nb::setattr(self, "_enabled", nb::bool_(false));
    client::set_none(self, {"on_error", "on_connected", "on_disonnected", "on_reply", "on_match"});
    nb::setattr(self, "_replylogic", module_attr(module, codec)());
    nb::setattr(self, "last_disconnect_seconds", nb::int_(0));
    nb::setattr(self, "last_disconnect_status", nb::bool_(false));
}

// start(): log, link, permission, limiter and web caller, then connect
// when permitted and a default server is known.  `prefix` names the
// client's settings ("homedesk", "overseasdesk").
inline void start(nb::handle self, const char* module, const std::string& prefix) {
    client::open_link(self, module, prefix, [module] {
        nb::object raw = module_attr(module, "Raw");
        return std::pair(module_attr(module, "ServiceSpec").attr("alive")(),
                         client::heads(raw.attr("HEAD_CONNECTED"), raw.attr("HEAD_VIPMSG")));
    });
    nb::object settings = nb::getattr(self, "_usersettings");
    nb::setattr(self, "_limmiter",
                module_attr(module, "Limiter")(settings.attr((prefix + "_limit_counts").c_str())));
    nb::setattr(self, "webcaller", module_attr(module, "WebCaller")(settings.attr("url"), ""));
    client::connect_if_allowed(self);
}

inline void close(nb::handle self) {
    nb::setattr(self, "_enabled", nb::bool_(false));
    nb::setattr(self, "_usersettings", nb::none());
    client::close_link_and_log(self);
}

// The class of a trading client: its callbacks' annotations, constructor,
// start(), the link's methods and close().  `module`, `codec` and `prefix`
// are literals; `records` names the reply and fill records ("D" or "F").
template <typename T>
nb::class_<T> bind(nb::module_& m, const char* name, const char* module, const char* codec, const char* prefix,
                   const std::string& records) {
    nb::class_<T> cls(m, name, nb::dynamic_attr());
    std::string reply = "Optional[Callable[[Any, " + records + "OrderReply], None]]";
    std::string match = "Optional[Callable[[Any, " + records + "MatchReply], None]]";
    client::annotate(cls, {{"on_error", client::ANY_CALLBACK},
                           {"on_connected", client::ANY_CALLBACK},
                           {"on_disonnected", client::ANY_CALLBACK},
                           {"on_reply", reply.c_str()},
                           {"on_match", match.c_str()}});
    cls.def("__init__",
            [module, codec](nb::handle self) {
                client::init_instance<T>(self);
                init(self, module, codec);
            })
        .def("start", [module, prefix](nb::handle self) { start(self, module, prefix); });
    client::link_methods(cls).def("close", &close, "關閉物件");
    return cls;
}

}  // namespace kc::desk
