// The web API client: JSON posts, the account server's request envelope,
// the connection test, and the table of the web API's return codes.
//
// Every request goes through `requests`, looked up by name in this module at
// each call.  The GIL is held throughout; `requests` releases it itself while
// it waits on the network, so other Python threads run during a request.
//
// A call ends within its `timeout` as a whole, not per read: `requests`
// applies the time-out to each read, so a server that drips its reply would
// hold the call for as long as it drips.  Each call runs in a session of its
// own whose connections list every socket they dial; a watchdog thread shuts
// those sockets down when the time is up, and the call then fails as a
// time-out.  The watchdog never takes the GIL and is joined before the call
// returns: no thread of a call outlives it, so a script may exit right after
// its last call.  An application's daemon threads may still be inside calls
// when the interpreter exits: the package's exit step cuts those calls
// first, so that they return before it finalizes (common/boundary.hpp).
#include "common/records.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

const char* const MODULE = "kestrel.core.webcaller";

// The module's namespace: the names it imported at load and its own tables,
// looked up at each use so that an application or a test can replace them.
nb::object module_name(const char* name) { return kc::module_attr(MODULE, name); }

// The web API's return codes and their texts, in table order.
const std::pair<const char*, const char*> RETURN_CODES[] = {
    {"0", "成功"},
    {"1", "查無資料"},
    {"2", "輸入格式錯誤"},
    {"3", "日期超過區間範圍"},
    {"700", "訊息平台錯誤"},
    {"701", "智慧單錯誤"},
    {"881", "AS400 連線失敗"},
    {"991", "驗章失敗"},
    {"992", "後臺連線失敗"},
    {"993", "DB連線錯誤"},
    {"998", "系統錯誤"},
    {"999", "WEB系統錯誤"},
};

nb::object item(nb::handle container, const char* key) {
    PyObject* r = PyObject_GetItem(container.ptr(), nb::str(key).ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object response(bool ok, nb::handle statuscode, nb::handle errormessage, nb::handle data) {
    return module_name("HttpResponse")(nb::bool_(ok), statuscode, errormessage, data);
}

nb::object headers(const char* content_type) {
    nb::dict h;
    h["Content-Type"] = content_type;
    h["Accept-Encoding"] = "gzip";
    return h;
}

nb::object status_is_200(nb::handle reply, bool& ok) {
    nb::object status = reply.attr("status_code");
    ok = status.equal(nb::int_(200));
    return status;
}

// JSON text as the web API expects it: the json module's defaults (ASCII
// only, ", " and ": " separators, members in their own order).
nb::object json_text(nb::handle value) { return module_name("json").attr("dumps")(value); }

// HHMMSSmmm of the local time of day; milliseconds cut, not rounded.
nb::str time_of_day() {
    nb::object now = module_name("datetime").attr("now")();
    int h = nb::cast<int>(now.attr("hour")), mi = nb::cast<int>(now.attr("minute")),
        s = nb::cast<int>(now.attr("second")), us = nb::cast<int>(now.attr("microsecond"));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%03d", h, mi, s, us / 1000);
    return nb::str(buf);
}

// ---------------------------------------------------------------------------
// The whole call within its time-out, and the interpreter's exit

// One web call in flight, from the moment it enters the module until it
// returns.  The sockets that it dials are listed as duplicates of their
// descriptors: shutting a duplicate down shuts the socket down for every
// descriptor of it, needs no Python (so neither the watchdog nor the exit
// step ever waits for the GIL), and can never reach another socket that
// took the number of a closed one, because the duplicate keeps the socket,
// and its number, until the call ends.
class Call {
public:
    Call();
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Bounds the call: past `seconds` the watchdog cuts it.
    void arm(double seconds) {
        watchdog_ = std::thread([this, seconds] { watch(seconds); });
    }

    // Lists a socket that the call dialled (its descriptor `fd`); a call
    // already cut shuts it down at once.  Raises OSError when no duplicate
    // can be made.
    void add(int fd) {
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
        std::lock_guard<std::mutex> g(mu_);
        fds_.push_back(copy);
        if (cut_) ::shutdown(copy, SHUT_RDWR);
    }

    // The time is up, or the interpreter exits: every listed socket is shut
    // down, so that a read or a send blocked on it returns at once, and so
    // is every socket listed later.
    void cut() {
        std::lock_guard<std::mutex> g(mu_);
        cut_locked();
    }

    // Ends the watch and says whether the call was cut.  The watchdog never
    // takes the GIL, so it is joined with the GIL held.
    bool finish() {
        {
            std::lock_guard<std::mutex> g(mu_);
            done_ = true;
        }
        cv_.notify_all();
        if (watchdog_.joinable()) watchdog_.join();
        std::lock_guard<std::mutex> g(mu_);
        return cut_;
    }

private:
    void cut_locked() {
        if (!cut_)
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        cut_ = true;
    }

    void watch(double seconds) {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_; })) cut_locked();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<int> fds_;  // duplicates of the dialled sockets, closed when the call ends (under mu_)
    bool done_ = false;     // the call has returned from the network (under mu_)
    bool cut_ = false;      // the time ran out, or the interpreter exits (under mu_)
    std::thread watchdog_;  // the deadline's, when the call is bounded
};

// The calls in flight, for the exit's step below.  Never destroyed: a
// thread may still be leaving a call while the process exits.
struct Calls {
    std::mutex mu;
    std::set<Call*> live;
};
Calls& calls = *new Calls;

Call::Call() {
    std::lock_guard<std::mutex> g(calls.mu);
    calls.live.insert(this);
    // A call that a thread starts once the package exits (a link's
    // dispatching thread, which the exit closes) is cut from the start.
    if (kc::boundary::cut_short()) cut_ = true;
}

Call::~Call() {
    finish();
    {
        // Out of the exit step's reach before the duplicates close: its
        // cut() must never shut a number that another socket took since.
        std::lock_guard<std::mutex> g(calls.mu);
        calls.live.erase(this);
    }
    for (int fd : fds_) ::close(fd);
}

// The package's exit wakes every call in flight (an application's daemon
// threads may be inside some) before it waits for those threads to leave
// the package: each call is cut, and returns at once unless it is still
// looking up or dialling its host.
void cut_calls_at_exit() {
    std::lock_guard<std::mutex> g(calls.mu);
    for (Call* c : calls.live) c->cut();
}

// Fork hooks (kc::boundary::at_fork(): inside fork() itself, no Python code
// while they hold the lock): a forked child has none of the parent's other
// threads, and so none of their calls; the child's exit must never cut
// sockets that it shares with the parent.
void before_fork() { calls.mu.lock(); }
void after_fork_in_parent() { calls.mu.unlock(); }
void after_fork_in_child() {
    new (&calls.mu) std::mutex();
    calls.live.clear();
}

// The call running on this thread, or null outside a call.
thread_local Call* current_call = nullptr;

// `sock` of the connection classes below: every socket that urllib3 or
// http.client gives the connection is listed in the current call as it is
// set.  The connection may drop the attribute later (http.client does so
// once the headers of a reply on a closing connection are in, while the
// body is still read from the socket), so the call cuts what was dialled,
// not what the connection holds at the deadline.
nb::object listing_sock() {
    nb::object getter = nb::cpp_function(
        [](nb::handle self) -> nb::object {
            nb::object d = nb::getattr(self, "__dict__");
            PyObject* v = PyDict_GetItemWithError(d.ptr(), nb::str("sock").ptr());
            if (!v && PyErr_Occurred()) throw nb::python_error();
            return v ? nb::borrow(v) : nb::none();
        },
        nb::name("sock"));
    nb::object setter = nb::cpp_function(
        [](nb::handle self, nb::handle sock) {
            nb::getattr(self, "__dict__")["sock"] = sock;
            if (!current_call || sock.is_none()) return;
            int fd = nb::cast<int>(sock.attr("fileno")());
            if (fd >= 0) current_call->add(fd);
        },
        nb::name("sock"), "self"_a, "sock"_a.none());
    return nb::module_::import_("builtins").attr("property")(getter, setter);
}

// A subclass of urllib3's class `base` named as it is, with namespace `ns`:
// the library's own name stays in its error texts.
nb::object subclass(nb::handle base, nb::dict ns, const char* doc) {
    ns["__module__"] = MODULE;
    ns["__doc__"] = doc;
    return nb::module_::import_("builtins").attr("type")(base.attr("__name__"), nb::make_tuple(base), ns);
}

// The connection pool class over urllib3's pool `pool` whose connections
// list their sockets for the web caller's watchdog; made at module load.
nb::object deadline_pool(nb::handle pool) {
    nb::dict conn_ns;
    conn_ns["sock"] = listing_sock();
    nb::object conn = subclass(pool.attr("ConnectionCls"), conn_ns,
                               "A connection that lists the sockets it dials for the web caller's watchdog.");
    nb::dict pool_ns;
    pool_ns["ConnectionCls"] = conn;
    return subclass(pool, pool_ns, "A connection pool whose connections list their sockets for the web caller's watchdog.");
}

// Seconds that a call may take as a whole: the time-out when it is a number,
// the sum of a (connect, read) pair; negative (no bound) for None or anything
// else, which `requests` then judges itself.
double total_seconds(nb::handle timeout) {
    auto number = [](nb::handle v, double& out) {
        if (!v.is_valid() || v.is_none() || PyBool_Check(v.ptr()) ||
            !(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())))
            return false;
        out = PyFloat_AsDouble(v.ptr());
        if (out == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return std::isfinite(out) && out >= 0;
    };
    double total = 0, part = 0;
    if (number(timeout, total)) return total;
    if (PyTuple_Check(timeout.ptr()) && PyTuple_GET_SIZE(timeout.ptr()) == 2) {
        for (Py_ssize_t i = 0; i < 2; ++i) {
            if (!number(PyTuple_GET_ITEM(timeout.ptr(), i), part)) return -1;
            total += part;
        }
        return total;
    }
    return -1;
}

// Longest bound that the watchdog waits for; beyond it a call is unbounded
// as a whole (and std::chrono's arithmetic stays in range).
const double LONGEST_BOUND = 365.0 * 24 * 3600;

// session.<method>(*args, **kwargs, timeout=self.timeout) in a session of
// its own, bounded by that time-out as a whole; past it, the call raises requests' Timeout,
// even when the library returned a reply: a reply cut short by the shutdown
// may look whole (a body read up to the close of the connection).  A call
// cut by the interpreter's exit fails the same way.
nb::object within_timeout(nb::handle self, Call& call, const char* method, nb::handle args, nb::dict kwargs) {
    nb::object timeout = self.attr("timeout");
    kwargs["timeout"] = timeout;
    double total = total_seconds(timeout);
    nb::object requests = module_name("requests");
    nb::object session = requests.attr("Session")();
    nb::dict pools;
    pools["http"] = module_name("_DeadlineHTTPPool");
    pools["https"] = module_name("_DeadlineHTTPSPool");
    for (nb::handle adapter : session.attr("adapters").attr("values")())
        if (nb::hasattr(adapter, "poolmanager")) adapter.attr("poolmanager").attr("pool_classes_by_scheme") = pools;

    if (total >= 0 && total <= LONGEST_BOUND) call.arm(total);
    nb::object send = session.attr(method);

    Call* outer = current_call;
    current_call = &call;
    // Whether the call was cut; the watchdog is gone once this returns.
    auto finish = [&] {
        current_call = outer;
        bool cut = call.finish();
        kc::guard([&] { session.attr("close")(); });
        return cut;
    };
    auto timed_out = [&] {
        nb::object error = requests.attr("exceptions").attr("Timeout");
        char text[96];
        std::snprintf(text, sizeof text, "no whole reply within the time-out of %g seconds", total);
        PyErr_SetString(error.ptr(), text);
        throw nb::python_error();
    };
    nb::object reply;
    try {
        reply = kc::call_waiting(send, args, kwargs);
    } catch (...) {
        if (!finish()) throw;
        timed_out();
    }
    if (finish()) timed_out();
    return reply;
}

// Runs `body(call)`, which returns the HttpResponse of a request that got
// through, and turns every ordinary failure into the failure response: the
// library's time-out into "Timeout", anything else into the text of the
// error.  `call` stands for the whole web call until it returns.
template <typename F>
nb::object guarded(F&& body) {
    Call call;
    nb::object result;
    kc::Caught c = kc::guard([&] { result = body(call); });
    if (!c) return result;
    kc::Caught check = kc::guard([&] {
        nb::object timeout = module_name("requests").attr("exceptions").attr("Timeout");
        int is_timeout = c.error.is_valid() && !c.error.is_none()
                             ? PyObject_IsInstance(c.error.ptr(), timeout.ptr())
                             : 0;
        if (is_timeout < 0) throw nb::python_error();
        result = is_timeout ? response(false, nb::str(""), nb::str("Timeout"), nb::none())
                            : response(false, nb::str(""), kc::text(c.text), nb::none());
    });
    if (check) result = response(false, nb::str(""), kc::text(c.text), nb::none());
    return result;
}

// ---------------------------------------------------------------------------
// WebCaller

struct WebCaller {};

void webcaller_init(nb::handle self, nb::handle url, nb::handle path, nb::handle systemcode,
                    nb::handle timeout) {
    nb::setattr(self, "url", url);
    nb::setattr(self, "path", path);
    nb::setattr(self, "systemcode", systemcode);
    nb::setattr(self, "timeout", timeout);
}

nb::object webcaller_post(nb::handle self, nb::handle route, nb::handle data) {
    return guarded([&](Call& call) {
        nb::object url = self.attr("url") + self.attr("path") + route;
        nb::dict kwargs;
        kwargs["data"] = json_text(data);
        kwargs["headers"] = headers("application/json");
        nb::object reply = within_timeout(self, call, "post", nb::make_tuple(url), kwargs);
        bool ok;
        nb::object status = status_is_200(reply, ok);
        if (ok) return response(true, status, nb::str(""), reply);
        return response(false, status, reply.attr("text"), nb::none());
    });
}

nb::object webcaller_query(nb::handle self, nb::handle fucntion, nb::handle request) {
    return guarded([&](Call& call) {
        nb::dict head;
        head["TIME"] = time_of_day();
        head["FUNCTION"] = fucntion;
        head["SYSTEMCODE"] = self.attr("systemcode");
        head["RETURECODE"] = "";
        nb::dict root;
        root["HEAD"] = head;
        root["BODY"] = request;
        nb::dict envelope;
        envelope["ROOT"] = root;
        nb::dict form;
        form["data"] = json_text(envelope);

        nb::object url = self.attr("url") + self.attr("path");
        nb::dict kwargs;
        kwargs["data"] = form;
        kwargs["headers"] = headers("application/x-www-form-urlencoded");
        nb::object reply = within_timeout(self, call, "post", nb::make_tuple(url), kwargs);
        bool ok;
        nb::object status = status_is_200(reply, ok);
        if (!ok) return response(false, status, reply.attr("text"), nb::none());

        nb::object answer = item(module_name("json").attr("loads")(reply.attr("text")), "ROOT");
        nb::object code = item(item(answer, "HEAD"), "RETURNCODE");
        if (code.equal(nb::str("0")))
            return response(true, status, nb::str(""), item(item(answer, "BODY"), "DATA"));
        int has_body = PySequence_Contains(answer.ptr(), nb::str("BODY").ptr());
        if (has_body < 0) throw nb::python_error();
        if (has_body) return response(false, status, item(answer, "BODY"), nb::none());
        return response(false, status, module_name("map_return_code_to_contents")(code), nb::none());
    });
}

nb::object webcaller_connect_test(nb::handle self) {
    return guarded([&](Call& call) {
        // scheme:, "", host[:port], path... -> scheme://host[:port]
        nb::object pieces = self.attr("url").attr("split")("/");
        nb::object target = pieces[0] + nb::str("//") + pieces[2];
        nb::object reply = within_timeout(self, call, "head", nb::make_tuple(target), nb::dict());
        bool ok;
        nb::object status = status_is_200(reply, ok);
        return response(ok, status, nb::str(""), nb::none());
    });
}

// ---------------------------------------------------------------------------
// Return codes

nb::object map_return_code_to_contents(nb::handle return_code) {
    nb::object table = module_name("SystemCodeMapping");
    for (nb::handle entry : table)
        if (item(entry, "SYSTEMCODE").equal(return_code)) return item(entry, "CONTENTS");
    return nb::str("錯誤代碼") + return_code;
}

nb::list system_code_mapping() {
    nb::list table;
    for (auto& [code, contents] : RETURN_CODES) {
        nb::dict entry;
        entry["SYSTEMCODE"] = code;
        entry["CONTENTS"] = contents;
        table.append(entry);
    }
    return table;
}

}  // namespace

NB_MODULE(webcaller, m) {
    kc::module_setup(m, "Web API client: JSON posts, the account request envelope, the connection test and the return-code table.");

    nb::setattr(m, "requests", nb::module_::import_("requests"));
    nb::setattr(m, "json", nb::module_::import_("json"));
    kc::import_name(m, "datetime", "datetime");
    kc::import_name(m, "dataclasses", "dataclass");

    kc::result_class(m, "HttpResponse", "Result of a web API call.",
                     {{"ok", "bool"}, {"statuscode", "int | str"}, {"errormessage", "str"}, {"data", "object"}});

    nb::setattr(m, "SystemCodeMapping", system_code_mapping());

    kc::boundary::on_exit(kc::boundary::WAKE, &cut_calls_at_exit);
    kc::boundary::at_fork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

    nb::module_ urllib3 = nb::module_::import_("urllib3");
    nb::setattr(m, "_DeadlineHTTPPool", deadline_pool(urllib3.attr("HTTPConnectionPool")));
    nb::setattr(m, "_DeadlineHTTPSPool", deadline_pool(urllib3.attr("HTTPSConnectionPool")));

    m.def("map_return_code_to_contents", &map_return_code_to_contents, "return_code"_a.none(),
          "The text of a web API return code, or \"錯誤代碼\" followed by the code.", kc::entry);

    nb::class_<WebCaller>(m, "WebCaller", nb::dynamic_attr(), "Client of the broker's web API, bound to a base URL and a path.")
        .def(
            "__init__",
            [](nb::pointer_and_handle<WebCaller> self, nb::handle url, nb::handle path,
               nb::handle systemcode, nb::handle timeout) {
                new (self.p) WebCaller();
                webcaller_init(self.h, url, path, systemcode, timeout);
            },
            "url"_a.none(), "path"_a.none(), "systemcode"_a.none() = "API", "timeout"_a.none() = 30, kc::entry)
        .def("post", &webcaller_post, "route"_a.none(), "data"_a.none(),
             "POST the JSON text of `data` to url + path + route; returns HttpResponse.", kc::entry)
        .def("query", &webcaller_query, "fucntion"_a.none(), "request"_a.none(),
             "POST the request envelope around `request` to url + path; returns HttpResponse.", kc::entry)
        .def("connect_test", &webcaller_connect_test,
             "HEAD request to the scheme, host and port of url; returns HttpResponse.", kc::entry)
        .def(
            "change_url", [](nb::handle self, nb::handle url) { nb::setattr(self, "url", url); }, "url"_a.none(),
            "Replace the base URL.", kc::entry);
}
