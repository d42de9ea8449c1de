#include "live/hub_session.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/log.h"
#include "http/server/upgrade.h"
#include "live/hub.h"

namespace fernlow::live {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

// A read buffer that grew for one large message is given back afterwards,
// so that an idle connection stays small.
constexpr size_t kKeptReadBuffer = 4096;

// One connection. Both coroutines and every timer run on the strand, so the
// members need no lock; other threads reach the session only through the
// client's send queue, whose wake-up is posted to the strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Hub& hub, std::unique_ptr<http::UpgradedConnection> conn, Strand strand)
      : hub_(hub),
        strand_(std::move(strand)),
        handshake_(std::move(conn->request)),
        // Bytes the server read past the handshake request are not kept:
        // a client sends no frame before it has the 101 reply.
        ws_(std::move(conn->stream)),
        wakeTimer_(strand_),
        writeTimer_(strand_) {}

  static void Start(Hub& hub, std::unique_ptr<http::UpgradedConnection> conn, std::string userID,
                    std::string deviceID) {
    auto strand = asio::make_strand(conn->stream.get_executor());
    auto session = std::make_shared<Session>(hub, std::move(conn), strand);
    session->client_ = std::make_shared<Client>(std::move(userID), std::move(deviceID), hub.Options().sendQueueCapacity,
                                                [weak = std::weak_ptr<Session>(session)] {
                                                  if (auto s = weak.lock())
                                                    asio::post(s->strand_, [s] { s->wakeTimer_.cancel(); });
                                                });
    asio::co_spawn(strand, session->Run(session), asio::detached);
  }

 private:
  // Registers, answers the handshake, then runs the reader until the
  // connection ends and unregisters. Registering before the reply means
  // that a client holding its 101 is already reached by broadcasts.
  asio::awaitable<void> Run(std::shared_ptr<Session> self) {
    hub_.RegisterClient(client_);
    // A larger message fails the connection with close code 1009.
    ws_.read_message_max(hub_.Options().maxMessageBytes);
    ws_.write_buffer_bytes(1024);
    ws_.auto_fragment(false);  // every message is one frame
    ws_.text(true);
    auto [ec] = co_await ws_.async_accept(handshake_, asio::as_tuple(asio::use_awaitable));
    handshake_ = {};
    if (ec) {
      Logf("websocket upgrade error: {}", ec.message());
      CloseSocket();
      hub_.UnregisterClient(client_);
      co_return;
    }
    RenewReadDeadline();
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) RenewReadDeadline();
    });
    asio::co_spawn(strand_, WritePump(self), asio::detached);
    co_await ReadPump();
    CloseSocket();
    hub_.UnregisterClient(client_);
  }

  // Reads messages until any error: the read deadline closed the socket,
  // the client sent a close frame, or the connection broke.
  asio::awaitable<void> ReadPump() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto data = buffer.cdata();
      hub_.HandleClientMessage(*client_, std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer.consume(buffer.size());
      if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
    }
  }

  // The only writer of data and ping frames: sends queued messages in
  // order, a ping every interval, and watches the read deadline. Waits on
  // wakeTimer_, which an offer cancels to wake it.
  // `self` keeps the session alive while the writer runs.
  asio::awaitable<void> WritePump([[maybe_unused]] std::shared_ptr<Session> self) {
    const HubOptions& options = hub_.Options();
    auto nextPing = Clock::now() + options.pingInterval;
    for (;;) {
      SendQueue::Taken taken = client_->Send.Take();
      if (taken.message) {
        BeginWrite();
        auto [ec, n] = co_await ws_.async_write(asio::buffer(*taken.message), asio::as_tuple(asio::use_awaitable));
        EndWrite();
        if (ec) break;
        continue;
      }
      if (taken.closed) {
        if (client_->Evicted()) {
          // Replaced by a newer connection of the user while the reader
          // still runs: close with a reason, and bounded, since the close
          // waits for the client's answer.
          BeginWrite();
          co_await ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, "too many connections"),
                                   asio::as_tuple(asio::use_awaitable));
          EndWrite();
          break;
        }
        // Unregistered: say goodbye, if the connection still carries it,
        // with 1001 when the server stops; bounded like every write, since
        // the close waits for the client.
        websocket::close_reason reason{};
        if (client_->GoingAway()) reason = websocket::close_reason(websocket::close_code::going_away);
        BeginWrite();
        co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
        EndWrite();
        break;
      }
      auto now = Clock::now();
      if (now >= readDeadline_) break;  // no pong in time: closing ends the reader
      if (now >= nextPing) {
        BeginWrite();
        auto [ec] = co_await ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
        EndWrite();
        if (ec) break;
        nextPing = Clock::now() + options.pingInterval;
        continue;
      }
      wakeTimer_.expires_at(std::min(nextPing, readDeadline_));
      co_await wakeTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    CloseSocket();
    writeTimer_.cancel();  // lets the watchdog go, and the session with it
  }

  void RenewReadDeadline() { readDeadline_ = Clock::now() + hub_.Options().readDeadline; }

  // Writes are bounded by one watchdog timer rather than a timer per write,
  // so a burst of messages costs one timer instead of an arm and a cancel
  // each. It is armed when a write begins and none is armed; when it fires
  // it closes the socket if the write in progress began a deadline ago
  // (the write then fails and the writer stops), waits out the rest of the
  // deadline if a later write is in progress, and rests if none is.
  void BeginWrite() {
    writeStartedAt_ = Clock::now();
    if (!watchdogArmed_) ArmWatchdog(*writeStartedAt_ + hub_.Options().writeDeadline);
  }
  void EndWrite() { writeStartedAt_.reset(); }
  void ArmWatchdog(Clock::time_point due) {
    watchdogArmed_ = true;
    writeTimer_.expires_at(due);
    writeTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->watchdogArmed_ = false;
      if (ec || !self->writeStartedAt_) return;
      const auto writeDue = *self->writeStartedAt_ + self->hub_.Options().writeDeadline;
      if (Clock::now() >= writeDue) {
        self->CloseSocket();
        return;
      }
      self->ArmWatchdog(writeDue);
    });
  }

  void CloseSocket() { beast::get_lowest_layer(ws_).close(); }

  Hub& hub_;
  Strand strand_;
  beast::http::request<beast::http::empty_body> handshake_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer wakeTimer_;
  asio::steady_timer writeTimer_;                    // the write watchdog
  std::optional<Clock::time_point> writeStartedAt_;  // of the write in progress, if any
  bool watchdogArmed_ = false;
  Clock::time_point readDeadline_{};
  std::shared_ptr<Client> client_;
};

}  // namespace

void StartWebSocketSession(Hub& hub, std::unique_ptr<http::UpgradedConnection> conn, std::string userID,
                           std::string deviceID) {
  Session::Start(hub, std::move(conn), std::move(userID), std::move(deviceID));
}

}  // namespace fernlow::live
