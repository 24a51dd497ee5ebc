// OverseasLedger: margin, position and open-position queries of foreign
// accounts.
#include "common/ledger.hpp"

namespace {

struct OverseasLedger {};

const kc::client::Shape SHAPE{
    .module = "kestrel.account.overseasledger",
    .cls = "OverseasLedger",
    .doc = "外期帳務",
    .prefix = "overseasledger",
    .kind = kc::client::Kind::Web,
    .imports = kc::ledger::imports(),
    .limiter = true,
    .log_first = true,
    .callbacks = kc::ledger::callbacks(),
    .attrs = kc::ledger::attrs(),
};

}  // namespace

NB_MODULE(overseasledger, m) { kc::client::bind<OverseasLedger>(m, SHAPE); }
