// The receiving side of the WebSocket fan-out benchmark, in C++ so that
// reading a thousand messages costs the measurement little next to the
// server's own work (a Python reader spends several microseconds a frame).
//
//   ws_fanout_reader PORT TOKENS_FILE
//
// Opens one connection per line of TOKENS_FILE (a bearer token a line),
// prints "ready", then for every line "wait K" on standard input waits until
// each of the first K connections has received a text frame, and prints the
// CLOCK_MONOTONIC time (seconds) at which the last of them arrived. Other
// frames (pings, messages on the other connections) are read and dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

int Connect(int port, const std::string& token) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
  std::string request =
      "GET /api/sync/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Authorization: Bearer " +
      token + "\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) Die("write");
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (::read(fd, &c, 1) != 1) Die("handshake");
    head += c;
  }
  if (head.find(" 101 ") == std::string::npos) {
    std::fprintf(stderr, "handshake refused: %s\n", head.c_str());
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT TOKENS_FILE\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  std::ifstream tokens(argv[2]);
  std::vector<int> fds;
  for (std::string token; std::getline(tokens, token);) fds.push_back(Connect(port, token));

  int ep = ::epoll_create1(0);
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev) != 0) Die("epoll_ctl");
  }
  epoll_event in{};
  in.events = EPOLLIN;
  in.data.u64 = UINT64_MAX;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &in) != 0) Die("epoll_ctl stdin");
  std::printf("ready\n");
  std::fflush(stdout);

  // Waiting state: which connections still owe a text frame this round.
  std::vector<char> owed(fds.size(), 0);
  size_t owing = 0;
  bool waiting = false;
  std::string command;
  std::vector<epoll_event> events(256);
  char buffer[65536];
  for (;;) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) Die("epoll_wait");
    const double now = Now();
    for (int e = 0; e < n; ++e) {
      const uint64_t id = events[e].data.u64;
      if (id == UINT64_MAX) {
        ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) return 0;
        command.append(buffer, static_cast<size_t>(got));
        size_t eol;
        while ((eol = command.find('\n')) != std::string::npos) {
          size_t k = std::strtoul(command.c_str() + 5, nullptr, 10);  // "wait K"
          command.erase(0, eol + 1);
          owing = std::min(k, fds.size());
          std::fill(owed.begin(), owed.end(), 0);
          std::fill(owed.begin(), owed.begin() + static_cast<long>(owing), 1);
          waiting = true;
        }
        continue;
      }
      ssize_t got = ::read(fds[id], buffer, sizeof buffer);
      if (got <= 0) Die("connection closed");
      // A text frame from the server starts with 0x81; control frames do not count.
      if (waiting && owed[id] && static_cast<unsigned char>(buffer[0]) == 0x81) {
        owed[id] = 0;
        if (--owing == 0) {
          std::printf("%.6f\n", now);
          std::fflush(stdout);
          waiting = false;
        }
      }
    }
  }
}
