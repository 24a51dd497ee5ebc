// Construction, start-up and shut-down shared by the two account clients.
#pragma once

#include "common/client.hpp"

namespace kc::ledger {

inline void init(nb::handle self) {
    client::set_none(self, {"on_error", "on_connected", "on_disconnected", "_usersettings", "logger"});
    nb::setattr(self, "_enabled", nb::bool_(false));
}

// start(): web caller on the account server's address, log, permission and
// limiter; then, when permitted and an address is known, the connection
// test.  `prefix` names the client's settings ("homeledger",
// "overseasledger"); `log_first` puts the log line of a missing address
// before its report.
inline void start(nb::handle self, const char* module, const std::string& prefix, bool log_first) {
    client::close_link_and_log(self);
    nb::object settings = nb::getattr(self, "_usersettings");
    nb::object address = settings.attr((prefix + "_default_serverip").c_str());
    nb::object webcaller = module_attr(module, "WebCaller")(address, "/WS_GetJson");
    nb::setattr(self, "webcaller", webcaller);
    client::open_log(self, module, (prefix + ".txt").c_str());
    nb::setattr(self, "_enabled", nb::bool_(client::granted(settings.attr(("auth_" + prefix).c_str()))));
    nb::setattr(self, "_limmiter",
                module_attr(module, "Limiter")(settings.attr((prefix + "_limit_counts").c_str())));
    nb::str not_allowed(client::NOT_ALLOWED);
    if (!client::enabled(self)) {
        call_if_set(self, "on_error", not_allowed);
        return;
    }
    if (address.is_none()) {
        if (log_first) client::log(self, not_allowed);
        call_if_set(self, "on_error", not_allowed);
        if (!log_first) client::log(self, not_allowed);
        return;
    }
    nb::object response = webcaller.attr("connect_test")();
    if (client::granted(response.attr("ok"))) {
        call_if_set(self, "on_connected");
    } else {
        call_if_set(self, "on_error", nb::str("連線失敗"));
        call_if_set(self, "on_disconnected");
    }
    client::log(self, text("connect server -" + format(address, "") + " " + str(response)));
}

inline void close(nb::handle self) {
    nb::setattr(self, "_enabled", nb::bool_(false));
    nb::object logger = nb::getattr(self, "logger", nb::none());
    if (client::granted(logger)) logger.attr("close")();
}

// The class of an account client: its callbacks' annotations,
// constructor, start() and close().
// `module` and `prefix` are literals.
template <typename T>
nb::class_<T> bind(nb::module_& m, const char* name, const char* module, const char* prefix, bool log_first) {
    nb::class_<T> cls(m, name, nb::dynamic_attr());
    client::annotate(cls, {{"on_error", client::ANY_CALLBACK},
                           {"on_connected", client::ANY_CALLBACK},
                           {"on_disconnected", client::ANY_CALLBACK}});
    cls.def("__init__",
            [](nb::handle self) {
                client::init_instance<T>(self);
                init(self);
            })
        .def("start", [module, prefix, log_first](nb::handle self) { start(self, module, prefix, log_first); })
        .def("close", &close, "關閉物件");
    return cls;
}

// The names an account client module takes at load, in order.
inline void imports(nb::module_& m) {
    star_import(m, "kestrel.core.webcaller");
    star_import(m, "kestrel.core.logger");
    star_import(m, "kestrel.core.common");
    star_import(m, "kestrel.core.limiter");
    star_import(m, "kestrel.core.error");
    for (const char* name : {"Any", "Callable", "Optional"}) import_name(m, "typing", name);
}

}  // namespace kc::ledger
