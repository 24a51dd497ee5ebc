// FLogic: the foreign order codec of the trading client.
#include "common/py.hpp"

namespace {

struct FLogic {};

}  // namespace

NB_MODULE(flogic, m) {
    kc::module_setup(m, "外期委託編解碼");
    nb::class_<FLogic>(m, "FLogic", nb::dynamic_attr()).def(nb::init<>());
}
