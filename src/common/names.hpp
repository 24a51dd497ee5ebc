// The public spellings that applications and the broker's login reply fix.
//
// Several public names are misspelt, and applications already use them as
// they are: they stay exactly so.  Code writes them through these constants,
// never as loose literals, so that a "correction" in one place cannot split
// one name in two.
#pragma once

namespace kc::names {

// The disconnect callback of the quote and trading clients, and the TCP
// link's keyword for it.  The account clients spell theirs correctly.
inline constexpr const char* ON_DISONNECTED = "on_disonnected";
inline constexpr const char* LEDGER_ON_DISCONNECTED = "on_disconnected";

// The request limiter of the trading and account clients.
inline constexpr const char* LIMMITER = "_limmiter";

// The domestic and foreign quote servers' keys of the login reply.
inline constexpr const char* DQOUTE_SERVER_LIST = "dqoute_server_list";
inline constexpr const char* FQOUTE_SERVER_LIST = "fqoute_server_list";
inline constexpr const char* DQOUTE_MAX_REG_COUNTS = "dqoute_max_reg_counts";
inline constexpr const char* FQOUTE_MAX_REG_COUNTS = "fqoute_max_reg_counts";

// The settings' newest library version.
inline constexpr const char* API_CURRENVESION = "api_currenvesion";

// The quote and trading clients' server switch.
inline constexpr const char* SET_SEVER_BY_NAME = "set_sever_by_name";

// The settings' report interval of the disconnect throttle, in seconds.
inline constexpr const char* INTERVAL_SECONDS = "intervalSeconds";

}  // namespace kc::names
