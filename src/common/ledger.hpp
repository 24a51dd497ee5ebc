// What the two account clients share: their table entries, their server
// methods and the frame that every account query runs.
//
// An account client holds no link: it talks to its account server through
// its `WebCaller` (path "/WS_GetJson") and counts its queries with its
// `Limiter`, both made by start() (client.hpp, `Kind::Web`).  Everything
// runs on the caller's thread; the client starts no thread and takes no
// lock.  Where the two clients differ (texts, the keyword form of one
// report, bodies and records), each passes its own.
//
// A query never raises out of its method for what a peer or the caller's
// data can do: a refusal, a web failure, a reply that is not the expected
// JSON and a row of the wrong shape all end in the query's result with
// `ok` False and its text (on the exception path the exception itself);
// only an exception raised again while reporting one (by `on_error` or the
// log) reaches the caller.
#pragma once

#include "common/client.hpp"

#include <functional>
#include <string>

namespace kc::ledger {

// The names an account client module takes at load, in order; `records` is
// its account record module.
inline std::vector<client::Import> imports(const char* records) {
    return {{"kestrel.core.webcaller"}, {"kestrel.core.logger"}, {"kestrel.core.common"},
            {"kestrel.core.limiter"},   {"kestrel.core.error"},  {records},
            {"typing", "Any"},          {"typing", "Callable"},  {"typing", "Optional"}};
}

// The three connection callbacks; none has a class-level value.
inline std::vector<client::Callback> callbacks() {
    return {{"on_error", client::ANY_CALLBACK},
            {"on_connected", client::ANY_CALLBACK},
            {names::LEDGER_ON_DISCONNECTED, client::ANY_CALLBACK}};
}

// The methods of both account classes, in class order.
inline std::vector<const char*> methods() {
    return client::methods("__init__", "start", client::server_methods(), "get_margin", "get_position",
                           "get_unliquidation", "close");
}

// The constructor's attributes, in order.  close() keeps the settings.
inline std::vector<client::Attr> attrs() {
    return client::attrs(client::callback_attrs(callbacks()), client::none("_usersettings"), client::none("logger"),
                         client::flag("_enabled"));
}

// ---------------------------------------------------------------------------
// Server methods

// "<words><str(value)>...", joined by the interpreter, so that any text a
// caller passes (lone surrogates included) reaches the log as it is.
inline nb::object joined(std::initializer_list<std::pair<const char*, nb::handle>> parts, const char* end = "") {
    nb::object line = nb::str("");
    for (auto& [words, value] : parts) line = line + nb::str(words) + nb::str(value);
    return line + nb::str(end);
}

// `Error.<code>`, the message text, from the client's module namespace.
inline nb::object error_text(const client::Shape& s, const char* code) {
    return module_attr(s.module, "Error").attr(code);
}

// The getters' refusal: only when not permitted and on_error is set, which
// then gets MSG011; the answer is (False, MSG011).  Otherwise no answer.
inline nb::object getter_refusal(nb::handle self, const client::Shape& s) {
    if (client::enabled(self) || nb::getattr(self, "on_error", nb::none()).is_none()) return nb::object();
    nb::object msg = error_text(s, "MSG011");
    call_if_set(self, "on_error", msg);
    return nb::make_tuple(false, msg);
}

inline nb::object get_current_server(nb::handle self, const client::Shape& s) {
    nb::object refused = getter_refusal(self, s);
    if (refused.is_valid()) return refused;
    return nb::getattr(self, "webcaller").attr("url");
}

inline nb::object server_list(nb::handle self, const client::Shape& s) {
    return client::setting(nb::getattr(self, "_usersettings"), s.prefix, "_server_list");
}

inline nb::object get_server_list(nb::handle self, const client::Shape& s) {
    nb::object refused = getter_refusal(self, s);
    if (refused.is_valid()) return refused;
    return server_list(self, s);
}

// Moves the web caller to the named server's base URL (kept whatever the
// tests give), tests it with the callbacks start() uses, and answers a
// second test's HttpResponse.  Not permitted: None; a name not in the map:
// `unknown` to on_error and False, the URL unchanged.
inline nb::object set_sever_by_name(nb::handle self, const client::Shape& s, const char* unknown,
                                    nb::handle servername) {
    client::log(self, joined({{"set_severbyname ", servername}}, " begin"));
    if (!client::enabled(self)) {
        call_if_set(self, "on_error", nb::str(client::NOT_ALLOWED));
        return nb::none();
    }
    nb::object entry = server_list(self, s).attr("get")(servername);
    if (entry.is_none()) {
        call_if_set(self, "on_error", nb::str(unknown));
        return nb::bool_(false);
    }
    nb::object webcaller = nb::getattr(self, "webcaller");
    webcaller.attr("change_url")(entry.attr("ip"));
    client::report_connection_test(self, webcaller.attr("connect_test")());
    client::log(self, nb::str("set_severbyname OK"));
    return webcaller.attr("connect_test")();
}

// ---------------------------------------------------------------------------
// The query frame

// One query: its words in the log, its function code and its classes.
struct Query {
    const char* word;       // "margin": "<word> -send ", "<word> -response ", "<word> -Exception "
    const char* code;       // the account server's function code
    const char* record;     // the row record class, built from one row
    const char* result;     // the result class, built with ok, error, data
    bool first_row = false; // data is the record of the first row, not a list of all rows
    bool error_keyword = false;  // a web failure reaches on_error as the keyword `error`
};

// Runs one query of the client `self`.  `begin` gives the begin line,
// `body` the request body for the caller's account (`account`, the user's
// account record); both run inside the guard.
inline nb::object run_query(nb::handle self, const client::Shape& s, const Query& q, nb::handle actno,
                            const std::function<nb::object()>& begin,
                            const std::function<nb::dict(nb::handle account)>& body) {
    auto result = [&](bool ok, nb::handle error, nb::handle data) {
        return module_attr(s.module, q.result)("ok"_a = nb::bool_(ok), "error"_a = error, "data"_a = data);
    };
    const std::string word = q.word;
    nb::object out;
    Caught c = guard([&] {
        auto refuse = [&](const char* code) {
            nb::object msg = error_text(s, code);
            call_if_set(self, "on_error", msg);
            out = result(false, msg, nb::none());
        };
        if (!client::enabled(self)) return refuse("MSG011");
        client::log(self, begin());
        nb::object admitted = nb::getattr(self, names::LIMMITER).attr("check_count_by_minute")();
        if (admitted.equal(nb::bool_(false))) return refuse("MSG012");
        nb::object account = nb::getattr(self, "_usersettings").attr("accounts").attr("get")(actno);
        if (account.is_none()) return refuse("MSG005");
        nb::dict request = body(account);
        client::log(self, joined({{(word + " -send ").c_str(), request}}));
        nb::object response = nb::getattr(self, "webcaller").attr("query")(nb::str(q.code), request);
        client::log(self, joined({{(word + " -response ").c_str(), response}}));
        if (client::truthy(response.attr("ok"))) {
            nb::object rows = response.attr("data");
            nb::object record = module_attr(s.module, q.record);
            if (q.first_row) {
                nb::object first = nb::steal(PyObject_GetItem(rows.ptr(), nb::int_(0).ptr()));
                if (!first.is_valid()) throw nb::python_error();
                out = result(true, nb::str(""), record(first));
                return;
            }
            nb::list records;
            for (nb::handle row : rows) records.append(record(row));
            out = result(true, nb::str(""), records);
            return;
        }
        nb::object message = response.attr("errormessage");
        nb::object on_error = nb::getattr(self, "on_error", nb::none());
        if (!on_error.is_none() && q.error_keyword) {
            nb::dict keywords;
            keywords["error"] = message;
            call_application(on_error, nb::make_tuple(), keywords);
        } else if (!on_error.is_none()) {
            call_application(on_error, nb::make_tuple(message));
        }
        out = result(false, message, nb::none());
    });
    if (!c) return out;
    nb::str line = text(word + " -Exception " + c.text);
    call_if_set(self, "on_error", line);
    client::log(self, line);
    // A C++ failure has no exception object: its text stands in.
    bool has_object = c.error.is_valid() && !c.error.is_none();
    return result(false, has_object ? nb::handle(c.error) : nb::handle(line), nb::none());
}

// ---------------------------------------------------------------------------
// Help texts both clients share

inline const char* const CURRENT_SERVER_DOC = R"(目前連結主機IP 和 PORT

##### Returns

| Type | Description |
| --- | --- |
| str | 主機位址 |
)";

inline const char* const SERVER_LIST_DOC = R"(透過可連結主機

##### Returns

| Type | Description |
| --- | --- |
| Dict[str, Server] | 主機名稱與主機 |
)";

inline const char* const SET_SERVER_DOC = R"(透過主機名稱連結主機

##### Parameters

| Name | Type | Description |
| --- | --- | --- |
| servername | str | 主機名稱 |

##### Returns

| Type | Description |
| --- | --- |
| HttpResponse | 連線測試結果 |
)";

// The help text of an account query: `title`, the account number and the
// further text parameters `params` (name, meaning), the response class
// `result` and what its list holds (`item` records, `item_text`).
inline std::string query_doc(const char* title, std::initializer_list<std::pair<const char*, const char*>> params,
                             const char* result, const char* item, const char* item_text) {
    std::string out = std::string(title) +
                      "\n\n##### Parameters\n\n| Name | Type | Description |\n| --- | --- | --- |\n"
                      "| actno | str | 帳號 |\n";
    for (const auto& p : params) out += std::string("| ") + p.first + " | str | " + p.second + " |\n";
    return out + "\n##### Returns " + result +
           "\n\n| Type | Description |\n| --- | --- |\n| bool | True 成功 /False 失敗 |\n| str | 錯誤訊息 |\n"
           "| List[" + item + "] | " + item_text + " |\n";
}

inline const std::string POSITION_DOC = query_doc("查詢即時部位", {}, "PositionResponse", "Position", "即時部位集合物件");

// get_current_server, get_server_list and set_sever_by_name on `cls`;
// `unknown` is the client's report of a name not in its server map.
template <typename T>
void bind_servers(nb::class_<T>& cls, const client::Shape& s, const char* unknown) {
    const client::Shape* sp = &s;
    cls.def("get_current_server", [sp](nb::handle self) { return get_current_server(self, *sp); },
            CURRENT_SERVER_DOC, kc::entry)
        .def("get_server_list", [sp](nb::handle self) { return get_server_list(self, *sp); }, SERVER_LIST_DOC, kc::entry)
        .def(
            names::SET_SEVER_BY_NAME,
            [sp, unknown](nb::handle self, nb::handle name) { return set_sever_by_name(self, *sp, unknown, name); },
            "servername"_a.none(), SET_SERVER_DOC, kc::entry);
}

}  // namespace kc::ledger
