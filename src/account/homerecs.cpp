// Domestic account records: the rows of the margin, position and
// open-position queries, and the results of those queries.
#include "common/accountrecords.hpp"

NB_MODULE(homerecs, m) {
    namespace ka = kc::account;
    ka::module(m, "內期帳務物件");
    ka::row_record(m, "DMargin", "保證金");
    ka::row_record(m, "DPosition", "即時部位");
    ka::row_record(m, "DUnliquidation", "未平倉彙總");
    // The margin query answers one record: the first row.
    ka::result(m, "DMarginResponse", "保證金查詢回覆物件", "Optional[DMargin]");
    ka::result(m, "DPositionResponse", "即時部位查詢回覆物件", "Optional[List[DPosition]]");
    ka::result(m, "DUnliquidationResponse", "未平倉彙總查詢回覆物件", "Optional[List[DUnliquidation]]");
}
