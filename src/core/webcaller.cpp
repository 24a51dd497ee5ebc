// The web API client: JSON posts, the account server's request envelope,
// the connection test, and the table of the web API's return codes.
//
// Every request goes through `requests`, looked up by name in this module at
// each call.  The GIL is held throughout; `requests` releases it itself while
// it waits on the network, so other Python threads run during a request.
#include "common/records.hpp"

#include <cstdio>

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
        nb::object reply = module_name("requests").attr("post")(
            url, "data"_a = body, "headers"_a = headers("application/json"),
            "timeout"_a = self.attr("timeout"));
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
        nb::object reply = module_name("requests").attr("post")(
            url, "data"_a = form, "headers"_a = headers("application/x-www-form-urlencoded"),
            "timeout"_a = self.attr("timeout"));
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
        nb::object reply =
            module_name("requests").attr("head")(target, "timeout"_a = self.attr("timeout"));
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
