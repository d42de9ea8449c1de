#include "http/message.h"

#include <boost/url/parse_query.hpp>
#include <boost/url/encoding_opts.hpp>

#include <algorithm>
#include <cctype>

namespace fernlow::http {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalsIgnoreCase(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

std::vector<std::string_view> Headers::getAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (equalsIgnoreCase(k, name)) out.push_back(v);
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

std::string_view Request::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

std::string_view Request::contextValue(std::string_view key) const {
  auto it = context.find(key);
  return it == context.end() ? std::string_view{} : std::string_view(it->second);
}

namespace {
// The decoded value of the first `name` parameter, if any. A malformed query
// is treated as having no parameters, as a lenient client library would.
std::optional<std::string> findQuery(std::string_view rawQuery, std::string_view name) {
  auto parsed = boost::urls::parse_query(rawQuery);
  if (!parsed) return std::nullopt;
  // Form rules: "+" is a blank, as browsers encode it.
  boost::urls::encoding_opts opts(/*space_as_plus=*/true);
  for (auto p : *parsed) {
    if (p.key.decode(opts) == name) return p.has_value ? p.value.decode(opts) : std::string();
  }
  return std::nullopt;
}
}  // namespace

std::string Request::query(std::string_view name) const { return findQuery(rawQuery, name).value_or(""); }

bool Request::hasQuery(std::string_view name) const { return findQuery(rawQuery, name).has_value(); }

Result<std::string> Request::readBody() {
  auto tooLarge = [] { return fail(TooLargeError("request body too large")); };
  if (contentLength && *contentLength > maxBodyBytes) return tooLarge();
  std::string out;
  if (!body) return out;
  if (contentLength) out.reserve(static_cast<size_t>(*contentLength));
  char buf[16384];
  for (;;) {
    auto n = body->read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > maxBodyBytes) return tooLarge();
    out.append(buf, *n);
  }
}

Handler chain(const std::vector<Middleware>& middlewares, Handler handler) {
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}

}  // namespace fernlow::http
