// Values shared by the signing layer's modules (kestrel.sigil.*).
#pragma once

namespace kc::sigil {

// Digest selector of Flag.SL_ALGOR_SHA256, as sign_pkcs7 expects it.
inline constexpr long SL_ALGOR_SHA256 = 4;

}  // namespace kc::sigil
