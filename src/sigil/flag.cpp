// Constants of the signing layer.
#include "common/py.hpp"
#include "common/records.hpp"
#include "common/sigil.hpp"

NB_MODULE(flag, m) {
    kc::module_setup(m, "簽章參數");

    // Flag gets its only attribute from this dict, with the value taken from the signing layer's
    // constant.
    nb::dict ns;
    ns["SL_ALGOR_SHA256"] = nb::int_(kc::sigil::SL_ALGOR_SHA256);
    kc::plain_class(m, "Flag", "簽章參數", ns);
}
