// The life of one WebSocket connection of the hub, after HandleWebSocket
// has accepted the request: the handshake reply, then a reader and a writer
// on a strand of the server's I/O threads until the connection ends.
// Only the hub starts sessions.
#pragma once

#include <memory>
#include <string>

#include "http/message.h"

namespace fernlow::live {

class Hub;

// Registers the client, completes the handshake and serves the connection;
// returns at once (the work goes on on the connection's own executor).
// Called on an I/O thread by the HTTP server's upgrade step.
void StartWebSocketSession(Hub& hub, std::unique_ptr<http::UpgradedConnection> conn, std::string userID,
                           std::string deviceID);

}  // namespace fernlow::live
