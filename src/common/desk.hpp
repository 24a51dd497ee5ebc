// The table entries that the two trading clients share.
//
// Both desks speak the trading channel and hold the same state; each keeps
// its own module, texts, codec and record names.
#pragma once

#include "common/client.hpp"

namespace kc::desk {

// Keep-alive frame `ServiceSpec.alive()`; heads connected and VIP message.
inline const client::Channel CHANNEL{"ServiceSpec", nullptr, "Raw", "HEAD_CONNECTED", "HEAD_VIPMSG"};

// The five callbacks; `reply` and `match` are the annotations of the
// order-reply and fill callbacks.
inline std::vector<client::Callback> callbacks(const char* reply, const char* match) {
    return {{"on_error", client::ANY_CALLBACK},
            {"on_connected", client::ANY_CALLBACK},
            {names::ON_DISONNECTED, client::ANY_CALLBACK},
            {"on_reply", reply},
            {"on_match", match}};
}

// The constructor's attributes, in order; `_replylogic` is a new `codec`,
// the class taken from the client's module namespace.
inline std::vector<client::Attr> attrs(const std::vector<client::Callback>& cbs, const char* codec) {
    return client::attrs(client::link_head(), client::callback_attrs(cbs), client::make("_replylogic", codec),
                         client::throttle());
}

}  // namespace kc::desk
