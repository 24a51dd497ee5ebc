// The session: login and logout over the broker's web API, the user's
// settings and accounts, the product catalogs and contract queries, and the
// seven service clients with the relays of their error reports.
#include "common/client.hpp"
#include "common/records.hpp"
#include "common/registry.hpp"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace {

const char* const MODULE = "kestrel.kestrel";

// The fixed text that follows the user's sign id in the login check.
const char* const LOGIN_CHECK = "QMFXLOGINVERIFY";

const char* const BAD_URL = "無效的URL，必須以http://或https://開頭";
const char* const CERT_REFUSED = "登入簽驗檢查:憑證有誤!請檢查憑證! ";
const char* const UPDATE_VERSION = "請更新使用目前版本";

// The clients in creation, wiring and start order, and in close order
// (common/registry.hpp).
using kc::registry::ClientRow;
const std::vector<const ClientRow*> STARTED = kc::registry::by(&ClientRow::start);
const std::vector<const ClientRow*> CLOSED = kc::registry::by(&ClientRow::close);

struct Kestrel {};

// The user's settings.  The certificate password lives in the C++ part, out
// of the instance dict, so that neither vars() nor a dump of the object
// shows it; only the signing code reads it, through its attribute.
struct UserSettings {
    nb::object ca_password;
};

// A name of this module's namespace, looked up at use.
nb::object ns(const char* name) { return kc::module_attr(MODULE, name); }

using kc::client::truthy;

// The text form of a value: a text itself, anything else format(v, "").
std::string text_of(nb::handle v) {
    if (PyUnicode_Check(v.ptr())) return kc::utf8(v);
    nb::object formatted = nb::steal(PyObject_Format(v.ptr(), nb::str("").ptr()));
    if (!formatted.is_valid()) throw nb::python_error();
    return kc::utf8(formatted);
}

nb::object str_of(nb::handle v) { return kc::text(text_of(v)); }

// Writes `line` to the session log when there is one.
void log(nb::handle self, const std::string& line) {
    nb::object logger = nb::getattr(self, "logger", nb::none());
    if (truthy(logger)) logger.attr("log")(kc::text(line));
}

// The session log and the session's on_error receive the same line.
void report(nb::handle self, const std::string& line) {
    log(self, line);
    kc::call_if_set(self, "on_error", kc::text(line));
}

// Texts that must never reach the log or on_error: the password (clear and
// Base64), the certificate password, the signature and the user info of the
// URL.  Every line a login writes passes through mask().
//
// A refusing server may quote our request back, so each secret is masked in
// every spelling that a request of ours or the server's echo of it gives:
// as it is, percent-encoded (form and URL rules), and JSON-escaped ("\/"
// for "/", "\uXXXX" in either case for what is not ASCII), once or twice.
// mask() finds every spelling in one pass over the text per spelling and
// replaces each stretch that secrets cover with one "***".
struct Secrets {
    struct Spelling {
        std::string text;
        std::vector<size_t> border;  // longest proper border of each prefix (Knuth-Morris-Pratt)
    };
    std::vector<Spelling> items;

    // A text without UTF-8 bytes cannot occur in a line, which is UTF-8:
    // there is nothing to mask for it.
    void add(nb::handle v) {
        if (!v.is_valid() || !PyUnicode_Check(v.ptr())) return;
        Py_ssize_t size = 0;
        const char* bytes = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
        if (!bytes) {
            PyErr_Clear();
            return;
        }
        add(std::string(bytes, size));
    }

    void add(const std::string& secret) {
        if (secret.empty()) return;
        std::vector<std::string> plain = {secret, percent(secret, false, false), percent(secret, true, false),
                                          percent(secret, false, true)};
        for (const std::string& p : plain) {
            add_spelling(p);
            for (int v = 0; v < 8; ++v) {
                std::string once = json_escaped(p, v & 1, v & 2, v & 4);
                add_spelling(once);
                add_spelling(json_escaped(once, true, false, false));
                add_spelling(json_escaped(once, true, true, false));
            }
        }
    }

    std::string mask(const std::string& s) const {
        if (items.empty() || s.empty()) return s;
        // edge[i]: spellings that start at i less those that end there.
        std::vector<int> edge(s.size() + 1, 0);
        bool any = false;
        for (const Spelling& p : items) {
            const std::string& t = p.text;
            if (t.size() > s.size()) continue;
            size_t k = 0;
            for (size_t i = 0; i < s.size(); ++i) {
                while (k > 0 && s[i] != t[k]) k = p.border[k - 1];
                if (s[i] == t[k]) ++k;
                if (k == t.size()) {
                    ++edge[i + 1 - k];
                    --edge[i + 1];
                    any = true;
                    k = p.border[k - 1];
                }
            }
        }
        if (!any) return s;
        std::string out;
        out.reserve(s.size());
        int covered = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            bool before = covered > 0;
            covered += edge[i];
            if (covered == 0) out += s[i];
            else if (!before) out += "***";
        }
        return out;
    }

private:
    void add_spelling(const std::string& t) {
        if (t.empty()) return;
        for (const Spelling& p : items)
            if (p.text == t) return;
        Spelling p{t, std::vector<size_t>(t.size(), 0)};
        for (size_t i = 1, k = 0; i < t.size(); ++i) {
            while (k > 0 && t[i] != t[k]) k = p.border[k - 1];
            if (t[i] == t[k]) ++k;
            p.border[i] = k;
        }
        items.push_back(std::move(p));
    }

    // Percent-encoding of UTF-8 bytes as urllib.parse.quote gives it:
    // letters, digits and "_.-~" stay, "/" too when `keep_slash`; with
    // `plus` a space is "+" (form encoding).
    static std::string percent(const std::string& s, bool keep_slash, bool plus) {
        static const char hex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || (keep_slash && c == '/')) {
                out += (char)c;
            } else if (plus && c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    }

    // The inside of a JSON string holding the UTF-8 text `s`: with `ascii`,
    // what is not ASCII as "\uXXXX" (surrogate pairs beyond U+FFFF), hex
    // digits in upper case with `upper`; "/" as "\/" with `slash`.
    static std::string json_escaped(const std::string& s, bool ascii, bool slash, bool upper) {
        const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        std::string out;
        auto u = [&](unsigned cp) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
        };
        for (size_t i = 0; i < s.size();) {
            unsigned char c = (unsigned char)s[i];
            size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (i + n > s.size()) n = 1;
            if (n == 1) {
                ++i;
                switch (c) {
                    case '"': out += "\\\""; break;
                    case '\\': out += "\\\\"; break;
                    case '/': out += slash ? "\\/" : "/"; break;
                    case '\b': out += "\\b"; break;
                    case '\f': out += "\\f"; break;
                    case '\n': out += "\\n"; break;
                    case '\r': out += "\\r"; break;
                    case '\t': out += "\\t"; break;
                    default:
                        if (c < 0x20 || (c >= 0x7F && ascii)) u(c);
                        else out += (char)c;
                }
                continue;
            }
            if (!ascii) {
                out.append(s, i, n);
                i += n;
                continue;
            }
            unsigned cp = c & (0xFF >> (n + 1));
            for (size_t k = 1; k < n; ++k) cp = (cp << 6) | ((unsigned char)s[i + k] & 0x3F);
            i += n;
            if (cp >= 0x10000) {
                cp -= 0x10000;
                u(0xD800 + (cp >> 10));
                u(0xDC00 + (cp & 0x3FF));
            } else {
                u(cp);
            }
        }
        return out;
    }
};

// Where the user info of a URL ("user:password" before "@") starts, and
// its length (0 when there is none).
std::pair<size_t, size_t> userinfo(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return {0, 0};
    size_t start = scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = authority.rfind('@');
    return {start, at == std::string::npos ? 0 : at};
}

// Percent-encoding of a text's UTF-8 bytes; letters, digits and "_.-~"
// stay, and so do the characters of `safe`.
nb::object quote(nb::handle value, const char* safe) {
    return nb::module_::import_("urllib.parse").attr("quote")(value, "safe"_a = safe);
}

// The first account of the settings, in reply order.  Without accounts
// this raises StopIteration, whose text is empty.
nb::object first_account(nb::handle self) {
    nb::object accounts = nb::getattr(self, "_usersettings").attr("accounts");
    nb::object it = nb::steal(PyObject_GetIter(accounts.attr("values")().ptr()));
    if (!it.is_valid()) throw nb::python_error();
    PyObject* first = PyIter_Next(it.ptr());
    if (!first) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        throw nb::python_error();
    }
    return nb::steal(first);
}

bool logged_in(nb::handle self) { return truthy(nb::getattr(self, "login_status_flag")); }

// Logged in, with the foreign trading or, tested second, the foreign quote
// permission.
bool foreign_allowed(nb::handle self) {
    if (!logged_in(self)) return false;
    nb::object settings = nb::getattr(self, "_usersettings");
    return truthy(settings.attr("auth_overseasdesk")) || truthy(settings.attr("auth_overseasfeed"));
}

nb::object post(nb::handle self, nb::handle route, nb::handle data) {
    return nb::getattr(self, "webcaller").attr("post")(route, data);
}

nb::object parse_body(nb::handle reply) { return ns("json").attr("loads")(reply.attr("data").attr("text")); }

// ---------------------------------------------------------------------------
// Construction

void init(nb::handle self) {
    kc::client::init_instance<Kestrel>(self);
    nb::setattr(self, "on_error", nb::none());
    nb::setattr(self, "login_status_flag", nb::bool_(false));
    nb::setattr(self, "test_mode", nb::bool_(false));
    kc::client::set_none(self, {"_usersettings", "logger", "webcaller"});
    for (const ClientRow* c : STARTED) nb::setattr(self, c->attr, ns(c->cls)());
    kc::call_waiting(nb::module_::import_("builtins").attr("print"),
                     nb::make_tuple(nb::str("The package version is ") + str_of(ns("__version__"))));
}

// ---------------------------------------------------------------------------
// Login

nb::object login_response(bool ok, nb::handle error) {
    return ns("LoginResponse")("ok"_a = nb::bool_(ok), "error"_a = error);
}

// Closes the clients whose start() was called, the failing one included,
// so a login that failed part-way leaves no link or log running.  Their
// own failures here give way to the one that ended the login.
void close_started(nb::handle self, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        kc::Caught c = kc::guard([&] { nb::getattr(self, STARTED[i]->attr).attr("close")(); });
        if (c) log(self, std::string("login -close ") + STARTED[i]->attr + " -Exception " + c.text);
    }
}

void start_clients(nb::handle self, nb::handle settings) {
    for (const ClientRow* c : STARTED)
        nb::setattr(nb::getattr(self, c->attr), "on_error",
                    nb::getattr(self, (std::string(c->attr) + "_on_error").c_str()));
    for (const ClientRow* c : STARTED) nb::setattr(nb::getattr(self, c->attr), "_usersettings", settings);
    size_t started = 0;
    try {
        for (const ClientRow* c : STARTED) {
            ++started;
            nb::getattr(self, c->attr).attr("start")();
        }
    } catch (...) {
        close_started(self, started);
        throw;
    }
}

nb::object login_steps(nb::handle self, nb::handle url, nb::handle userid, nb::handle password,
                       nb::handle ca_path, nb::handle ca_password, Secrets& secrets) {
    nb::object startswith = url.attr("startswith");
    if (!truthy(startswith("http://")) && !truthy(startswith("https://")))
        return login_response(false, nb::str(BAD_URL));
    std::string url_text = kc::utf8(url);
    auto [info_at, info_len] = userinfo(url_text);
    std::string info = url_text.substr(info_at, info_len);
    secrets.add(info);
    if (size_t colon = info.find(':'); colon != std::string::npos) secrets.add(info.substr(colon + 1));
    std::string shown_url = info_len ? url_text.substr(0, info_at) + "***" + url_text.substr(info_at + info_len) : url_text;

    // Refuses with the session's own text `own` followed by `outside`, a
    // text from outside (a reply's or the signing's message), which may
    // echo a secret and is masked.  The session's own texts hold none and
    // go out exactly as written.
    auto refuse = [&](const std::string& own, const std::string& outside = "") {
        std::string why = own + secrets.mask(outside);
        report(self, "login -" + why);
        return login_response(false, kc::text(why));
    };

    // A second login is refused before anything of the first is replaced.
    if (logged_in(self)) return refuse("已經登入");

    // A log left by an earlier failed attempt is closed, not abandoned.
    nb::object old_log = nb::getattr(self, "logger");
    if (!old_log.is_none()) old_log.attr("close")();
    nb::setattr(self, "logger", ns("BackgroundLogger")(kc::client::log_directory(), "log_file_name"_a = "kestrel.txt"));
    nb::object version = ns("__version__");
    log(self, "login -url " + shown_url + " userid " + text_of(userid) + " version " + text_of(version));

    nb::object base = url + nb::str("/QMFX_webapi");
    nb::setattr(self, "webcaller", ns("WebCaller")(base, ""));

    nb::object error = ns("Error");
    if (userid.equal(nb::str(""))) return refuse(text_of(error.attr("MSG001")));
    if (password.equal(nb::str(""))) return refuse(text_of(error.attr("MSG002")));

    nb::object encoded =
        ns("base64").attr("b64encode")(password.attr("encode")("utf-8")).attr("decode")("ascii");
    secrets.add(encoded);
    nb::dict request;
    request["LoginIP"] = url.attr("split")("//")[1];
    request["Userid"] = userid;
    request["Password"] = encoded;
    request["Version"] = version;
    request["Platform"] = "Python";
    nb::object reply = post(self, nb::str("/login"), request);
    if (!truthy(reply.attr("ok"))) return refuse("", text_of(reply.attr("errormessage")));

    nb::object settings = ns("UserSettings")(parse_body(reply));
    nb::setattr(self, "_usersettings", settings);
    nb::setattr(settings, "url", base);
    nb::setattr(settings, "ca_path", ca_path);
    nb::setattr(settings, "ca_password", ca_password);

    bool permitted = false;
    for (const ClientRow& c : kc::registry::CLIENTS)
        if (c.admits_login && (permitted = kc::client::granted(settings.attr(kc::registry::auth(c).c_str())))) break;
    if (!permitted) return refuse(text_of(error.attr("MSG008")));

    nb::object checkmode = settings.attr("checkmode");
    if (checkmode.equal(nb::str("1")) || checkmode.equal(nb::str("2"))) {
        nb::object signid = settings.attr("signid");
        nb::object signed_text = signid + nb::str(LOGIN_CHECK);
        nb::object signed_reply = ns("Sign")().attr("sign")(signid, signed_text, ca_path, ca_password);
        if (!signed_reply.attr("isok").equal(nb::bool_(true)))
            return refuse(CERT_REFUSED, text_of(signed_reply.attr("errormsg")));
        nb::object signature = signed_reply.attr("sign_data");
        nb::object quoted = quote(signature, "/");
        secrets.add(signature);
        secrets.add(quoted);
        nb::dict check;
        check["ori_data"] = quote(signed_text, "/");
        check["sign_data"] = quoted;
        nb::object va = post(self, nb::str("/VA"), check);
        if (va.attr("ok").equal(nb::bool_(false))) return refuse(CERT_REFUSED, text_of(va.attr("errormessage")));
    }

    nb::getattr(self, "_ini_products")();
    start_clients(self, settings);

    nb::setattr(self, "login_status_flag", nb::bool_(true));
    nb::setattr(self, "test_mode", settings.attr("test_mode"));
    log(self, "login -OK");

    // The session is logged in by now: a version that cannot be read is
    // logged, and does not turn the login into a failure.
    bool older = false;
    kc::Caught c = kc::guard([&] {
        nb::object parse = ns("parse_version");
        nb::object mine = parse(version), newest = parse(settings.attr("api_currenvesion"));
        older = mine < newest;
    });
    if (c) {
        log(self, "login -version -Exception " + secrets.mask(c.text));
    } else if (older) {
        log(self, std::string("login -") + UPDATE_VERSION);
        return login_response(true, nb::str(UPDATE_VERSION));
    }
    return login_response(true, nb::str(""));
}

nb::object login(nb::handle self, nb::handle url, nb::handle userid, nb::handle password, nb::handle ca_path,
                 nb::handle ca_password) {
    Secrets secrets;
    secrets.add(password);
    secrets.add(ca_password);
    nb::object result;
    kc::Caught c =
        kc::guard([&] { result = login_steps(self, url, userid, password, ca_path, ca_password, secrets); });
    if (!c) return result;
    std::string why = secrets.mask(c.text);
    report(self, "login -Exception " + why);
    return login_response(false, kc::text(why));
}

// ---------------------------------------------------------------------------
// Logout

// Closes every client, even after one close() failed, then the log; the
// first failure is raised once everything has been closed and reset.
void logout(nb::handle self) {
    if (logged_in(self)) log(self, "logout");
    std::optional<nb::python_error> first;
    auto attempt = [&](auto&& step) {
        try {
            step();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (!first) first.emplace(std::move(e));
        }
    };
    for (const ClientRow* c : CLOSED) attempt([&] { nb::getattr(self, c->attr).attr("close")(); });
    attempt([&] {
        nb::object logger = nb::getattr(self, "logger");
        if (truthy(logger)) logger.attr("close")();
    });
    nb::setattr(self, "login_status_flag", nb::bool_(false));
    kc::client::set_none(self, {"_usersettings", "logger"});
    if (first) {
        first->restore();
        throw nb::python_error();
    }
}

// ---------------------------------------------------------------------------
// Relays and callbacks

void relay(nb::handle self, const std::string& name, nb::handle error) {
    std::string line = name + " " + text_of(error);
    log(self, line);
    kc::call_if_set(self, "on_error", kc::text(line));
}

void callback(nb::handle self, nb::handle cb, nb::args args) {
    if (!truthy(cb)) return;
    kc::Caught c = kc::guard([&] { kc::call_application(cb, args); });
    if (c) log(self, "_callback " + c.text);
}

// ---------------------------------------------------------------------------
// Catalogs

// One step of the catalog load: post `route`, and when the reply parses,
// bind holder.holder to a new map filled with record(element) under
// key(record).  A failure ends only this step.
template <typename Route, typename Key>
void load_catalog(nb::handle self, const char* step, Route route, const char* holder, const char* record, Key key) {
    kc::Caught c = kc::guard([&] {
        nb::object reply = post(self, route(), nb::str(""));
        if (!truthy(reply.attr("ok"))) return;
        nb::object parsed = parse_body(reply);
        nb::dict map;
        nb::setattr(ns(holder), holder, map);
        nb::object make = ns(record);
        for (nb::handle element : parsed) {
            nb::object rec = make(element);
            map[key(rec)] = rec;
        }
    });
    if (c) report(self, std::string("_ini_products ") + step + " -Exception " + c.text);
}

void ini_products(nb::handle self) {
    load_catalog(
        self, "p09", [] { return nb::str("/P09"); }, "HomeInstruments", "HomeInstrument",
        [](nb::handle r) { return r.attr("kind_id"); });
    load_catalog(
        self, "symboldata",
        [&] {
            nb::object account = first_account(self);
            return nb::str("/symboldata?brokerid=") + quote(str_of(account.attr("company")), "") +
                   nb::str("&actno=") + quote(str_of(account.attr("actno")), "");
        },
        "OverseasInstruments", "OverseasInstrument",
        [](nb::handle r) { return kc::text(text_of(r.attr("exchange")) + "|" + text_of(r.attr("symbol"))); });
    load_catalog(
        self, "exchange", [] { return nb::str("/exchange"); }, "EXCHANGES", "EXCHANGE",
        [](nb::handle r) { return r.attr("exchange"); });
}

nb::object catalog_if(bool allowed, const char* holder) {
    return allowed ? nb::object(nb::getattr(ns(holder), holder)) : nb::none();
}

nb::object get_accounts(nb::handle self) {
    nb::object settings = nb::getattr(self, "_usersettings");
    if (!logged_in(self) || settings.is_none()) return nb::none();
    return nb::list(settings.attr("accounts").attr("keys")());
}

// ---------------------------------------------------------------------------
// Contract queries

nb::object series_response(const char* cls, bool ok, nb::handle error, nb::handle data) {
    return ns(cls)("ok"_a = nb::bool_(ok), "error"_a = error, "data"_a = data);
}

// Posts `route`, and turns the reply into a list of `record` objects.
// `name` prefixes the log lines, `done` is the success line's word.
nb::object fetch_series(nb::handle self, const std::string& name, const char* cls, nb::handle route,
                        const char* record, const char* done) {
    nb::object reply = post(self, route, nb::str(""));
    if (!truthy(reply.attr("ok"))) {
        nb::object why = reply.attr("errormessage");
        log(self, name + " -Exception " + text_of(why));
        return series_response(cls, false, why, nb::none());
    }
    nb::object parsed = parse_body(reply);
    nb::object make = ns(record);
    nb::list items;
    for (nb::handle element : parsed) items.append(make(element));
    log(self, name + " -" + done + " " + std::to_string(nb::len(items)));
    return series_response(cls, true, nb::str(""), items);
}

// Runs a contract query's body; an exception is logged, passed to
// on_error and returned as the failure text.
template <typename Body>
nb::object guarded_query(nb::handle self, const std::string& name, const char* cls, Body body) {
    nb::object result;
    kc::Caught c = kc::guard([&] { result = body(); });
    if (!c) return result;
    report(self, name + " -Exception " + c.text);
    return series_response(cls, false, kc::text(c.text), nb::none());
}

nb::object get_domestic_contracts(nb::handle self, nb::handle symbol, nb::handle type) {
    const char* cls = "HomeSeriesResponse";
    if (!logged_in(self)) return series_response(cls, false, nb::str("尚未登入"), nb::none());
    const std::string name = "get_domestic_contracts";
    return guarded_query(self, name, cls, [&]() -> nb::object {
        log(self, name + " -symbol " + text_of(symbol));
        if (nb::len(symbol) < 3) return series_response(cls, false, nb::str("請輸入正確商品代碼"), nb::none());
        const char* route;
        if (type.equal(nb::str("F")))
            route = "/P08MF?kind_id=";
        else if (type.equal(nb::str("O")))
            route = "/P08M?kind_id=";
        else
            return series_response(cls, false, nb::str("請輸入正確類別"), nb::none());
        if (!PyUnicode_Check(symbol.ptr()))
            kc::raise_type_error("can only concatenate str (not \"" + kc::tp_name_of(symbol) + "\") to str");
        return fetch_series(self, name, cls, nb::str(route) + quote(symbol, ""), "HomeSeries", "HomeSeriesResponse");
    });
}

nb::object get_foreign_contracts(nb::handle self, nb::handle exchange, nb::handle symbol, nb::handle type) {
    const char* cls = "OverseasSeriesResponse";
    if (!foreign_allowed(self)) return series_response(cls, false, nb::str("尚未登入或未有外期權限"), nb::none());
    const std::string name = "get_foreign_contracts";
    return guarded_query(self, name, cls, [&]() -> nb::object {
        log(self, name + " -exchange " + text_of(exchange) + " symbol " + text_of(symbol) + " type " + text_of(type));
        nb::object account = first_account(self);
        nb::object route = nb::str("/symbolcontract?brokerid=") + quote(str_of(account.attr("company")), "") +
                           nb::str("&actno=") + quote(str_of(account.attr("actno")), "") + nb::str("&exchange=") +
                           quote(str_of(exchange), "") + nb::str("&symbol=") + quote(str_of(symbol), "") +
                           nb::str("&type=") + quote(str_of(type), "");
        return fetch_series(self, name, cls, route, "OverseasSeries", "SymbolContractResponse");
    });
}

// ---------------------------------------------------------------------------
// Settings

// UserSettings(data): the attributes read from the login reply, in order;
// (attribute, reply key).
const std::pair<const char*, const char*> FLAT_HEAD[] = {
    {"userid", "userid"},
    {"checkmode", "checkmode"},
    {"signid", "signid"},
};
// Then each client's permission "auth_<prefix>" and limit
// "<prefix>_limit_counts" (common/registry.hpp), then these.
const char* const REG_COUNTS[] = {kc::names::DQOUTE_MAX_REG_COUNTS, kc::names::FQOUTE_MAX_REG_COUNTS};
// Then "accounts", each client's server map "<prefix>_server_list" (from
// its reply key, in the order of the registry's `listed` rank; empty for a
// client without one), its default server "<prefix>_default_serverip" and
// "<prefix>_default_serverport", then these.
const std::pair<const char*, const char*> FLAT_TAIL[] = {
    {"intervalSeconds", "api_intervalseconds"},
    {kc::names::API_CURRENVESION, "api_currenversion"},
    {"test_mode", "test_mode"},
};

nb::object item(nb::handle data, const char* key) {
    nb::object v = nb::steal(PyObject_GetItem(data.ptr(), nb::str(key).ptr()));
    if (!v.is_valid()) throw nb::python_error();
    return v;
}

// A map of make(element) keyed by the element's `key`, in list order.
nb::dict keyed(nb::handle elements, nb::handle make, const char* key) {
    nb::dict out;
    for (nb::handle element : elements) {
        nb::object rec = make(element);
        out[rec.attr(key)] = rec;
    }
    return out;
}

void settings_init(UserSettings* t, nb::handle data) {
    new (t) UserSettings();
    t->ca_password = nb::str("");
    nb::handle self = nb::find(t);
    kc::require_exact(data, &PyDict_Type, "data");
    nb::setattr(self, "url", nb::str(""));
    nb::setattr(self, "ca_path", nb::str(""));
    for (auto& [attr, key] : FLAT_HEAD) nb::setattr(self, attr, item(data, key));
    for (const ClientRow& c : kc::registry::CLIENTS) {
        std::string k = kc::registry::auth(c);
        nb::setattr(self, k.c_str(), item(data, k.c_str()));
    }
    for (const ClientRow* c : kc::registry::by(&ClientRow::limit)) {
        if (!c->limited) continue;
        std::string k = kc::registry::key(*c, "_limit_counts");
        nb::setattr(self, k.c_str(), item(data, k.c_str()));
    }
    for (const char* k : REG_COUNTS) nb::setattr(self, k, item(data, k));
    nb::setattr(self, "accounts", nb::dict());
    nb::setattr(self, "accounts", keyed(item(data, "accounts"), ns("account"), "actno"));
    for (const ClientRow* c : kc::registry::by(&ClientRow::listed)) {
        std::string attr = kc::registry::key(*c, "_server_list");
        nb::setattr(self, attr.c_str(), nb::dict());
        if (c->server_list) nb::setattr(self, attr.c_str(), keyed(item(data, c->server_list), ns("Server"), "name"));
    }
    for (const ClientRow& c : kc::registry::CLIENTS) {
        for (const char* part : {"_default_serverip", "_default_serverport"}) {
            std::string name = kc::registry::key(c, part);
            nb::setattr(self, name.c_str(), item(data, name.c_str()));
        }
    }
    for (auto& [attr, key] : FLAT_TAIL) nb::setattr(self, attr, item(data, key));
}

nb::object parse_version(nb::handle version_str) {
    nb::object digits = version_str.attr("replace")(".", "");
    nb::object n = nb::steal(PyNumber_Long(digits.ptr()));
    if (!n.is_valid()) throw nb::python_error();
    return n;
}

}  // namespace

NB_MODULE(kestrel, m) {
    kc::module_setup(m, "期貨商電子交易服務的登入工作階段");
    // The registry of the seven clients, for the test kit and tools.
    m.attr("_CLIENTS") = kc::registry::to_python();
    kc::star_import(m, "kestrel.core.tcpclient");
    kc::star_import(m, "kestrel.core.wireforms");
    kc::star_import(m, "kestrel.core.logger");
    kc::star_import(m, "kestrel.core.sign");
    kc::star_import(m, "kestrel.account.homeledger");
    kc::star_import(m, "kestrel.account.overseasledger");
    kc::import_name(m, "kestrel.quote.homefeed", "HomeFeed");
    kc::import_name(m, "kestrel.quote.overseasfeed", "OverseasFeed");
    kc::import_name(m, "kestrel.quote.equityfeed", "EquityFeed");
    kc::import_name(m, "kestrel.quote.overseasrecs", "FTickDataTrade");
    kc::import_name(m, "kestrel.quote.homerecs", "DTickDataTrade");
    kc::star_import(m, "kestrel.trade.homedesk");
    kc::star_import(m, "kestrel.trade.overseasdesk");
    kc::star_import(m, "kestrel.product.homeinstrument");
    kc::star_import(m, "kestrel.product.homeseries");
    kc::star_import(m, "kestrel.product.overseasinstrument");
    kc::star_import(m, "kestrel.product.exchange");
    kc::star_import(m, "kestrel.product.overseasseries");
    kc::import_name(m, "kestrel", "__version__");
    kc::import_name(m, "typing", "List");
    m.attr("base64") = nb::module_::import_("base64");
    nb::module_::import_("urllib.parse");
    m.attr("urllib") = nb::module_::import_("urllib");
    kc::import_name(m, "kestrel.core.webcaller", "WebCaller");
    kc::import_name(m, "kestrel.core.error", "Error");
    kc::import_name(m, "kestrel.core.wireforms", "Server");
    m.attr("json") = nb::module_::import_("json");
    m.attr("os") = nb::module_::import_("os");
    kc::import_name(m, "dataclasses", "dataclass");
    std::vector<const char*> outside;
    for (const ClientRow& c : kc::registry::CLIENTS) outside.push_back(c.cls);
    for (const char* name : {"BackgroundLogger", "WebCaller", "Sign", "Error", "Server", "json", "base64", "urllib",
                             "__version__", "HomeInstruments", "HomeInstrument", "OverseasInstruments",
                             "OverseasInstrument", "EXCHANGES", "EXCHANGE", "HomeSeries", "OverseasSeries"})
        outside.push_back(name);
    kc::require_names(m, outside);

    kc::result_class(m, "LoginResponse", "登入回覆物件", {{"ok", "bool"}, {"error", "str"}});
    kc::result_class(m, "HomeSeriesResponse", nullptr,
                     {{"ok", "bool"}, {"error", "str"}, {"data", "Optional[List[HomeSeries]]"}});
    kc::result_class(m, "OverseasSeriesResponse", nullptr,
                     {{"ok", "bool"}, {"error", "str"}, {"data", "Optional[List[OverseasSeries]]"}});

    auto cls = nb::class_<Kestrel>(m, "Kestrel", nb::dynamic_attr())
                   .def("__init__", &init, kc::entry)
                   .def("login", &login, "url"_a.none(), "userid"_a.none(), "password"_a.none(), "ca_path"_a.none(),
                        "ca_password"_a.none(),
                        nb::sig("def login(self, url, userid, password, ca_path, ca_password) -> LoginResponse"), kc::entry)
                   .def("logout", &logout, kc::entry)
                   .def("_ini_products", &ini_products, kc::entry)
                   .def("get_domestic_products",
                        [](nb::handle self) { return catalog_if(logged_in(self), "HomeInstruments"); }, kc::entry)
                   .def("get_foreign_products",
                        [](nb::handle self) { return catalog_if(foreign_allowed(self), "OverseasInstruments"); }, kc::entry)
                   .def("get_exchanges", [](nb::handle self) { return catalog_if(foreign_allowed(self), "EXCHANGES"); }, kc::entry)
                   .def("get_accounts", &get_accounts, kc::entry)
                   .def("get_domestic_contracts", &get_domestic_contracts, "symbol"_a.none(), "type"_a.none(), kc::entry)
                   .def("get_foreign_contracts", &get_foreign_contracts, "exchange"_a.none(), "symbol"_a.none(),
                        "type"_a.none(), kc::entry);
    for (const ClientRow* c : STARTED) {
        std::string name = std::string(c->attr) + "_on_error";
        cls.def(name.c_str(), [name](nb::handle self, nb::handle error) { relay(self, name, error); }, "error"_a.none(), kc::entry);
    }
    cls.def("_callback", &callback, "callback"_a.none(), "args"_a, kc::entry);
    kc::client::annotate(cls, {{"login_status_flag", "bool"},
                               {"test_mode", "bool"},
                               {"homedesk", "HomeDesk"},
                               {"on_error", "Optional[Callable[[str], None]]"}});

    m.def("parse_version", &parse_version, "version_str"_a.none(), kc::entry);

    nb::dict login_fields, login_data;
    login_fields["userid"] = "str";
    login_fields["password"] = "str";
    login_data["__annotations__"] = login_fields;
    kc::plain_class(m, "LoginData", nullptr, login_data);

    kc::dict_record_class(m, "account", nullptr,
                          {{"company", "str"}, {"actno", "str"}, {"signid", "str"}, {"alloworder", "bool"},
                           {"groupno", "str"}});

    nb::class_<UserSettings>(m, "UserSettings", nb::dynamic_attr())
        .def("__init__", &settings_init, "data"_a.none(), kc::entry)
        .def_prop_rw(
            "ca_password", [](UserSettings& s) { return s.ca_password; },
            [](UserSettings& s, nb::object v) { s.ca_password = std::move(v); },
            nb::for_setter(nb::arg("value").none()));
}
