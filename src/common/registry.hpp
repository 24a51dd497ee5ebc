// The session's registry of its seven service clients.
//
// One row per client names everything the session does with it: the
// attribute that holds it, its class and module, its settings prefix, the
// login reply's key of its server list, whether its permission admits a
// login, and its place in each order the session walks the clients in.
// Login (creation, wiring, start), logout (close), the error relays and
// UserSettings all read this table; the test kit reads it too, through
// `kestrel.kestrel._CLIENTS`.
#pragma once

#include "common/names.hpp"
#include "common/py.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace kc::registry {

struct ClientRow {
    const char* attr;         // session attribute; its relay is "<attr>_on_error"
    const char* cls;          // class, looked up in the session module's namespace
    const char* module;       // dotted name of the client's module
    const char* prefix;       // settings prefix: "auth_<prefix>", "<prefix>_default_serverip", ...
    const char* server_list;  // login reply key of its server list; null: none (the map stays empty)
    bool web;                 // an account client (HTTP); else a quote or trading client (TCP link)
    bool admits_login;        // its permission alone lets a user log in
    bool limited;             // its settings carry "<prefix>_limit_counts"
    int start;                // rank in creation, wiring and start order
    int close;                // rank in logout's close order
    int listed;               // rank of its server list among the settings' lists
    int limit;                // rank of its limit among the settings' limits
};

// Rows in the settings' order: permissions and default servers.
inline const ClientRow CLIENTS[] = {
    {"homeledger", "HomeLedger", "kestrel.account.homeledger", "homeledger", "homeledger_server_list", true, false,
     true, 5, 2, 0, 2},
    {"overseasledger", "OverseasLedger", "kestrel.account.overseasledger", "overseasledger",
     "overseasledger_server_list", true, false, true, 6, 3, 1, 3},
    {"homefeed", "HomeFeed", "kestrel.quote.homefeed", "homefeed", names::DQOUTE_SERVER_LIST, false, true, false, 2,
     4, 4, 0},
    {"overseasfeed", "OverseasFeed", "kestrel.quote.overseasfeed", "overseasfeed", names::FQOUTE_SERVER_LIST, false,
     true, false, 3, 5, 5, 0},
    {"equityfeed", "EquityFeed", "kestrel.quote.equityfeed", "equityfeed", nullptr, false, false, false, 4, 6, 6, 0},
    {"homedesk", "HomeDesk", "kestrel.trade.homedesk", "homedesk", "homedesk_server_list", false, true, true, 0, 0,
     2, 0},
    {"overseasdesk", "OverseasDesk", "kestrel.trade.overseasdesk", "overseasdesk", "overseasdesk_server_list",
     false, true, true, 1, 1, 3, 1},
};

// The rows sorted by one of the rank fields, for example `&ClientRow::close`.
inline std::vector<const ClientRow*> by(int ClientRow::*rank) {
    std::vector<const ClientRow*> rows;
    for (const ClientRow& r : CLIENTS) rows.push_back(&r);
    std::stable_sort(rows.begin(), rows.end(), [rank](auto a, auto b) { return a->*rank < b->*rank; });
    return rows;
}

// The settings key "<prefix><key>" of a client, e.g. ("homefeed",
// "_default_serverip"); `auth` gives "auth_<prefix>".
inline std::string key(const ClientRow& r, const char* suffix) { return std::string(r.prefix) + suffix; }
inline std::string auth(const ClientRow& r) { return std::string("auth_") + r.prefix; }

// The table as Python sees it: a tuple of dicts, one per row, in the
// settings' order.
inline nb::object to_python() {
    nb::list rows;
    for (const ClientRow& r : CLIENTS) {
        nb::dict d;
        d["attr"] = r.attr;
        d["cls"] = r.cls;
        d["module"] = r.module;
        d["prefix"] = r.prefix;
        d["server_list"] = r.server_list ? nb::object(nb::str(r.server_list)) : nb::none();
        d["web"] = r.web;
        d["admits_login"] = r.admits_login;
        d["start"] = r.start;
        d["close"] = r.close;
        rows.append(d);
    }
    return nb::tuple(rows);
}

}  // namespace kc::registry
