// The table entries that the two account clients share.
#pragma once

#include "common/client.hpp"

namespace kc::ledger {

// The names an account client module takes at load, in order.
inline std::vector<client::Import> imports() {
    return {{"kestrel.core.webcaller"}, {"kestrel.core.logger"},   {"kestrel.core.common"},
            {"kestrel.core.limiter"},   {"kestrel.core.error"},    {"typing", "Any"},
            {"typing", "Callable"},     {"typing", "Optional"}};
}

// The three connection callbacks; none has a class-level value.
inline std::vector<client::Callback> callbacks() {
    return {{"on_error", client::ANY_CALLBACK},
            {"on_connected", client::ANY_CALLBACK},
            {names::LEDGER_ON_DISCONNECTED, client::ANY_CALLBACK}};
}

// The constructor's attributes, in order.  close() keeps the settings.
inline std::vector<client::Attr> attrs() {
    return client::attrs(client::callback_attrs(callbacks()), client::none("_usersettings"), client::none("logger"),
                         client::flag("_enabled"));
}

}  // namespace kc::ledger
