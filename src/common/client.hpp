// Start-up and shut-down shared by the service clients.
//
// A client is a nanobind class whose C++ part is empty: its state lives in
// Python attributes on the instance, read at each use.  The outside classes
// a client builds (`BackgroundLogger`, `TCPClient`, `Limiter`, `WebCaller`)
// are looked up by name in the client's own module namespace when used.
#pragma once

#include "common/py.hpp"

#include <new>
#include <string>

namespace kc::client {

inline const char* const NOT_ALLOWED = "不允許連線";

// The `__init__` body of a client class `T`: makes the (empty) C++ part
// ready, so the constructor can then set the Python attributes.
template <typename T>
void init_instance(nb::handle self) {
    new (nb::inst_ptr<T>(self)) T();
    nb::inst_mark_ready(self);
}

// A settings permission flag denies when it equals false (0 does) or is
// None (a null in the login reply); any other value grants.
inline bool granted(nb::handle flag) {
    if (flag.is_none()) return false;
    int r = PyObject_RichCompareBool(flag.ptr(), Py_False, Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 0;
}

inline bool enabled(nb::handle self) { return granted(nb::getattr(self, "_enabled")); }

// The working directory of the moment followed by "/logs".
inline nb::object log_directory() {
    nb::object cwd = nb::module_::import_("os").attr("getcwd")();
    return cwd + nb::str("/logs");
}

// Closes the link, then the log, each when there is one: the end of a
// client's close(), and the first step of its start(), so that a repeated
// start never leaves a second live link feeding this object's handlers,
// nor a log whose writer nobody closes.  The link goes first: no callback
// follows its close().
inline void close_link_and_log(nb::handle self) {
    for (const char* name : {"_tcpclient", "logger"}) {
        nb::object obj = nb::getattr(self, name, nb::none());
        if (!obj.is_none()) obj.attr("close")();
    }
}

// logger = BackgroundLogger(<cwd>/logs, log_file_name=file), the class
// taken from the client's module namespace.
inline void open_log(nb::handle self, const char* module, const char* file) {
    nb::object logger = module_attr(module, "BackgroundLogger")(log_directory(), "log_file_name"_a = file);
    nb::setattr(self, "logger", logger);
}

inline void log(nb::handle self, nb::handle text) { nb::getattr(self, "logger").attr("log")(text); }

// _tcpclient = TCPClient(host, port, alive, heads, <the five handlers>),
// built without connecting.
inline void build_link(nb::handle self, const char* module, nb::handle settings, const std::string& prefix,
                       nb::handle alive, nb::handle heads) {
    nb::object host = nb::getattr(settings, (prefix + "_default_serverip").c_str());
    nb::object port = nb::getattr(settings, (prefix + "_default_serverport").c_str());
    nb::object link = module_attr(module, "TCPClient")(
        host, port, alive, heads, "on_connected"_a = nb::getattr(self, "_tcpclient_on_connected"),
        "on_disonnected"_a = nb::getattr(self, "_tcpclient_on_disconnected"),
        "on_alive"_a = nb::getattr(self, "_tcpclient_on_alive"),
        "on_message"_a = nb::getattr(self, "_tcpclient_on_message"),
        "on_error"_a = nb::getattr(self, "_tcpclient_on_error"));
    nb::setattr(self, "_tcpclient", link);
}

// The first steps of a quote or trading client's start(): the earlier link
// and log closed, a new log "<prefix>.txt", then the channel's keep-alive
// frame and accepted heads from `channel()` (a pair), the link to the
// settings' default server (not connected), and the permission
// "auth_<prefix>".  The log comes first, so a client that fails further
// on still has one.
template <typename Channel>
void open_link(nb::handle self, const char* module, const std::string& prefix, Channel&& channel) {
    close_link_and_log(self);
    open_log(self, module, (prefix + ".txt").c_str());
    auto [alive, heads] = channel();
    nb::object settings = nb::getattr(self, "_usersettings");
    build_link(self, module, settings, prefix, alive, heads);
    nb::setattr(self, "_enabled", nb::bool_(granted(settings.attr(("auth_" + prefix).c_str()))));
}

// The set of accepted head bytes.
inline nb::object heads(nb::handle a, nb::handle b) {
    nb::object s = nb::steal(PySet_New(nullptr));
    if (!s.is_valid() || PySet_Add(s.ptr(), a.ptr()) != 0 || PySet_Add(s.ptr(), b.ptr()) != 0)
        throw nb::python_error();
    return s;
}

// `_connect()`: logs the link's address and connects, when enabled.
inline void connect(nb::handle self) {
    if (!enabled(self)) return;
    nb::object link = nb::getattr(self, "_tcpclient");
    std::string line = "connecting to server " + format(link.attr("host"), "") + " " + format(link.attr("port"), "");
    log(self, text(line));
    link.attr("connect")();
}

// The end of a quote or trading client's start(): silent when not
// permitted, "不允許連線" without a default server, else connect.
inline void connect_if_allowed(nb::handle self) {
    if (!enabled(self)) return;
    if (nb::getattr(self, "_tcpclient").attr("host").is_none()) {
        call_if_set(self, "on_error", nb::str(NOT_ALLOWED));
        log(self, nb::str(NOT_ALLOWED));
        return;
    }
    nb::getattr(self, "_connect")();
}

// A link notice handed to a connection handler goes to the client's log,
// unchanged.  Handlers run on the link's thread: nothing escapes them.
inline void log_notice(nb::handle self, nb::handle notice) {
    Caught c = guard([&] {
        nb::object logger = nb::getattr(self, "logger", nb::none());
        if (!logger.is_none()) logger.attr("log")(notice);
    });
    (void)c;
}

// `_connect()` and the five handlers that start() hands to the link, for a
// client that does not read its channel yet: it logs the notices it is
// handed and leaves frames alone.  A client that handles its channel binds
// its own handlers instead of calling this (a second def of a name would
// only add an overload behind these).
template <typename T>
nb::class_<T>& link_methods(nb::class_<T>& cls) {
    cls.def("_connect", [](nb::handle self) { connect(self); })
        .def("_tcpclient_on_message", [](nb::handle, nb::handle) {}, "message"_a.none())
        .def("_tcpclient_on_connected", &log_notice, "error"_a.none())
        .def("_tcpclient_on_disconnected", &log_notice, "error"_a.none())
        .def("_tcpclient_on_alive", &log_notice, "error"_a.none())
        .def("_tcpclient_on_error", &log_notice, "error"_a.none());
    return cls;
}

// Sets every name of `names` on `self` (an object, or a class for
// class-level defaults) to None.
inline void set_none(nb::handle self, std::initializer_list<const char*> names) {
    for (const char* n : names) nb::setattr(self, n, nb::none());
}

// A new, unbounded queue.Queue.
inline nb::object new_queue() { return nb::module_::import_("queue").attr("Queue")(); }

// The class annotations, as texts, in the order given: (name, text) pairs.
template <typename Items>
void annotate(nb::handle cls, const Items& items) {
    nb::dict ann;
    for (auto& [name, text] : items) ann[name] = nb::str(text);
    nb::setattr(cls, "__annotations__", ann);
}
inline void annotate(nb::handle cls, std::initializer_list<std::pair<const char*, const char*>> items) {
    annotate<decltype(items)>(cls, items);
}

// The annotation text of a callback taking one value of no named type.
inline const char* const ANY_CALLBACK = "Optional[Callable[[Any, Any], None]]";

}  // namespace kc::client
