// File: one file in one folder, its content the blob named by Hash.
// FileVersion: a saved earlier content of a file. Plain values; JSON forms
// list the fields in declaration order.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>

#include "base/time.h"
#include "model/json_list.h"

namespace fernlow::model {

struct File {
  std::string ID;
  std::string Name;
  std::string Path;  // begins with "/", relative to the folder
  std::string Hash;
  int64_t Size = 0;  // bytes
  int64_t Version = 0;
  std::string OwnerID;
  std::string FolderID;
  ::fernlow::Timestamp CreatedAt;
  ::fernlow::Timestamp UpdatedAt;
};

struct FileVersion {
  std::string ID;
  std::string FileID;
  int64_t Version = 0;
  std::string Hash;
  int64_t Size = 0;
  std::string UpdatedBy;
  ::fernlow::Timestamp CreatedAt;
};

boost::json::object ToJson(const File& f);
boost::json::object ToJson(const FileVersion& v);

}  // namespace fernlow::model
