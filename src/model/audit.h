// AuditLog: one entry of the administrators' audit log, and AuditLogPage, a
// page of them as the console reads it. Plain values; the JSON form of an
// entry lists the fields in declaration order.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "model/enums.h"
#include "model/json_list.h"

namespace fernlow::model {

struct AuditLog {
  std::string ID;
  std::string UserID;  // the acting user
  AuditAction Action = AuditAction::Login;
  std::string Resource;
  std::string Detail;
  std::string IP;
  ::fernlow::Timestamp Timestamp;
};

boost::json::object ToJson(const AuditLog& a);

// One page of the audit log and the number of entries matching its filters
// (independent of the page's limit and offset).
struct AuditLogPage {
  std::vector<AuditLog> Logs;
  int64_t Total = 0;
};

}  // namespace fernlow::model
