// The reference of the WebSocket fan-out benchmark (load_ws_fanout.sh): the
// folder access checks that one broadcast makes, one per open connection,
// run alone on the same database as the server, in the same run.
//
//   ws_fanout_checks DB FOLDER_ID USERS_FILE
//
// USERS_FILE lists the user of every connection, one per line. One pass
// warms the statement caches and the page cache; then five timed passes.
// Prints the median pass in seconds, and fails when a check says no (the
// benchmark's users may all view the folder).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "store/access.h"
#include "store/database.h"

using namespace fernlow;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DB FOLDER_ID USERS_FILE\n", argv[0]);
    return 2;
  }
  auto db = store::Database::Open(argv[1]);
  if (!db) {
    std::fprintf(stderr, "open database: %s\n", db.error().message.c_str());
    return 1;
  }
  std::vector<std::string> users;
  std::ifstream in(argv[3]);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) users.push_back(line);
  }
  store::Access access(**db);
  const std::string folder = argv[2];
  auto pass = [&] {
    auto started = std::chrono::steady_clock::now();
    for (const auto& user : users) {
      if (!access.HasFolderPermission(folder, user, model::Role::Viewer)) {
        std::fprintf(stderr, "user %s may not view the folder\n", user.c_str());
        std::exit(1);
      }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  pass();
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) times.push_back(pass());
  std::sort(times.begin(), times.end());
  std::printf("%.6f\n", times[times.size() / 2]);
  return 0;
}
