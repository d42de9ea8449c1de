// TicketStore: short-lived, single-use tickets that open a WebSocket
// connection in place of a token. A browser cannot set the Authorization
// header on a WebSocket handshake, and a token in a URL would be written to
// logs and histories, where it stays valid for days. So a signed-in client
// asks for a ticket (POST /api/sync/ws-ticket) and names it in the
// handshake's query (GET /api/sync/ws?ticket=...), where it is spent.
//
// A ticket is 32 bytes from the secure random source in unpadded base64url
// (43 characters). It is good for one redemption within its lifetime (the
// server.ws_ticket_ttl setting, 30 s by default); a redemption that finds it
// unknown, spent or expired finds nothing. Tickets live in memory only: a
// restart voids them all.
//
// Bounds: a user holds at most maxPerUser live tickets, and one more drops
// his oldest (a client that asks again never locks itself out); all users
// together hold at most maxTotal, past which Issue is refused. Expired
// tickets are dropped whenever the store is used, so its memory stays
// within maxTotal entries of about 250 bytes.
//
// Thread-safety: every method may be called from any thread; one lock,
// never held while the random bytes are drawn.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "base/string_map.h"

namespace fernlow::auth {

struct TicketOptions {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // How long a ticket can be redeemed after it was issued.
  std::chrono::nanoseconds lifetime = std::chrono::seconds(30);
  size_t maxPerUser = 16;
  size_t maxTotal = 10'000;
  // Judges expiry; empty: the steady clock.
  Clock clock;
};

// Whom a redeemed ticket authenticates: the user who asked for it.
struct TicketHolder {
  std::string UserID;
  std::string Email;
};

class TicketStore {
 public:
  explicit TicketStore(TicketOptions options = {});
  TicketStore(const TicketStore&) = delete;
  TicketStore& operator=(const TicketStore&) = delete;

  // A new ticket for the user. Errors: TooMany "too many tickets: at most
  // <n> in all" (nothing changes), the random source's.
  Result<std::string> Issue(std::string_view userID, std::string_view email) EXCLUDES(mu_);

  // The holder of a live ticket, which is spent by this call; nullopt for a
  // ticket that is unknown, spent or expired.
  std::optional<TicketHolder> Redeem(std::string_view ticket) EXCLUDES(mu_);

  std::chrono::nanoseconds Lifetime() const { return options_.lifetime; }
  // Live tickets, of all users or of one (expired ones not counted).
  size_t LiveCount() EXCLUDES(mu_);
  size_t LiveCount(std::string_view userID) EXCLUDES(mu_);

 private:
  struct Entry {
    std::string ticket;
    TicketHolder holder;
    std::chrono::steady_clock::time_point expires;
  };
  // Oldest first. Every ticket has the same lifetime, so this is also the
  // order of expiry, and each user's tickets appear in it in his order.
  using Entries = std::list<Entry>;

  std::chrono::steady_clock::time_point Now() const;
  void DropExpired(std::chrono::steady_clock::time_point now) REQUIRES(mu_);
  void Remove(Entries::iterator entry) REQUIRES(mu_);

  const TicketOptions options_;
  Mutex mu_;
  Entries byAge_ GUARDED_BY(mu_);
  StringMap<Entries::iterator> byTicket_ GUARDED_BY(mu_);
  // Each user's live tickets, oldest first.
  StringMap<std::deque<Entries::iterator>> byUser_ GUARDED_BY(mu_);
};

}  // namespace fernlow::auth
