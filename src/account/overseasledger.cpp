// OverseasLedger: margin, position and open-position queries of foreign
// accounts.
#include "common/ledger.hpp"

namespace {

struct OverseasLedger {};

}  // namespace

NB_MODULE(overseasledger, m) {
    kc::module_setup(m, "外期帳務");
    kc::ledger::imports(m);
    kc::ledger::bind<OverseasLedger>(m, "OverseasLedger", "kestrel.account.overseasledger", "overseasledger", true);
}
