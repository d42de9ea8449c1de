// The server's settings: one Config record read once at start-up from the
// YAML file named by -config (Load), or the fixed built-in set used when no
// file is named (Default). Every key the file leaves out keeps its default.
// The record is a plain value: it is built once, then only read, and may be
// copied to or shared by any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace fernlow::config {

// Fields are listed in the order of their YAML keys; each comment names the
// key. Defaults are those of a loaded file unless said otherwise.

struct ServerConfig {
  std::string Addr = ":8080";               // addr: listen address
  std::vector<std::string> AllowedOrigins;  // allowed_origins: CORS and WebSocket origins
  // trusted_proxies: addresses ("10.0.0.7", "::1") or CIDR ranges
  // ("10.0.0.0/8") of reverse proxies whose X-Forwarded-For / X-Real-IP
  // headers are believed; from any other peer those headers are ignored and
  // the socket address is the client address. Default: loopback only.
  std::vector<std::string> TrustedProxies = {"127.0.0.0/8", "::1"};
  // handler_threads: size of the pool that runs request handlers; 0 lets the
  // HTTP layer choose. Load refuses values outside 0..1024.
  int64_t HandlerThreads = 0;
  // max_body_bytes: bound on request bodies that are read whole (JSON);
  // streamed uploads are not bound by it. Must be positive.
  int64_t MaxBodyBytes = int64_t{32} << 20;
  // ws_read_deadline: a WebSocket connection that sends no pong for this
  // long is dropped; pings go out at half of it. An operations and test
  // knob: clients expect the default. Must be positive.
  std::chrono::nanoseconds WSReadDeadline = std::chrono::seconds(60);
  // ws_ticket_ttl: how long a WebSocket ticket (POST /api/sync/ws-ticket)
  // can be redeemed after it was issued. An operations and test knob:
  // clients expect the default. Must be positive.
  std::chrono::nanoseconds WSTicketTTL = std::chrono::seconds(30);
  // read_header_timeout: time a client has to send a whole request head,
  // counted from its first byte (or from the accept). Must be positive.
  std::chrono::nanoseconds ReadHeaderTimeout = std::chrono::seconds(30);
  // idle_timeout: how long a keep-alive connection may wait for its next
  // request. Must be positive.
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(120);
  // body_timeout: a request body that delivers nothing for this long, or a
  // reply the client stops reading for this long, ends the connection.
  // Must be positive.
  std::chrono::nanoseconds BodyTimeout = std::chrono::seconds(60);
  // max_header_bytes: bound on a request head (request line and fields).
  // Load refuses values outside 1 KiB..1 MiB.
  int64_t MaxHeaderBytes = int64_t{64} << 10;
  // max_connections: open HTTP connections; past it new ones are closed at
  // once. Load refuses values outside 1..1,000,000.
  int64_t MaxConnections = 10000;
  // shutdown_timeout: on SIGINT or SIGTERM, how long requests in flight and
  // WebSocket closes may take before the connections still open are cut.
  // Must be positive.
  std::chrono::nanoseconds ShutdownTimeout = std::chrono::seconds(10);

  bool operator==(const ServerConfig&) const = default;
};

struct S3Config {
  std::string Endpoint;   // endpoint
  std::string Region;     // region
  std::string Bucket;     // bucket
  std::string AccessKey;  // access_key
  std::string SecretKey;  // secret_key
  // low_speed_timeout: a request to the object store that moves no byte in
  // either direction for this long fails (a stalled connection, a store that
  // stopped answering). Whole seconds; a fraction is rounded up. Must be
  // positive.
  std::chrono::nanoseconds LowSpeedTimeout = std::chrono::seconds(30);

  bool operator==(const S3Config&) const = default;
};

struct StorageConfig {
  // type: exactly "s3" selects the S3 store; any other text the local disk
  // store. Kept as written; the choice is made at start-up.
  std::string Type = "local";
  std::string Path = "/data/storage";  // path: local store root, parent of the chunk directory
  S3Config S3;                         // s3

  bool operator==(const StorageConfig&) const = default;
};

struct UploadsConfig {
  // max_pending_per_user: chunked uploads one user may have in progress;
  // past it an init is refused (429). Must be positive.
  int64_t MaxPendingPerUser = 100;
  // max_pending_total: chunked uploads all users together may have in
  // progress; past it an init is refused (429). Must be positive.
  int64_t MaxPendingTotal = 10000;

  bool operator==(const UploadsConfig&) const = default;
};

struct DatabaseConfig {
  std::string Path = "/data/fernlow.db";  // path: SQLite database file

  bool operator==(const DatabaseConfig&) const = default;
};

struct FoldersConfig {
  // max_depth: the deepest a folder may lie (a top-level folder is at
  // depth 1); creating or moving a folder deeper is refused. Load refuses
  // values outside 1..2048 (a folder path of at most 4096 bytes has room
  // for no more levels than that).
  int64_t MaxDepth = 256;

  bool operator==(const FoldersConfig&) const = default;
};

struct AuthConfig {
  std::string JWTSecret;  // jwt_secret: HS256 key of login tokens; see IsRefusedJWTSecret

  bool operator==(const AuthConfig&) const = default;
};

struct SMTPConfig {
  std::string Host;      // host
  int64_t Port = 0;      // port: 465 means implicit TLS
  std::string Username;  // username
  std::string Password;  // password
  std::string From;      // from
  // ca_file: PEM file of extra CA certificates trusted for the mail server,
  // besides the system's roots (for a server with a private CA). Empty: none.
  std::string CAFile;

  bool operator==(const SMTPConfig&) const = default;
};

struct ResendConfig {
  std::string APIKey;  // api_key
  std::string From;    // from
  // base_url: HTTPS base address of the Resend API; mail is posted to
  // <base_url>/emails. Settable so that tests can point it at a local server.
  std::string BaseURL = "https://api.resend.com";

  bool operator==(const ResendConfig&) const = default;
};

struct AdminConfig {
  std::string Email;  // email: promoted to administrator at start-up and login

  bool operator==(const AdminConfig&) const = default;
};

// One token-bucket limiter: Rate tokens are added every Interval, up to Burst.
struct RateLimitEndpoint {
  int64_t Rate = 0;      // rate
  std::string Interval;  // interval: duration text ("1m", "1.5s"), kept as written for the log
  int64_t Burst = 0;     // burst

  // The interval as a duration; one second when the text does not parse or
  // is not positive.
  std::chrono::nanoseconds ParseInterval() const;

  bool operator==(const RateLimitEndpoint&) const = default;
};

struct RateLimitConfig {
  RateLimitEndpoint Auth;  // auth: per client address, on the login routes
  RateLimitEndpoint API;   // api: per user, on the API routes

  bool operator==(const RateLimitConfig&) const = default;
};

// auth: rate 1, interval "1m", burst 5; api: rate 10, interval "1s", burst 100.
RateLimitConfig DefaultRateLimitConfig();

struct Config {
  ServerConfig Server;                                   // server
  StorageConfig Storage;                                 // storage
  UploadsConfig Uploads;                                 // uploads
  DatabaseConfig Database;                               // database
  FoldersConfig Folders;                                 // folders
  AuthConfig Auth;                                       // auth
  SMTPConfig SMTP;                                       // smtp
  ResendConfig Resend;                                   // resend
  AdminConfig Admin;                                     // admin
  RateLimitConfig RateLimit = DefaultRateLimitConfig();  // rate_limit

  bool operator==(const Config&) const = default;
};

// Reads the YAML file at path over the defaults of a loaded file (the member
// initialisers above). Keys given replace defaults, also one by one inside a
// section; unknown keys are ignored; a list replaces the default list whole;
// a null value (`key:` or `key: ~`) keeps the default; an empty file gives all
// defaults; anchors, aliases and merge keys (`<<: *common`) are honoured. Fails, returning no configuration, when the
// file cannot be read
// ("open <path>: no such file or directory"), is not well-formed YAML, gives
// a value of the wrong kind (a text or a fraction for an integer, a mapping
// for a list, ...), repeats a key within one mapping, or breaks one of the
// checks on the settings noted above (handler_threads, max_body_bytes,
// trusted_proxies, max_depth, ...).
// Integers are signed 64-bit in YAML's plain forms (42, -7, +7, 0x2a, 0o52,
// 052, 0b101010, 1_000); quoted numbers are texts and refused.
Result<Config> Load(const std::string& path);

// The built-in set used when no file is named: relative paths
// "./data/storage" and "./data/fernlow.db", smtp.host "smtp.gmail.com" and
// smtp.port 465; everything else as for a loaded file. Its JWT secret is
// empty, so start-up always refuses it.
Config Default();

// True for the JWT secrets start-up refuses: the empty text and the two
// placeholder values shipped in sample configurations. Exact comparison,
// no trimming, case-sensitive.
bool IsRefusedJWTSecret(std::string_view secret);

}  // namespace fernlow::config
