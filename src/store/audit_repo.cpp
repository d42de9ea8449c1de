/*
 * Inserts audit rows and reads them back a page at a time. List grows two statements side by side
 * from the same optional filters, runs the count first, then the page, and returns both together.
 */
#include "store/audit_repo.h"

#include <string>

#include "base/uuid.h"
#include "store/vocabulary.h"

namespace fernlow::store {

Status AuditRepo::Create(model::AuditLog& entry) {
  // Set before the insert, so the caller's entry carries the new ID even when the insert fails.
  entry.ID = NewUuidV4();
  return db_.Exec("INSERT INTO audit_logs (id, user_id, action, resource, detail, ip) VALUES (?, ?, ?, ?, ?, ?)",
                  entry.ID, entry.UserID, model::ToText(entry.Action), entry.Resource, entry.Detail, entry.IP);
}

Result<model::AuditLogPage> AuditRepo::List(std::string_view userID, std::string_view action, int64_t limit,
                                            int64_t offset) {
  // The row and count queries share their filters so that the total always
  // describes the same set the page is cut from.
  std::string query = "SELECT id, user_id, action, resource, detail, ip, timestamp FROM audit_logs WHERE 1=1";
  std::string countQuery = "SELECT COUNT(*) FROM audit_logs WHERE 1=1";
  // Values bind by position, so each one is appended together with its placeholder.
  SqlArgs args;
  if (!userID.empty()) {
    query += " AND user_id = ?";
    countQuery += " AND user_id = ?";
    args.emplace_back(userID);
  }
  if (!action.empty()) {
    query += " AND action = ?";
    countQuery += " AND action = ?";
    args.emplace_back(action);
  }

  // Unfiltered, the total is the count the triggers keep.
  auto total = args.empty() ? db_.QueryInt64("SELECT total FROM audit_log_count") : db_.QueryInt64(countQuery, args);
  if (!total) return Fail(std::move(total.error()));

  // LIMIT and OFFSET join only after the count has run, since it takes the filter values alone and
  // args.empty() must mean "no filter". For user "u1", limit 20 and offset 40, the page binds u1,
  // 20, 40.
  query += " ORDER BY timestamp DESC LIMIT ? OFFSET ?";
  args.emplace_back(limit);
  args.emplace_back(offset);
  auto logs = db_.QueryAll(
      query,
      [](const Row& r) -> Result<model::AuditLog> {
        // Column numbers follow the SELECT list above, where action is 2; changing that list means
        // renumbering here.
        auto action = ReadEnum<model::AuditAction>(r, 2);
        if (!action) return Fail(std::move(action.error()));
        return model::AuditLog{
            .ID = r.Text(0),
            .UserID = r.Text(1),
            .Action = *action,
            .Resource = r.Text(3),
            .Detail = r.Text(4),
            .IP = r.Text(5),
            .Timestamp = r.Time(6),
        };
      },
      args);
  if (!logs) return Fail(std::move(logs.error()));
  return model::AuditLogPage{std::move(*logs), *total};
}

}  // namespace fernlow::store
