// HomeLedger: margin, position and open-position queries of domestic
// accounts.
#include "common/ledger.hpp"

namespace {

struct HomeLedger {};

}  // namespace

NB_MODULE(homeledger, m) {
    kc::module_setup(m, "內期帳務");
    kc::ledger::imports(m);
    kc::ledger::bind<HomeLedger>(m, "HomeLedger", "kestrel.account.homeledger", "homeledger", false);
}
