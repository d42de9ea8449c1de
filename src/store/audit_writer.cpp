/*
 * Wraps AuditRepo's insert so that callers have no status to handle: success returns silently, and
 * a failure ends in one log line.
 */
#include "store/audit_writer.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "store/audit_repo.h"

namespace fernlow::store {

void RecordAudit(Querier& q, model::AuditLog entry) {
  auto written = AuditRepo(q).Create(entry);
  if (written) return;
  std::string subject(model::ToText(entry.Action));
  std::ranges::replace(subject, '.', ' ');
  Logf("failed to record {} audit: {}", subject, written.error().message);
}

}  // namespace fernlow::store
