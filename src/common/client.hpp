// The one shape of the seven service clients: a table per client, one binder.
//
// A client module is a `Shape` table plus the handlers and methods that are
// its own.  `bind<T>(m, SHAPE)` reads the table and builds everything the
// seven clients share:
//   - the module: its docstring and the imports it takes at load, in order,
//     then a check that every outside name the binder and the client's
//     code look up in the module namespace (`needs`) is there: a missing
//     one fails the import, not the first start();
//   - the class (`nb::dynamic_attr()`, its C++ part `T` empty): the
//     callbacks' `__annotations__` in declared order, and a class-level None
//     for each callback marked `at_class`;
//   - `__init__`: the per-instance attributes of `attrs`, in declared order;
//   - `start()`: link kind (`Kind::Link`, quote and trading clients): the
//     earlier link and log closed, log "<prefix>.txt", keep-alive frame and
//     accepted heads from `channel`, `_tcpclient` (not connected),
//     `_enabled` the flag "auth_<prefix>" itself (None kept as False; its
//     truth value when the table asks), `_limmiter` and `webcaller` when the
//     table asks, then `_connect()` when permitted and a default server is
//     known ("不允許連線" otherwise).  Web kind (`Kind::Web`, account
//     clients): web caller on the account server, log, permission, limiter,
//     then the connection test;
//   - `close()`: `_enabled` false, every attribute marked `cleared` back to
//     its initial value (in declared order), then the link and the log;
//   - link kind only: `_connect()`, `_callback(callback, *args)` and the
//     five link handlers.  `_tcpclient_on_disconnected`,
//     `_tcpclient_on_error` and `_tcpclient_on_alive` are complete (report
//     throttle, "disconnected", on_disonnected; the table gives the error
//     report's prefix and order, and what `_callback` hands on_error).
//     `_tcpclient_on_connected` logs the notice, clears
//     `last_disconnect_status`, runs the table's `on_connect` (the channel
//     login and re-registration: the client's own), then on_connected
//     through `_callback`, all under the "tcpclient_on_connected -Exception "
//     guard.  `_tcpclient_on_message` ignores frames until the client
//     replaces it with its own.
//
// How a client uses it:
//
//     struct HomeFeed {};
//     const kc::client::Shape SHAPE{
//         .module = "kestrel.quote.homefeed", .cls = "HomeFeed", .doc = "...",
//         .prefix = "homefeed", .kind = kc::client::Kind::Link,
//         .imports = {{"typing", "Tuple"}, {"kestrel.core.tcpclient"}, ...},
//         .channel = {"QuoteSpec", "API", "QuoteSpec", "HEAD_REAL", "HEAD_QUERY"},
//         .callbacks = {{"on_error", kc::client::ANY_CALLBACK, true}, ...},
//         .attrs = kc::client::attrs(kc::client::link_head(), kc::client::none("on_error"),
//                                    kc::client::cleared(kc::client::list("subscribes")), ...),
//         .on_connect = &login_and_register,  // void(nb::handle self); may throw
//         .methods = kc::client::methods(kc::client::link_start(), "subscribe", ...),
//     };
//     NB_MODULE(homefeed, m) {
//         auto cls = kc::client::bind<HomeFeed>(m, SHAPE);
//         kc::client::own(cls, "_tcpclient_on_message", &on_message, "message"_a.none());
//         cls.def("subscribe", &subscribe, "productid"_a.none());
//         kc::client::order_methods(cls, SHAPE);
//     }
//
// - Own methods: `cls.def(...)` on the class that `bind` returns.
// - Own link handlers: `own(cls, name, f, extra...)` replaces the shared one
//   of that name (a plain `def` would only add an overload behind it).
// - Own per-instance attributes: entries of `attrs` (`none`, `flag`,
//   `number`, `list`, `queue`, `make`; wrap in `cleared` for close() to
//   reset it).  State lives in these Python attributes, read at each use.
// - Outside names the client's own code looks up in its module namespace
//   (`kc::module_attr(MODULE, "Common")`): list them in `needs`, so that a
//   missing one fails the import.
// - Method order: `methods` lists every method as the class defines them;
//   `order_methods(cls, SHAPE)` after the last definition puts them so.
// - Designated initializers follow the declaration order of `Shape`'s
//   fields; leave out what the client does not use.
// - Handlers run on the link's thread: nothing may escape them.  The
//   shared ones return quietly once close() has dropped `_usersettings`;
//   an own handler should do the same (see `handler()` below).
// - The table must outlive the module: declare it at namespace scope.
#pragma once

#include "common/names.hpp"
#include "common/py.hpp"

#include <new>
#include <string>
#include <vector>

namespace kc::client {

inline const char* const NOT_ALLOWED = "不允許連線";
inline const char* const CLOSE_DOC = "關閉物件";
inline const char* const CALLBACK_DOC = "引發註冊事件\n        Arg:\n            callback 引發function\n            *args 參數";

// The annotation text of a callback taking one value of no named type.
inline const char* const ANY_CALLBACK = "Optional[Callable[[Any, Any], None]]";

// ---------------------------------------------------------------------------
// The table

enum class Kind {
    Link,  // a quote or trading client: a TCP link to its channel
    Web,   // an account client: HTTP calls to its account server
};

// A module the client takes at load: `from <dotted> import *`, or, with
// `name`, `from <dotted> import <name>`.
struct Import {
    const char* dotted;
    const char* name = nullptr;
};

// An application callback: its name, annotation text, and whether the class
// itself holds a None for it (an instance may still set its own).
struct Callback {
    const char* name;
    const char* annotation;
    bool at_class = false;
};

// What a new instance holds in a per-instance attribute.
enum class Init { None, False, Number, List, Queue, Make };

// One per-instance attribute: its name, initial value and whether close()
// sets it back to that value.
struct Attr {
    std::string name;
    Init init = Init::None;
    long number = 0;               // Init::Number
    const char* cls = nullptr;     // Init::Make: a class of the module namespace, called without arguments
    bool reset_on_close = false;
};

inline Attr none(std::string n) { return {std::move(n), Init::None}; }
inline Attr flag(std::string n) { return {std::move(n), Init::False}; }
inline Attr number(std::string n, long v) { return {std::move(n), Init::Number, v}; }
inline Attr list(std::string n) { return {std::move(n), Init::List}; }
inline Attr queue(std::string n) { return {std::move(n), Init::Queue}; }
inline Attr make(std::string n, const char* cls) { return {std::move(n), Init::Make, 0, cls}; }
inline Attr cleared(Attr a) {
    a.reset_on_close = true;
    return a;
}

// The channel of a link client: the keep-alive frame is
// `<alive_class>.alive(<alive_arg>)` (no argument when null), the accepted
// heads the set {`<heads_class>.<head_a>`, `<heads_class>.<head_b>`}, all
// looked up in the module namespace at each start().
struct Channel {
    const char* alive_class = nullptr;
    const char* alive_arg = nullptr;
    const char* heads_class = nullptr;
    const char* head_a = nullptr;
    const char* head_b = nullptr;
};

struct Shape {
    const char* module;            // dotted name, where outside names are looked up at use
    const char* cls;               // class name
    const char* doc;               // module docstring
    const char* prefix;            // settings prefix: "<prefix>_default_serverip", "auth_<prefix>", log "<prefix>.txt"
    Kind kind = Kind::Link;
    std::vector<Import> imports;   // taken at load, in this order
    Channel channel{};             // link kind only
    bool limiter = false;          // start() sets `_limmiter` = Limiter(settings.<prefix>_limit_counts)
    bool webcaller = false;        // link kind: start() sets `webcaller` = WebCaller(settings.url, "")
    bool log_first = false;        // web kind: a missing address is logged before it is reported
    bool permission_as_bool = false;  // start() keeps the flag's truth value in `_enabled`, not the flag itself
    std::vector<Callback> callbacks;  // annotated, in declared order
    std::vector<Attr> attrs;       // per instance, in declared order
    const char* close_doc = CLOSE_DOC;

    // Link kind: the shared connection handlers' own texts and steps.
    // The error handler reports "<error_prefix><text of the notice>".
    const char* error_prefix = "tcpclient_on_message -Exception ";
    bool report_error_first = false;     // the error handler reports, then logs (else logs, then reports)
    bool callback_passes_error = false;  // `_callback` hands on_error the exception itself (else its text)
    bool skips_false_callback = false;   // `_callback` skips a callback whose truth value is false (else only None)
    // The connect handler's own steps, between the reset of the throttle
    // status and on_connected: the channel login and re-registration.  Runs
    // inside the handler's guard; null for none.
    void (*on_connect)(nb::handle self) = nullptr;
    // close()'s own step, once the settings are dropped and before the
    // link closes: waking the queries that wait for a reply.  Null for none.
    void (*on_close)(nb::handle self) = nullptr;

    // Further outside names that the client's own code looks up in its
    // module namespace (records, codecs, `Common`, ...): checked at load
    // with the ones the binder itself uses.
    std::vector<const char*> needs{};

    // Every method of the class, `__init__` first, in the order the class
    // lists them; `order_methods()` puts them so once all are defined.
    std::vector<const char*> methods;
};

// The outside names the binder looks up in a client's module namespace,
// then the client's own `needs`.
inline std::vector<const char*> outside_names(const Shape& s) {
    std::vector<const char*> out{"BackgroundLogger"};
    if (s.kind == Kind::Link) {
        out.push_back("TCPClient");
        out.push_back(s.channel.alive_class);
        out.push_back(s.channel.heads_class);
    }
    if (s.limiter) out.push_back("Limiter");
    if (s.webcaller || s.kind == Kind::Web) out.push_back("WebCaller");
    for (const Attr& a : s.attrs)
        if (a.init == Init::Make) out.push_back(a.cls);
    out.insert(out.end(), s.needs.begin(), s.needs.end());
    return out;
}

// attrs(a, b, ...): one list from single attributes and lists of them.
inline void append(std::vector<Attr>& out, Attr a) { out.push_back(std::move(a)); }
inline void append(std::vector<Attr>& out, std::vector<Attr> more) {
    for (Attr& a : more) out.push_back(std::move(a));
}
template <typename... Parts>
std::vector<Attr> attrs(Parts&&... parts) {
    std::vector<Attr> out;
    (append(out, std::forward<Parts>(parts)), ...);
    return out;
}

// The four attributes every link client starts with.
inline std::vector<Attr> link_head() {
    return {cleared(none("_usersettings")), none("_tcpclient"), none("logger"), flag("_enabled")};
}

// methods(a, b, ...): one list of method names from single names and
// lists of them, for a table's `methods`.
inline void append(std::vector<const char*>& out, const char* name) { out.push_back(name); }
inline void append(std::vector<const char*>& out, const std::vector<const char*>& more) {
    out.insert(out.end(), more.begin(), more.end());
}
template <typename... Parts>
std::vector<const char*> methods(Parts&&... parts) {
    std::vector<const char*> out;
    (append(out, std::forward<Parts>(parts)), ...);
    return out;
}

// The methods every link client begins with, its three server methods,
// and its link handlers with `_callback`, each in class order.
inline std::vector<const char*> link_start() { return {"__init__", "start", "_connect"}; }
inline std::vector<const char*> server_methods() { return {"get_current_server", "get_server_list", "set_sever_by_name"}; }
inline std::vector<const char*> link_handlers() {
    return {"_tcpclient_on_message", "_tcpclient_on_connected", "_tcpclient_on_disconnected",
            "_tcpclient_on_alive",   "_tcpclient_on_error",     "_callback"};
}

// The report throttle of the disconnect and error handlers.
inline std::vector<Attr> throttle() { return {number("last_disconnect_seconds", 0), flag("last_disconnect_status")}; }

// One attribute per callback of `cbs`, each None.
inline std::vector<Attr> callback_attrs(const std::vector<Callback>& cbs) {
    std::vector<Attr> out;
    for (const Callback& c : cbs) out.push_back(none(c.name));
    return out;
}

// "<base><suffix>" for each base of `bases`, made by `kind`.
template <typename Bases, typename Make>
std::vector<Attr> each(const Bases& bases, const char* suffix, Make kind) {
    std::vector<Attr> out;
    for (const char* b : bases) out.push_back(kind(std::string(b) + suffix));
    return out;
}

// ---------------------------------------------------------------------------
// Pieces the binder is made of; the session uses some of them too.

// The `__init__` body of a class `T`: makes the (empty) C++ part ready, so
// the constructor can then set the Python attributes.
template <typename T>
void init_instance(nb::handle self) {
    new (nb::inst_ptr<T>(self)) T();
    nb::inst_mark_ready(self);
}

// A settings permission flag denies when it equals false (0 does) or is
// None (a null in the login reply); any other value grants.
inline bool granted(nb::handle flag) {
    return !flag.is_none() && !flag.equal(nb::bool_(false));
}

inline bool enabled(nb::handle self) { return granted(nb::getattr(self, "_enabled")); }

// Python's truth value of `v`; what `bool(v)` raises is raised.
inline bool truthy(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The working directory of the moment followed by "/logs".
inline nb::object log_directory() {
    nb::object cwd = nb::module_::import_("os").attr("getcwd")();
    return cwd + nb::str("/logs");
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

// The settings value "<prefix><key>" (for example "homefeed" +
// "_default_serverip").
inline nb::object setting(nb::handle settings, const std::string& prefix, const char* key) {
    return nb::getattr(settings, (prefix + key).c_str());
}

// What start() keeps in `_enabled`: the settings' permission flag itself,
// so an application reads the value its login reply gave; None is kept as
// False, so that it denies wherever the flag is tested.  A client whose
// table asks for it keeps the flag's truth value instead: True for a true
// flag, False for any other (None, 0 and "" included).
inline nb::object permission(const Shape& s, nb::handle settings) {
    nb::object flag = setting(settings, "auth_", s.prefix);
    if (s.permission_as_bool) return nb::bool_(truthy(flag));
    if (flag.is_none()) return nb::bool_(false);
    return flag;
}

// The initial value of an attribute.
inline nb::object initial(const Shape& s, const Attr& a) {
    switch (a.init) {
        case Init::None: return nb::none();
        case Init::False: return nb::bool_(false);
        case Init::Number: return nb::int_(a.number);
        case Init::List: return nb::list();
        case Init::Queue: return new_queue();
        case Init::Make: return module_attr(s.module, a.cls)();
    }
    return nb::none();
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
inline void open_log(nb::handle self, const char* module, const std::string& file) {
    nb::object logger = module_attr(module, "BackgroundLogger")(log_directory(), "log_file_name"_a = file.c_str());
    nb::setattr(self, "logger", logger);
}

// What this module does to every line before its client's log takes it:
// nothing, unless the module sets it at load (the trading clients mask the
// signatures they sent).  One per module, as every module is built alone.
inline nb::object (*log_filter)(nb::handle line) = nullptr;

inline nb::object filtered(nb::handle line) { return log_filter ? log_filter(line) : nb::borrow(line); }

inline void log(nb::handle self, nb::handle text) { nb::getattr(self, "logger").attr("log")(filtered(text)); }

// The set of accepted head bytes.
inline nb::object heads(nb::handle a, nb::handle b) {
    nb::object s = nb::steal(PySet_New(nullptr));
    if (!s.is_valid() || PySet_Add(s.ptr(), a.ptr()) != 0 || PySet_Add(s.ptr(), b.ptr()) != 0)
        throw nb::python_error();
    return s;
}

// _tcpclient = TCPClient(host, port, alive, heads, <the five handlers>),
// built without connecting.
inline void build_link(nb::handle self, const Shape& s, nb::handle settings, nb::handle alive, nb::handle heads) {
    nb::object host = setting(settings, s.prefix, "_default_serverip");
    nb::object port = setting(settings, s.prefix, "_default_serverport");
    nb::object link = module_attr(s.module, "TCPClient")(
        host, port, alive, heads, "on_connected"_a = nb::getattr(self, "_tcpclient_on_connected"),
        nb::arg(names::ON_DISONNECTED) = nb::getattr(self, "_tcpclient_on_disconnected"),
        "on_alive"_a = nb::getattr(self, "_tcpclient_on_alive"),
        "on_message"_a = nb::getattr(self, "_tcpclient_on_message"),
        "on_error"_a = nb::getattr(self, "_tcpclient_on_error"));
    nb::setattr(self, "_tcpclient", link);
}

// `_connect()`: logs the link's address and connects, when enabled.
inline void connect(nb::handle self) {
    if (!enabled(self)) return;
    nb::object link = nb::getattr(self, "_tcpclient");
    std::string line = "connecting to server " + format(link.attr("host"), "") + " " + format(link.attr("port"), "");
    log(self, text(line));
    link.attr("connect")();
}

// The end of a link client's start(): silent when not permitted,
// "不允許連線" without a default server, else connect.
inline void connect_if_allowed(nb::handle self) {
    if (!enabled(self)) return;
    if (nb::getattr(self, "_tcpclient").attr("host").is_none()) {
        call_if_set(self, "on_error", nb::str(NOT_ALLOWED));
        log(self, nb::str(NOT_ALLOWED));
        return;
    }
    nb::getattr(self, "_connect")();
}

// `_limmiter` = Limiter(settings.<prefix>_limit_counts).
inline void open_limiter(nb::handle self, const Shape& s, nb::handle settings) {
    nb::setattr(self, names::LIMMITER, module_attr(s.module, "Limiter")(setting(settings, s.prefix, "_limit_counts")));
}

// ---------------------------------------------------------------------------
// The shared link handlers
//
// The link calls them on its dispatching thread with one argument, its
// notice, which each first hands unchanged to `logger.log`.  The disconnect
// and error handlers share one report throttle: it passes when now minus
// `last_disconnect_seconds` is strictly greater than the settings'
// `intervalSeconds` and `last_disconnect_status` is false.  Only the
// disconnect handler writes the clock; the connect handler only sets the
// status back to false.  "now" is `time.time()`, looked up at each reading,
// so that a test can set the clock.
//
// Nothing escapes a handler onto the link's thread: a handler that runs
// while or after close() drops the settings returns quietly, and a failure
// of its own (an on_error that raises, a log that fails) is written to the
// log as "<handler> -Exception <text>" when the log still takes it.

inline nb::object now() { return nb::module_::import_("time").attr("time")(); }

// `line`, already filtered, to the log while there is one.
inline void write_if_open(nb::handle self, nb::handle line) {
    nb::object logger = nb::getattr(self, "logger", nb::none());
    if (!logger.is_none()) logger.attr("log")(line);
}

inline void log_if_open(nb::handle self, nb::handle text) { write_if_open(self, filtered(text)); }

// Whether close() has dropped the settings (perhaps from inside a callback).
inline bool is_closed(nb::handle self) { return nb::getattr(self, "_usersettings", nb::none()).is_none(); }

// A failure met on the link's thread: `text` to on_error, then to the log,
// both as the module's log filter leaves it (a signature quoted in a
// failure stays out of on_error too).  Once the client is closed (a
// callback may just have closed it) no callback follows: the log alone
// gets the line.
inline void report_from_link(nb::handle self, nb::handle text) {
    nb::object line = filtered(text);
    if (!is_closed(self)) call_if_set(self, "on_error", line);
    write_if_open(self, line);
}

// Runs `body` as a handler: a failure goes to the log, quietly.
template <typename F>
void handler(nb::handle self, const char* name, F&& body) {
    Caught c = guard(body);
    if (!c) return;
    Caught again = guard([&] { log_if_open(self, text(std::string(name) + " -Exception " + c.text)); });
    (void)again;
}

// `t` is the one reading of the clock for this notice.
inline bool throttle_passes(nb::handle self, nb::handle settings, nb::handle t) {
    nb::object elapsed = t - nb::getattr(self, "last_disconnect_seconds");
    if (!(elapsed > settings.attr(names::INTERVAL_SECONDS))) return false;
    return !truthy(nb::getattr(self, "last_disconnect_status"));
}

// The application's `on_connected` or `on_disonnected`, through the
// instance's `_callback`, when it is not None (`_callback` then applies the
// client's own rule to it).
inline void callback_through(nb::handle self, const char* name) {
    nb::object cb = nb::getattr(self, name, nb::none());
    if (!cb.is_none()) nb::getattr(self, "_callback")(cb);
}

// `_callback(callback, *args)`: calls an application callback when it is
// set.  Set means not None, or, for a client whose table says
// `skips_false_callback`, true: a callable whose truth value is false is
// then skipped.  An Exception that the callback raises (or its truth value,
// which is the callback's own code too) goes to on_error (when set, and
// unless the callback itself closed the client: no callback follows
// close()) and no further.  What on_error itself raises leaves `_callback`.
inline void run_callback(nb::handle self, const Shape& s, nb::handle cb, nb::args args) {
    if (cb.is_none()) return;
    bool was_open = !is_closed(self);
    Caught c = guard([&] {
        if (s.skips_false_callback && !truthy(cb)) return;
        call_application(cb, args);
    });
    if (!c || (was_open && is_closed(self))) return;
    nb::object on_error = nb::getattr(self, "on_error", nb::none());
    if (on_error.is_none()) return;
    if (s.callback_passes_error && !c.error.is_none())
        call_application(on_error, nb::make_tuple(c.error));
    else
        call_application(on_error, nb::make_tuple(text(c.text)));
}

// `_tcpclient_on_connected(error)`: log the notice, clear the throttle
// status, the client's own steps (`on_connect`), then on_connected.  A
// failure ends the steps and is reported as
// "tcpclient_on_connected -Exception <text>" to on_error, then logged.
inline void on_connected(nb::handle self, const Shape& s, nb::handle error) {
    Caught c = guard([&] {
        log_if_open(self, error);
        if (nb::getattr(self, "_usersettings", nb::none()).is_none()) return;  // closed
        nb::setattr(self, "last_disconnect_status", nb::bool_(false));
        if (s.on_connect) s.on_connect(self);
        callback_through(self, "on_connected");
    });
    if (!c) return;
    nb::str line = text("tcpclient_on_connected -Exception " + c.text);
    handler(self, "tcpclient_on_connected", [&] {
        // A client closed while its channel login was being sent (a
        // logout from another thread) fails that send; it is no fault of
        // the link, so the application hears nothing of it.
        if (nb::getattr(self, "_usersettings", nb::none()).is_none()) {
            log_if_open(self, line);
            return;
        }
        call_if_set(self, "on_error", line);
        log_if_open(self, line);
    });
}

// `_tcpclient_on_disconnected(error)`: log the notice; stamp the clock when
// it still reads 0; when the throttle passes, report "disconnected", stamp
// the clock again and set the status (also without on_error); then, on
// every notice, on_disonnected.
inline void on_disconnected(nb::handle self, nb::handle error) {
    handler(self, "tcpclient_on_disconnected", [&] {
        log_if_open(self, error);
        nb::object settings = nb::getattr(self, "_usersettings", nb::none());
        if (settings.is_none()) return;  // closed
        // One reading for the stamp and the test: two would let the first
        // notice pass a throttle of 0 seconds by the time between them.
        nb::object t = now();
        if (nb::getattr(self, "last_disconnect_seconds").equal(nb::int_(0)))
            nb::setattr(self, "last_disconnect_seconds", t);
        if (throttle_passes(self, settings, t)) {
            call_if_set(self, "on_error", nb::str("disconnected"));
            nb::setattr(self, "last_disconnect_seconds", now());
            nb::setattr(self, "last_disconnect_status", nb::bool_(true));
        }
        callback_through(self, names::ON_DISONNECTED);
    });
}

// `_tcpclient_on_error(error)`: "<error_prefix><text of the notice>" to
// on_error when the throttle passes; the notice logged, before or after the
// report as the table says.  Neither clock nor status changes.
inline void on_link_error(nb::handle self, const Shape& s, nb::handle error) {
    handler(self, "tcpclient_on_error", [&] {
        if (!s.report_error_first) log_if_open(self, error);
        nb::object settings = nb::getattr(self, "_usersettings", nb::none());
        if (!settings.is_none() && throttle_passes(self, settings, now())) {
            nb::object on_error = nb::getattr(self, "on_error", nb::none());
            if (!on_error.is_none()) call_application1(on_error, nb::str(s.error_prefix) + nb::str(error));
        }
        if (s.report_error_first) log_if_open(self, error);
    });
}

// `_tcpclient_on_alive(error)`: the notice to the log, nothing else.
inline void on_alive(nb::handle self, nb::handle error) {
    handler(self, "tcpclient_on_alive", [&] { log_if_open(self, error); });
}

// ---------------------------------------------------------------------------
// What the binder binds

inline void init(nb::handle self, const Shape& s) {
    for (const Attr& a : s.attrs) nb::setattr(self, a.name.c_str(), initial(s, a));
}

// start() of a link client.  The log comes first, so a client that fails
// further on still has one.
inline void start_link(nb::handle self, const Shape& s) {
    close_link_and_log(self);
    open_log(self, s.module, std::string(s.prefix) + ".txt");
    const Channel& ch = s.channel;
    nb::object alive_of = module_attr(s.module, ch.alive_class).attr("alive");
    nb::object alive = ch.alive_arg ? alive_of(ch.alive_arg) : alive_of();
    nb::object head_of = module_attr(s.module, ch.heads_class);
    nb::object accepted = heads(head_of.attr(ch.head_a), head_of.attr(ch.head_b));
    nb::object settings = nb::getattr(self, "_usersettings");
    build_link(self, s, settings, alive, accepted);
    nb::setattr(self, "_enabled", permission(s, settings));
    if (s.limiter) open_limiter(self, s, settings);
    if (s.webcaller) nb::setattr(self, "webcaller", module_attr(s.module, "WebCaller")(settings.attr("url"), ""));
    connect_if_allowed(self);
}

// An account client's report of a connection test: on_connected, or
// "連線失敗" then on_disconnected (each when set).
inline void report_connection_test(nb::handle self, nb::handle response) {
    if (granted(response.attr("ok"))) {
        call_if_set(self, "on_connected");
    } else {
        call_if_set(self, "on_error", nb::str("連線失敗"));
        call_if_set(self, names::LEDGER_ON_DISCONNECTED);
    }
}

// start() of an account client: web caller on the account server's
// address, log, permission and limiter; then, when permitted and an
// address is known, the connection test.
inline void start_web(nb::handle self, const Shape& s) {
    close_link_and_log(self);
    nb::object settings = nb::getattr(self, "_usersettings");
    nb::object address = setting(settings, s.prefix, "_default_serverip");
    nb::object webcaller = module_attr(s.module, "WebCaller")(address, "/WS_GetJson");
    nb::setattr(self, "webcaller", webcaller);
    open_log(self, s.module, std::string(s.prefix) + ".txt");
    nb::setattr(self, "_enabled", permission(s, settings));
    if (s.limiter) open_limiter(self, s, settings);
    nb::str not_allowed(NOT_ALLOWED);
    if (!enabled(self)) {
        call_if_set(self, "on_error", not_allowed);
        return;
    }
    if (address.is_none()) {
        if (s.log_first) log(self, not_allowed);
        call_if_set(self, "on_error", not_allowed);
        if (!s.log_first) log(self, not_allowed);
        return;
    }
    nb::object response = webcaller.attr("connect_test")();
    report_connection_test(self, response);
    log(self, text("connect server -" + format(address, "") + " " + str(response)));
}

inline void close(nb::handle self, const Shape& s) {
    nb::setattr(self, "_enabled", nb::bool_(false));
    for (const Attr& a : s.attrs)
        if (a.reset_on_close) nb::setattr(self, a.name.c_str(), initial(s, a));
    if (s.on_close) {
        Caught c = guard([&] { s.on_close(self); });  // the link closes whatever happens
        (void)c;
    }
    if (s.kind == Kind::Link) {
        close_link_and_log(self);
    } else {
        nb::object logger = nb::getattr(self, "logger", nb::none());
        if (granted(logger)) logger.attr("close")();
    }
}

// Defines `name` on `cls` as `f`, replacing what the class held under that
// name (the binder's shared handler), rather than adding an overload.
template <typename T, typename F, typename... Extra>
nb::class_<T>& own(nb::class_<T>& cls, const char* name, F&& f, const Extra&... extra) {
    nb::object own_dict = nb::handle(cls.ptr()).attr("__dict__");  // the class's own names, not inherited ones
    if (PyMapping_HasKeyString(own_dict.ptr(), name)) nb::delattr(cls, name);
    cls.def(name, std::forward<F>(f), extra..., kc::entry);
    return cls;
}

// Puts the class's methods in the table's order: each is taken out of the
// class and put back, so `vars(cls)` lists them as the class defines them
// (the binder's shared methods and those a client adds or replaces with
// `own()` would otherwise stand in the order they were bound).  Call it
// after the client's last definition; a listed name that the class lacks
// fails the import.
template <typename T>
void order_methods(nb::class_<T>& cls, const Shape& s) {
    nb::object dict = nb::handle(cls.ptr()).attr("__dict__");
    for (const char* name : s.methods) {
        if (!PyMapping_HasKeyString(dict.ptr(), name))
            throw nb::attribute_error((std::string(s.cls) + " has no method " + name + " to put in order").c_str());
        nb::object method = dict[name];
        nb::delattr(cls, name);
        nb::setattr(cls, name, method);
    }
}

// The module, class, constructor, start(), close() and, for a link client,
// `_connect()` and the five link handlers, from the table.
template <typename T>
nb::class_<T> bind(nb::module_& m, const Shape& s) {
    module_setup(m, s.doc);
    for (const Import& i : s.imports) {
        if (i.name)
            import_name(m, i.dotted, i.name);
        else
            star_import(m, i.dotted);
    }
    require_names(m, outside_names(s));
    nb::class_<T> cls(m, s.cls, nb::dynamic_attr());
    std::vector<std::pair<const char*, const char*>> ann;
    for (const Callback& c : s.callbacks) ann.emplace_back(c.name, c.annotation);
    annotate(cls, ann);
    for (const Callback& c : s.callbacks)
        if (c.at_class) nb::setattr(cls, c.name, nb::none());
    const Shape* sp = &s;
    cls.def("__init__", [sp](nb::handle self) {
        init_instance<T>(self);
        init(self, *sp);
    }, kc::entry);
    if (s.kind == Kind::Link) {
        cls.def("start", [sp](nb::handle self) { start_link(self, *sp); }, kc::entry)
            .def("_connect", [](nb::handle self) { connect(self); }, kc::entry)
            .def("_tcpclient_on_message", [](nb::handle, nb::handle) {}, "message"_a.none(), kc::entry)
            .def("_tcpclient_on_connected", [sp](nb::handle self, nb::handle e) { on_connected(self, *sp, e); },
                 "error"_a.none(), kc::entry)
            .def("_tcpclient_on_disconnected", &on_disconnected, "error"_a.none(), kc::entry)
            .def("_tcpclient_on_alive", &on_alive, "error"_a.none(), kc::entry)
            .def("_tcpclient_on_error", [sp](nb::handle self, nb::handle e) { on_link_error(self, *sp, e); },
                 "error"_a.none(), kc::entry)
            .def(
                "_callback",
                [sp](nb::handle self, nb::handle cb, nb::args args) { run_callback(self, *sp, cb, args); },
                "callback"_a.none(), "args"_a, nb::sig("def _callback(self, callback, *args) -> \"None\""),
                CALLBACK_DOC, kc::entry);
    } else {
        cls.def("start", [sp](nb::handle self) { start_web(self, *sp); }, kc::entry);
    }
    cls.def("close", [sp](nb::handle self) { close(self, *sp); }, s.close_doc, kc::entry);
    return cls;
}

}  // namespace kc::client
