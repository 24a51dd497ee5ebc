// HomeCodec: the domestic order codec of the trading client.
#include "common/py.hpp"

namespace {

struct HomeCodec {};

}  // namespace

NB_MODULE(homecodec, m) {
    kc::module_setup(m, "內期委託編解碼");
    nb::class_<HomeCodec>(m, "HomeCodec", nb::dynamic_attr()).def(nb::init<>());
}
