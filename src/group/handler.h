// The /api/groups endpoints: groups, their members and member roles. The
// rules live in the group Service; these methods read the caller, the path
// and the body, and answer failures through each endpoint's table
// (http::FailureReplies), which logs the server's own causes. Create and
// Update answer every service failure alike; delete and the member
// operations pass the failure's text to the client inside {"error":...},
// escaped as JSON.
//
// Thread-safety: holds a reference to the thread-safe service; safe from
// any thread.
#pragma once

#include "group/service.h"
#include "http/message.h"

namespace fernlow::group {

class Handler {
 public:
  // `service` must outlive the handler.
  explicit Handler(Service& service) : service_(service) {}

  // GET /api/groups
  http::Response List(http::Request& req);
  // GET /api/groups/my
  http::Response MyGroups(http::Request& req);
  // POST /api/groups
  http::Response Create(http::Request& req);
  // GET /api/groups/{id}
  http::Response Get(http::Request& req);
  // PUT /api/groups/{id}
  http::Response Update(http::Request& req);
  // DELETE /api/groups/{id}
  http::Response Delete(http::Request& req);
  // GET /api/groups/{id}/members
  http::Response ListMembers(http::Request& req);
  // POST /api/groups/{id}/members
  http::Response AddMember(http::Request& req);
  // PUT /api/groups/{id}/members/{memberID}
  http::Response UpdateMemberRole(http::Request& req);
  // DELETE /api/groups/{id}/members/{memberID}
  http::Response RemoveMember(http::Request& req);

 private:
  Service& service_;
};

}  // namespace fernlow::group
