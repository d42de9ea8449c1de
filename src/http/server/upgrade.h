// What a connection upgrade receives from the server: the TCP stream, the
// handshake request's header and any bytes already read past it. Only code
// that speaks the upgraded protocol (the WebSocket hub) includes this.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "http/message.h"

namespace fernlow::http {

class UpgradedConnection {
 public:
  UpgradedConnection(boost::beast::tcp_stream s, boost::beast::http::request<boost::beast::http::empty_body> r,
                     boost::beast::flat_buffer b)
      : stream(std::move(s)), request(std::move(r)), buffer(std::move(b)) {}

  boost::beast::tcp_stream stream;
  boost::beast::http::request<boost::beast::http::empty_body> request;
  boost::beast::flat_buffer buffer;
};

}  // namespace fernlow::http
