// AuditRepo: the append-only administrators' log in `audit_logs`. Entries
// are written once and read newest first, filtered by acting user and action.
// Use cases write theirs through RecordAudit (audit_writer.h), which logs a
// refused entry instead of failing the change.
//
// Thread-safety: holds nothing but the Querier reference; safe from any
// thread when that is the shared Database.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "model/audit.h"
#include "store/sqlite.h"

namespace fernlow::store {

class AuditRepo {
 public:
  explicit AuditRepo(Querier& db) : db_(db) {}

  // Gives `entry` a new ID, then inserts it; the stored timestamp is the
  // column default (UTC, whole seconds), `entry.Timestamp` is not written. A
  // UserID that is no user's fails on the foreign key.
  Status Create(model::AuditLog& entry);
  // Newest first. Empty `userID` / `action` mean "any"; otherwise exact
  // matches (`action` is the filter's text as the request gave it, so a
  // text outside the vocabulary matches nothing). A negative limit means no
  // limit, a negative offset 0. Entries with equal timestamps come in no
  // defined order. The column has no CHECK constraint: an entry whose
  // action lies outside the vocabulary (written by another program) fails
  // the read.
  Result<model::AuditLogPage> List(std::string_view userID, std::string_view action, int64_t limit, int64_t offset);

 private:
  Querier& db_;
};

}  // namespace fernlow::store
