// JSON forms of the domain records: keys in field order, embedded records'
// keys first, and the omission rules stated beside each ToJson declaration.
#include <boost/json/array.hpp>

#include <string>
#include <vector>

#include "base/json.h"

#include "model/audit.h"
#include "model/event.h"
#include "model/file.h"
#include "model/folder.h"
#include "model/group.h"
#include "model/json_fields.h"
#include "model/share.h"
#include "model/trash.h"
#include "model/user.h"

namespace fernlow::model {

using detail::PutIfNotEmpty;
using detail::PutIfPresent;
using detail::PutOptional;
using detail::PutTime;

// boost::json::object writes its keys in insertion order, so the order of these calls is the order
// clients see. The reserve counts here are the most keys a record can have; they are capacity
// only, so a stale count costs a reallocation and changes no output.
boost::json::object ToJson(const User& u) {
  boost::json::object o;
  o.reserve(6);
  o.emplace("id", u.ID);
  o.emplace("email", u.Email);
  o.emplace("name", u.Name);
  o.emplace("role", ToText(u.Role));
  o.emplace("disabled", u.Disabled);
  PutTime(o, "created_at", u.CreatedAt);
  return o;
}

boost::json::object ToJson(const Folder& f) {
  boost::json::object o;
  o.reserve(11);
  o.emplace("id", f.ID);
  o.emplace("name", f.Name);
  o.emplace("path", f.Path);
  o.emplace("owner_id", f.OwnerID);
  PutOptional(o, "parent_id", f.ParentID);
  PutIfPresent(o, "space_id", f.SpaceID);
  // Omission hangs on the text, not the enumerator: a space type whose ToText is empty loses its
  // key, which is how None disappears.
  PutIfNotEmpty(o, "space_type", ToText(f.SpaceType));
  o.emplace("restricted", f.Restricted);
  PutIfNotEmpty(o, "merkle_hash", f.MerkleHash);
  PutTime(o, "created_at", f.CreatedAt);
  PutTime(o, "updated_at", f.UpdatedAt);
  return o;
}

// Walks the tree depth first with an explicit stack, so nesting depth uses heap rather than call
// stack. A root with leaf children A and B gives {root keys,"children":[{A keys},{B keys}]}.
std::string WriteTreeJson(const FolderTree& t) {
  std::string out;
  // A node whose folder keys are written and whose children are being
  // written; `next` is the index of the next child.
  struct Open {
    // Borrowed from the caller's tree, which must stay unchanged until the text is complete.
    const FolderTree* node;
    size_t next;
  };
  auto openNode = [&out](const FolderTree& node, std::vector<Open>& stack) {
    AppendJson(out, ToJson(node.Folder));
    // Relies on AppendJson ending exactly at the object's brace. A folder always has keys such as
    // "id", so the leading comma of "children" or "files" is always valid.
    out.pop_back();  // the closing brace comes after children and files
    if (!node.Children.empty()) out.append(R"(,"children":[)");
    stack.push_back({&node, 0});
  };
  std::vector<Open> stack;
  openNode(t, stack);
  while (!stack.empty()) {
    Open& top = stack.back();
    const FolderTree& node = *top.node;
    if (top.next < node.Children.size()) {
      // The first child (next 0) follows the bracket directly; the second (next 1) gets a comma
      // before it.
      if (top.next > 0) out.push_back(',');
      // The index advances before the push, because the push may reallocate the stack and leave
      // `top` dangling. `child` points into the tree and stays valid.
      const FolderTree& child = node.Children[top.next++];
      openNode(child, stack);  // may move `top`; not used again below
      continue;
    }
    // Reached once per node, after its last child has been closed, or at once for a node without
    // children.
    if (!node.Children.empty()) out.push_back(']');
    // Without this test ToJsonList would write "files":null for an empty folder. Only one folder's
    // files are held as JSON values at a time.
    if (!node.Files.empty()) {
      out.append(R"(,"files":)");
      AppendJson(out, ToJsonList(node.Files));
    }
    out.push_back('}');
    stack.pop_back();
  }
  return out;
}

boost::json::object ToJson(const File& f) {
  boost::json::object o;
  o.reserve(10);
  o.emplace("id", f.ID);
  o.emplace("name", f.Name);
  o.emplace("path", f.Path);
  o.emplace("hash", f.Hash);
  // Written as a 64-bit integer; a client that reads numbers as doubles loses exactness above
  // 2^53.
  o.emplace("size", f.Size);
  o.emplace("version", f.Version);
  o.emplace("owner_id", f.OwnerID);
  o.emplace("folder_id", f.FolderID);
  PutTime(o, "created_at", f.CreatedAt);
  PutTime(o, "updated_at", f.UpdatedAt);
  return o;
}

boost::json::object ToJson(const FileVersion& v) {
  boost::json::object o;
  o.reserve(7);
  o.emplace("id", v.ID);
  o.emplace("file_id", v.FileID);
  o.emplace("version", v.Version);
  o.emplace("hash", v.Hash);
  o.emplace("size", v.Size);
  o.emplace("updated_by", v.UpdatedBy);
  PutTime(o, "created_at", v.CreatedAt);
  return o;
}

boost::json::object ToJson(const Share& s) {
  boost::json::object o;
  o.reserve(9);
  o.emplace("id", s.ID);
  o.emplace("folder_id", s.FolderID);
  PutOptional(o, "user_id", s.UserID);
  PutOptional(o, "group_id", s.GroupID);
  o.emplace("role", ToText(s.Role));
  o.emplace("created_by", s.CreatedBy);
  PutTime(o, "created_at", s.CreatedAt);
  PutIfPresent(o, "user_email", s.UserEmail);
  PutIfPresent(o, "group_name", s.GroupName);
  return o;
}

boost::json::object ToJson(const IncomingShare& s) {
  boost::json::object o;
  o.reserve(5);
  o.emplace("folder", ToJson(s.Folder));
  o.emplace("role", ToText(s.Role));
  o.emplace("shared_by", boost::json::object{{"id", s.OwnerID}, {"email", s.OwnerEmail}, {"name", s.OwnerName}});
  // Tests presence, not content, as PutOptional does below, so "via" is "group" exactly when
  // "group_id" is not null.
  o.emplace("via", s.GroupID ? "group" : "user");
  PutOptional(o, "group_id", s.GroupID);
  return o;
}

boost::json::object ToJson(const Group& g) {
  boost::json::object o;
  o.reserve(8);
  o.emplace("id", g.ID);
  o.emplace("name", g.Name);
  o.emplace("description", g.Description);
  o.emplace("owner_id", g.OwnerID);
  PutOptional(o, "parent_id", g.ParentID);
  PutIfNotEmpty(o, "type", ToText(g.Type));
  PutTime(o, "created_at", g.CreatedAt);
  PutTime(o, "updated_at", g.UpdatedAt);
  return o;
}

// ToJsonList finds this overload by argument-dependent lookup, so it must stay in the record's
// namespace.
boost::json::object ToJson(const GroupMemberInfo& m) {
  boost::json::object o;
  o.reserve(5);
  o.emplace("user_id", m.UserID);
  o.emplace("email", m.Email);
  o.emplace("name", m.Name);
  o.emplace("role", ToText(m.Role));
  PutTime(o, "joined_at", m.JoinedAt);
  return o;
}

boost::json::object ToJson(const GroupWithMembers& g) {
  boost::json::object o = ToJson(g.Group);
  // Added after the group's own keys, so it comes last. A group with a "type" already fills the
  // eight reserved places, and this ninth key makes the object grow.
  o.emplace("members", ToJsonList(g.Members));
  return o;
}

// All eight keys are present in every event; an absent file or folder shows as null.
boost::json::object ToJson(const SyncEvent& e) {
  boost::json::object o;
  o.reserve(8);
  o.emplace("id", e.ID);
  PutOptional(o, "file_id", e.FileID);
  PutOptional(o, "folder_id", e.FolderID);
  o.emplace("user_id", e.UserID);
  o.emplace("action", ToText(e.Action));
  o.emplace("path", e.Path);
  o.emplace("metadata", e.Metadata);
  PutTime(o, "timestamp", e.Timestamp);
  return o;
}

boost::json::object ToJson(const TrashItem& t) {
  boost::json::object o;
  o.reserve(9);
  o.emplace("id", t.ID);
  o.emplace("original_type", ToText(t.OriginalType));
  o.emplace("original_id", t.OriginalID);
  o.emplace("name", t.Name);
  o.emplace("path", t.Path);
  o.emplace("deleted_by", t.DeletedBy);
  PutTime(o, "deleted_at", t.DeletedAt);
  PutTime(o, "expires_at", t.ExpiresAt);
  // Goes out as a JSON string holding the document's text, not as a nested object, so a client has
  // to parse it a second time.
  o.emplace("metadata", t.Metadata);
  return o;
}

boost::json::object ToJson(const AuditLog& a) {
  boost::json::object o;
  o.reserve(7);
  o.emplace("id", a.ID);
  o.emplace("user_id", a.UserID);
  o.emplace("action", ToText(a.Action));
  o.emplace("resource", a.Resource);
  o.emplace("detail", a.Detail);
  o.emplace("ip", a.IP);
  PutTime(o, "timestamp", a.Timestamp);
  return o;
}

}  // namespace fernlow::model
