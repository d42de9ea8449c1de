// RecordAudit: the one writer of audit entries. A use case that records an
// entry writes it through the Querier of its own write transaction
// (Database::Write), so the entry commits with the change it describes and
// goes with it when the change rolls back.
//
// An entry is the change's follow-up, never its purpose, so a refused row
// (a foreign key, a trigger, a table that is missing) fails nothing: the
// failed statement leaves the transaction as it was, and the writer logs one
// line, "failed to record <subject> audit: <cause>", the subject being the
// action with its dot read as a blank ("group create", "user disable",
// "login"). A failure that ends the whole transaction instead (a full disk,
// an I/O error) shows at its commit, as the change's own failure.
//
// Thread-safety: as the Querier given; a transaction belongs to one thread.
#pragma once

#include "model/audit.h"
#include "store/sqlite.h"

namespace fernlow::store {

// Writes the entry (a new ID, the column default as timestamp) through `q`.
// Never fails; a failure is logged as above.
void RecordAudit(Querier& q, model::AuditLog entry);

}  // namespace fernlow::store
