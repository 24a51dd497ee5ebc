// Foreign account records: the rows of the margin, position and
// open-position queries, and the results of those queries.
#include "common/accountrecords.hpp"

NB_MODULE(overseasrecs, m) {
    namespace ka = kc::account;
    ka::module(m, "外期帳務物件");
    ka::row_record(m, "FMargin", "保證金");
    ka::row_record(m, "FPosition", "即時部位");
    ka::row_record(m, "FUnliquidation", "未平倉彙總");
    // Every foreign query answers one record per row.
    ka::result(m, "FMarginResponse", "保證金查詢回覆物件", "Optional[List[FMargin]]");
    ka::result(m, "FPositionResponse", "即時部位查詢回覆物件", "Optional[List[FPosition]]");
    ka::result(m, "FUnliquidationResponse", "未平倉彙總查詢回覆物件", "Optional[List[FUnliquidation]]");
}
