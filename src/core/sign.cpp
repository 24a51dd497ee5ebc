// Signing a text with the user's certificate, and checking that the
// certificate was issued to this user under the broker's unit.
//
// The signing layer (`Sigil`, `Flag`) is looked up in this module's
// namespace at every use, so an application or a test can replace it.
#include "common/py.hpp"
#include "common/records.hpp"

namespace {

// The module object, kept for the process.
nb::handle g_module;
// re.compile of the subject pattern, made at load.
nb::handle g_subject;

struct ErrorText {
    long code;
    const char* text;
};
const ErrorText ERROR_TEXTS[] = {
    {5070, "使用者按下 取消 按鈕!"},
    {5011, "憑證已過期!"},
    {5010, "無法在MS CryptoAPI Database 中找到 指定憑證!"},
    {5012, "憑證尚未合法,無法使用"},
    {5013, "憑證可能過期或無法使用!"},
    {5060, "錯誤的憑證或金鑰!"},
    {5061, "簽章失敗!"},
};

struct Sign {};

nb::object get_sign_error_msg(nb::handle, nb::handle code) {
    for (const ErrorText& e : ERROR_TEXTS)
        if (code.equal(nb::int_(e.code))) return nb::str(e.text);
    return nb::str("憑證問題 - 錯誤代碼: ") + nb::str(code);
}

nb::object sign(nb::handle self, nb::handle id, nb::handle ori_data, nb::handle cert, nb::handle pincode) {
    nb::object response = nb::getattr(g_module.attr("Sign"), "SignResponse")();
    nb::object sigil = g_module.attr("Sigil");
    nb::object algo = g_module.attr("Flag").attr("SL_ALGOR_SHA256");

    nb::object signature = sigil.attr("sign_pkcs7")(cert, pincode, algo, ori_data);
    nb::object code = sigil.attr("get_error_code")();
    if (code.not_equal(nb::int_(0))) {
        nb::object text = self.attr("get_sign_error_msg")(code);
        response.attr("errorcode") = code;
        response.attr("errormsg") = nb::str("簽章發生錯誤") + text + nb::str(" ") + nb::str(code);
        return response;
    }

    nb::object info = sigil.attr("parse_cert")("pfx_file"_a = cert, "pfx_password"_a = pincode);
    nb::object subject = nb::steal(PyObject_GetItem(info.ptr(), nb::str("subject").ptr()));
    if (!subject.is_valid()) throw nb::python_error();
    nb::object match = g_subject.attr("search")(subject);
    if (!match.is_none() &&
        match.attr("group")("CN").equal(nb::str("TW") + id + nb::str("1")) &&
        match.attr("group")("OU").equal(nb::str("QMXHUB"))) {
        response.attr("isok") = true;
        response.attr("sign_data") = signature;
        return response;
    }
    response.attr("errormsg") = nb::str("憑證資訊不正確") + id + nb::str(" ") + nb::str(info);
    return response;
}

}  // namespace

NB_MODULE(sign, m) {
    kc::module_setup(m, "憑證簽章");
    g_module = m;

    kc::import_name(m, "kestrel.sigil", "Sigil");
    kc::import_name(m, "kestrel.sigil.flag", "Flag");
    nb::module_ re = nb::module_::import_("re");
    nb::setattr(m, "re", re);
    g_subject = re.attr("compile")("CN=(?P<CN>[^,]+),OU=(?P<OU>[^,]+)").release();

    nb::object sign_class =
        nb::class_<Sign>(m, "Sign", "憑證簽章")
            .def(nb::init<>(), kc::entry)
            .def("get_sign_error_msg", &get_sign_error_msg, "code"_a.none(), "簽章錯誤代碼的說明", kc::entry)
            .def("sign", &sign, "id"_a.none(), "ori_data"_a.none(), "cert"_a.none(), "pincode"_a.none(),
                 nb::sig("def sign(self, id, ori_data, cert, pincode) -> SignResponse"),
                 "以憑證簽章並檢查憑證屬於使用者", kc::entry);

    // The result of one signing: class-level defaults, overwritten on the
    // instance by sign().
    nb::dict ann;
    ann["isok"] = "bool";
    ann["errorcode"] = "str";
    ann["errormsg"] = "str";
    ann["sign_data"] = "str";
    nb::dict ns;
    ns["__annotations__"] = ann;
    ns["isok"] = false;
    ns["errorcode"] = "";
    ns["errormsg"] = "";
    ns["sign_data"] = "";
    nb::object response = kc::plain_class(m, "SignResponse", "簽章結果", ns);
    nb::delattr(m, "SignResponse");
    response.attr("__qualname__") = "Sign.SignResponse";
    nb::setattr(sign_class, "SignResponse", response);
}
