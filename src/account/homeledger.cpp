// HomeLedger: margin, position and open-position queries of domestic
// accounts.
#include "common/ledger.hpp"

namespace {

struct HomeLedger {};

const kc::client::Shape SHAPE{
    .module = "kestrel.account.homeledger",
    .cls = "HomeLedger",
    .doc = "內期帳務",
    .prefix = "homeledger",
    .kind = kc::client::Kind::Web,
    .imports = kc::ledger::imports(),
    .limiter = true,
    .log_first = false,
    .callbacks = kc::ledger::callbacks(),
    .attrs = kc::ledger::attrs(),
};

}  // namespace

NB_MODULE(homeledger, m) { kc::client::bind<HomeLedger>(m, SHAPE); }
