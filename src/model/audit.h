// AuditLog: one entry of the administrators' audit log. Plain value; its
// JSON form lists the fields in declaration order.
#pragma once

#include <boost/json/object.hpp>

#include <string>

#include "base/time.h"
#include "model/enums.h"
#include "model/json_list.h"

namespace fernlow::model {

struct AuditLog {
  std::string ID;
  std::string UserID;  // the acting user
  AuditAction Action;
  std::string Resource;
  std::string Detail;
  std::string IP;
  ::fernlow::Timestamp Timestamp;
};

boost::json::object ToJson(const AuditLog& a);

}  // namespace fernlow::model
