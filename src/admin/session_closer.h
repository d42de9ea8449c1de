// SessionCloser: how the administration service ends a user's live
// connections when the account is disabled, without knowing how those
// connections are held. The server's implementation closes the user's open
// WebSocket connections.
//
// Thread-safety: implementations must accept calls from any thread and must
// not block on the connections themselves.
#pragma once

#include <string_view>

namespace fernlow::admin {

class SessionCloser {
 public:
  virtual ~SessionCloser() = default;
  // Ends every open live connection of the user at once; none is an error.
  virtual void CloseUserConnections(std::string_view userID) = 0;
};

}  // namespace fernlow::admin
