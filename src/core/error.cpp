// Texts of the fixed refusals that the session and the clients report.
#include "common/records.hpp"

NB_MODULE(error, m) {
    kc::module_setup(m, "訊息代碼");
    nb::dict ns;
    ns["MSG001"] = "使用者帳號不可為空白";
    ns["MSG002"] = "密碼不可為空白";
    ns["MSG005"] = "此帳號不屬於登入的使用者";
    ns["MSG008"] = "無行情及交易權限";
    ns["MSG011"] = "未啟用或無此服務權限";
    ns["MSG012"] = "已達每分鐘查詢次數上限";
    ns["MSG013"] = "已達商品註冊數量上限";
    ns["MSG014"] = "尚未連線";
    kc::plain_class(m, "Error", "訊息代碼與訊息內容", ns);
    m.attr("__all__") = nb::make_tuple("Error");
}
