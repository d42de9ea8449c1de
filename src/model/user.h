// User: one account, identified by its e-mail address. Plain value; its JSON
// form lists the fields in declaration order.
#pragma once

#include <boost/json/object.hpp>

#include <string>

#include "base/time.h"
#include "model/enums.h"
#include "model/json_list.h"

namespace fernlow::model {

struct User {
  std::string ID;
  std::string Email;
  std::string Name;
  UserRole Role = UserRole::Member;
  bool Disabled = false;
  ::fernlow::Timestamp CreatedAt;
};

// {"id","email","name","role","disabled","created_at"}
boost::json::object ToJson(const User& u);

}  // namespace fernlow::model
