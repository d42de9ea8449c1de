/*
 * Keeps live tickets in three linked structures: a list that owns the entries, and two maps, by
 * ticket text and by user, that hold iterators into it. Issue adds to all three and Remove takes
 * from all three, so they must change together under the one lock. Issuing, redeeming and counting
 * each sweep out expired entries first and then work on what remains.
 */
#include "auth/ticket_store.h"

#include <fmt/format.h>

#include <algorithm>

#include "auth/token.h"
#include "base/random.h"

namespace fernlow::auth {

namespace {

// 256 bits: a ticket cannot be guessed within its few seconds of life.
constexpr size_t kTicketBytes = 32;

}  // namespace

TicketStore::TicketStore(TicketOptions options) : options_(std::move(options)) {}

std::chrono::steady_clock::time_point TicketStore::Now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

Result<std::string> TicketStore::Issue(std::string_view userID, std::string_view email) {
  auto bytes = SecureRandomBytes(kTicketBytes);
  if (!bytes) return Fail(std::move(bytes.error()));
  std::string ticket = Base64UrlEncode(*bytes);

  const auto now = Now();
  MutexLock lock(mu_);
  DropExpired(now);
  auto mine = byUser_.find(userID);
  // A user's deque in the map is never empty, as Remove erases an emptied one, so front() below
  // has an element even with maxPerUser 0, which acts like 1.
  const bool atUserBound = mine != byUser_.end() && mine->second.size() >= options_.maxPerUser;
  // A user at his own bound trades his oldest ticket for the new one, so
  // only the others' tickets can fill the store.
  if (!atUserBound && byTicket_.size() >= options_.maxTotal) {
    return Fail(TooManyError(fmt::format("too many tickets: at most {} in all", options_.maxTotal)));
  }
  if (atUserBound) Remove(mine->second.front());

  byAge_.push_back({ticket, {std::string(userID), std::string(email)}, now + options_.lifetime});
  auto entry = std::prev(byAge_.end());
  byTicket_.emplace(ticket, entry);
  // Looked up anew because Remove may have erased this user's map entry, leaving `mine` invalid.
  byUser_[std::string(userID)].push_back(entry);
  return ticket;
}

std::optional<TicketHolder> TicketStore::Redeem(std::string_view ticket) {
  const auto now = Now();
  MutexLock lock(mu_);
  DropExpired(now);
  auto found = byTicket_.find(ticket);
  if (found == byTicket_.end()) return std::nullopt;
  // Copied out first, since Remove destroys the entry that holds it.
  TicketHolder holder = found->second->holder;
  Remove(found->second);
  return holder;
}

size_t TicketStore::LiveCount() {
  const auto now = Now();
  MutexLock lock(mu_);
  DropExpired(now);
  return byTicket_.size();
}

size_t TicketStore::LiveCount(std::string_view userID) {
  const auto now = Now();
  MutexLock lock(mu_);
  DropExpired(now);
  auto mine = byUser_.find(userID);
  return mine == byUser_.end() ? 0 : mine->second.size();
}

void TicketStore::DropExpired(std::chrono::steady_clock::time_point now) {
  while (!byAge_.empty() && byAge_.front().expires <= now) Remove(byAge_.begin());
}

// The list entry goes last, because its ticket and user ID are the keys for both map lookups.
// `entry` is taken by value: Issue passes an element of the very deque that shrinks here.
void TicketStore::Remove(Entries::iterator entry) {
  byTicket_.erase(entry->ticket);
  auto mine = byUser_.find(entry->holder.UserID);
  if (mine != byUser_.end()) {
    auto& list = mine->second;
    if (auto at = std::find(list.begin(), list.end(), entry); at != list.end()) list.erase(at);
    if (list.empty()) byUser_.erase(mine);
  }
  byAge_.erase(entry);
}

}  // namespace fernlow::auth
