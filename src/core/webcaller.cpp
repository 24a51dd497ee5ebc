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
// time-out.  The watchdog is joined before the call returns: no thread of a
// call outlives it, so a script may exit right after its last call.
#include "common/records.hpp"

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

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

// Runs `body`, which returns the HttpResponse of a request that got through,
// and turns every ordinary failure into the failure response: the library's
// time-out into "Timeout", anything else into the text of the error.
template <typename F>
nb::object guarded(F&& body) {
    nb::object result;
    kc::Caught c = kc::guard([&] { result = body(); });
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
// The whole call within its time-out

// The sockets that the call running on this thread has dialled so far (a
// list), or null outside a call.
thread_local PyObject* call_sockets = nullptr;

// `sock` of the connection classes below: every socket that urllib3 or
// http.client gives the connection is listed in call_sockets as it is set.
// The connection may drop the attribute later (http.client does so once the
// headers of a reply on a closing connection are in, while the body is still
// read from the socket), so the watchdog shuts what was dialled, not what
// the connection holds at the deadline.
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
            if (call_sockets && !sock.is_none() && PyList_Append(call_sockets, sock.ptr()) != 0)
                throw nb::python_error();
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

// Shuts down every listed socket that is still open, so that a read or a
// send blocked on it returns at once.  Runs with the GIL, which a socket's
// close() needs to retire its descriptor: a descriptor read here cannot be
// closed and reused before shutdown() is done, and a socket closed before
// gives -1.
void shut_sockets(PyObject* sockets) {
    for (nb::handle sock : nb::handle(sockets)) {
        PyObject* fd = PyObject_CallMethod(sock.ptr(), "fileno", nullptr);
        if (!fd) {
            PyErr_Clear();
            continue;
        }
        long n = PyLong_AsLong(fd);
        Py_DECREF(fd);
        if (n == -1 && PyErr_Occurred()) PyErr_Clear();
        if (n >= 0) ::shutdown((int)n, SHUT_RDWR);
    }
}

// The watchdog of one call: a thread of its own, joined before the call
// returns, so that no thread of the call is left running native code when
// the interpreter exits right after it.  It waits without the GIL and
// takes it only to shut the call's sockets.
class Watchdog {
public:
    // `sockets` is the call's list; the caller keeps it alive until join().
    Watchdog(double seconds, PyObject* sockets) : sockets_(sockets) {
        thread_ = std::thread([this, seconds] { watch(seconds); });
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() { join(); }

    // Ends the watch and waits for the thread, with the GIL released; says
    // whether the time ran out before.  Safe to call more than once.
    bool join() {
        {
            std::lock_guard<std::mutex> g(mu_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) {
            nb::gil_scoped_release unlocked;
            thread_.join();
        }
        return fired_;
    }

private:
    void watch(double seconds) {
        std::unique_lock<std::mutex> lock(mu_);
        auto done = [this] { return done_; };
        if (cv_.wait_for(lock, std::chrono::duration<double>(seconds), done)) return;
        fired_ = true;
        // Until the call returns: a connection still being dialled when
        // the time ran out is shut once it stands.
        while (!done_) {
            lock.unlock();  // never wait for the GIL holding a lock the caller wants
            {
                nb::gil_scoped_acquire gil;
                shut_sockets(sockets_);
            }
            lock.lock();
            cv_.wait_for(lock, std::chrono::milliseconds(50), done);
        }
    }

    PyObject* sockets_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;   // the call has returned (under mu_)
    bool fired_ = false;  // the time ran out first (set under mu_, read after the join)
    std::thread thread_;
};

// Longest bound that the watchdog waits for; beyond it a call is unbounded
// as a whole (and std::chrono's arithmetic stays in range).
const double LONGEST_BOUND = 365.0 * 24 * 3600;

// Runs send(session) in a session of its own, bounded by the caller's
// time-out as a whole; past it, the call raises requests' Timeout, even when
// the library returned a reply: a reply cut short by the shutdown may look
// whole (a body read up to the close of the connection).
template <typename F>
nb::object within_timeout(nb::handle self, F&& send) {
    double total = total_seconds(self.attr("timeout"));
    nb::object requests = module_name("requests");
    nb::object session = requests.attr("Session")();
    nb::dict pools;
    pools["http"] = module_name("_DeadlineHTTPPool");
    pools["https"] = module_name("_DeadlineHTTPSPool");
    for (nb::handle adapter : session.attr("adapters").attr("values")())
        if (nb::hasattr(adapter, "poolmanager")) adapter.attr("poolmanager").attr("pool_classes_by_scheme") = pools;

    nb::list sockets;
    std::optional<Watchdog> watchdog;
    if (total >= 0 && total <= LONGEST_BOUND) watchdog.emplace(total, sockets.ptr());

    PyObject* outer = call_sockets;
    call_sockets = sockets.ptr();
    // Whether the time ran out; the watchdog is gone once this returns.
    auto finish = [&] {
        call_sockets = outer;
        bool fired = watchdog && watchdog->join();
        kc::guard([&] { session.attr("close")(); });
        return fired;
    };
    auto timed_out = [&] {
        nb::object timeout = requests.attr("exceptions").attr("Timeout");
        char text[96];
        std::snprintf(text, sizeof text, "no whole reply within the time-out of %g seconds", total);
        PyErr_SetString(timeout.ptr(), text);
        throw nb::python_error();
    };
    nb::object reply;
    try {
        reply = send(session);
    } catch (...) {
        if (!finish()) throw;
        timed_out();
    }
    if (finish()) timed_out();
    return reply;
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
    return guarded([&] {
        nb::object url = self.attr("url") + self.attr("path") + route;
        nb::object body = json_text(data);
        nb::object reply = within_timeout(self, [&](nb::handle session) {
            return session.attr("post")(url, "data"_a = body, "headers"_a = headers("application/json"),
                                        "timeout"_a = self.attr("timeout"));
        });
        bool ok;
        nb::object status = status_is_200(reply, ok);
        if (ok) return response(true, status, nb::str(""), reply);
        return response(false, status, reply.attr("text"), nb::none());
    });
}

nb::object webcaller_query(nb::handle self, nb::handle fucntion, nb::handle request) {
    return guarded([&] {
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
        nb::object reply = within_timeout(self, [&](nb::handle session) {
            return session.attr("post")(url, "data"_a = form,
                                        "headers"_a = headers("application/x-www-form-urlencoded"),
                                        "timeout"_a = self.attr("timeout"));
        });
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
    return guarded([&] {
        // scheme:, "", host[:port], path... -> scheme://host[:port]
        nb::object pieces = self.attr("url").attr("split")("/");
        nb::object target = pieces[0] + nb::str("//") + pieces[2];
        nb::object reply = within_timeout(
            self, [&](nb::handle session) { return session.attr("head")(target, "timeout"_a = self.attr("timeout")); });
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

    nb::module_ urllib3 = nb::module_::import_("urllib3");
    nb::setattr(m, "_DeadlineHTTPPool", deadline_pool(urllib3.attr("HTTPConnectionPool")));
    nb::setattr(m, "_DeadlineHTTPSPool", deadline_pool(urllib3.attr("HTTPSConnectionPool")));

    m.def("map_return_code_to_contents", &map_return_code_to_contents, "return_code"_a.none(),
          "The text of a web API return code, or \"錯誤代碼\" followed by the code.");

    nb::class_<WebCaller>(m, "WebCaller", nb::dynamic_attr(), "Client of the broker's web API, bound to a base URL and a path.")
        .def(
            "__init__",
            [](nb::pointer_and_handle<WebCaller> self, nb::handle url, nb::handle path,
               nb::handle systemcode, nb::handle timeout) {
                new (self.p) WebCaller();
                webcaller_init(self.h, url, path, systemcode, timeout);
            },
            "url"_a.none(), "path"_a.none(), "systemcode"_a.none() = "API", "timeout"_a.none() = 30)
        .def("post", &webcaller_post, "route"_a.none(), "data"_a.none(),
             "POST the JSON text of `data` to url + path + route; returns HttpResponse.")
        .def("query", &webcaller_query, "fucntion"_a.none(), "request"_a.none(),
             "POST the request envelope around `request` to url + path; returns HttpResponse.")
        .def("connect_test", &webcaller_connect_test,
             "HEAD request to the scheme, host and port of url; returns HttpResponse.")
        .def(
            "change_url", [](nb::handle self, nb::handle url) { nb::setattr(self, "url", url); }, "url"_a.none(),
            "Replace the base URL.");
}
