/*
 * Implements the lookups on headers and requests, the bounded read of a request body, and the
 * composition of middlewares. Header fields sit in a plain list that is scanned on each lookup,
 * and query parameters are parsed anew on each call. The string views handed out point into the
 * header list or the request's maps, so they hold only while those entries stay unchanged.
 */
#include "http/message.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse_query.hpp>

#include <algorithm>
#include <cctype>

namespace fernlow::http {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal takes its length from a alone and would read past
  // a shorter b. The casts matter too: tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualsIgnoreCase(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualsIgnoreCase(f.first, name); });
}

std::vector<std::string_view> Headers::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (EqualsIgnoreCase(k, name)) out.push_back(v);
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Removing first leaves a single field of this name, now last in the list. The value must not be
  // a view into a field removed here.
  Remove(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualsIgnoreCase(f.first, name); });
}

std::string_view Request::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

std::string_view Request::ContextValue(std::string_view key) const {
  auto it = context.find(key);
  return it == context.end() ? std::string_view{} : std::string_view(it->second);
}

namespace {
// The decoded value of the first `name` parameter, if any. A malformed query
// is treated as having no parameters, as a lenient client library would.
std::optional<std::string> FindQuery(std::string_view rawQuery, std::string_view name) {
  auto parsed = boost::urls::parse_query(rawQuery);
  if (!parsed) return std::nullopt;
  // Form rules: "+" is a blank, as browsers encode it.
  boost::urls::encoding_opts opts(/*space_as_plus=*/true);
  for (auto p : *parsed) {
    // A key without "=" counts as present but empty, which is how HasQuery can be true while Query
    // gives "". For "a=1+2&a=3" the result for a is "1 2".
    if (p.key.decode(opts) == name) return p.has_value ? p.value.decode(opts) : std::string();
  }
  return std::nullopt;
}
}  // namespace

std::string Request::Query(std::string_view name) const { return FindQuery(rawQuery, name).value_or(""); }

bool Request::HasQuery(std::string_view name) const { return FindQuery(rawQuery, name).has_value(); }

Result<std::string> Request::ReadBody() {
  auto tooLarge = [] { return Fail(TooLargeError("request body too large")); };
  // A declared length past the bound is refused before any byte is read, which also keeps the
  // reserve below within maxBodyBytes.
  if (contentLength && *contentLength > maxBodyBytes) return tooLarge();
  std::string out;
  if (!body) return out;
  // A body read whole before the handler runs is handed over, not copied.
  if (auto rest = body->TakeRest()) {
    if (rest->size() > maxBodyBytes) return tooLarge();
    return std::move(*rest);
  }
  if (contentLength) out.reserve(static_cast<size_t>(*contentLength));
  char buf[16384];
  for (;;) {
    auto n = body->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so out never grows past the bound even when no length was
    // declared.
    if (out.size() + *n > maxBodyBytes) return tooLarge();
    out.append(buf, *n);
  }
}

Handler Chain(const std::vector<Middleware>& middlewares, Handler handler) {
  // Wrapping from last to first makes the first middleware outermost: {A, B} around h gives
  // A(B(h)). An empty list returns the handler unchanged.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}

}  // namespace fernlow::http
