#include "store/migrations.h"

namespace fernlow::store {

namespace {

// Users, folders, files, user shares and the change log.
constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE users (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL DEFAULT '',
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE folders (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    path TEXT NOT NULL,
    owner_id TEXT NOT NULL REFERENCES users(id),
    parent_id TEXT REFERENCES folders(id) ON DELETE CASCADE,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX idx_folders_path_owner ON folders(path, owner_id);
CREATE INDEX idx_folders_parent ON folders(parent_id);

CREATE TABLE files (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    path TEXT NOT NULL,
    hash TEXT NOT NULL,
    size INTEGER NOT NULL,
    version INTEGER NOT NULL DEFAULT 1,
    owner_id TEXT NOT NULL REFERENCES users(id),
    folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX idx_files_path_folder ON files(path, folder_id);
CREATE INDEX idx_files_folder ON files(folder_id);
CREATE INDEX idx_files_hash ON files(hash);

CREATE TABLE shares (
    id TEXT PRIMARY KEY,
    folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    role TEXT NOT NULL CHECK(role IN ('viewer', 'editor', 'owner')),
    created_by TEXT NOT NULL REFERENCES users(id),
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(folder_id, user_id)
);
CREATE INDEX idx_shares_user ON shares(user_id);
CREATE INDEX idx_shares_folder ON shares(folder_id);

CREATE TABLE sync_events (
    id TEXT PRIMARY KEY,
    file_id TEXT REFERENCES files(id) ON DELETE SET NULL,
    folder_id TEXT REFERENCES folders(id) ON DELETE SET NULL,
    user_id TEXT NOT NULL REFERENCES users(id),
    action TEXT NOT NULL CHECK(action IN ('create', 'update', 'delete', 'move', 'rename', 'conflict')),
    path TEXT,
    metadata TEXT,
    timestamp DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_events_timestamp ON sync_events(timestamp);
CREATE INDEX idx_events_folder ON sync_events(folder_id);
)sql";

// Account roles, groups, group shares, the audit log and the trash.
constexpr std::string_view kMigration2 = R"sql(
ALTER TABLE users ADD COLUMN role TEXT NOT NULL DEFAULT 'member' CHECK(role IN ('member', 'admin'));
ALTER TABLE users ADD COLUMN disabled INTEGER NOT NULL DEFAULT 0;

CREATE TABLE groups_ (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    owner_id TEXT NOT NULL REFERENCES users(id),
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE group_members (
    group_id TEXT NOT NULL REFERENCES groups_(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    role TEXT NOT NULL DEFAULT 'member' CHECK(role IN ('member', 'admin')),
    joined_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (group_id, user_id)
);
CREATE INDEX idx_group_members_user ON group_members(user_id);

ALTER TABLE shares ADD COLUMN group_id TEXT REFERENCES groups_(id) ON DELETE CASCADE;
CREATE INDEX idx_shares_group ON shares(group_id);

CREATE TABLE audit_logs (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id),
    action TEXT NOT NULL,
    resource TEXT NOT NULL DEFAULT '',
    detail TEXT NOT NULL DEFAULT '',
    ip TEXT NOT NULL DEFAULT '',
    timestamp DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_audit_user ON audit_logs(user_id);
CREATE INDEX idx_audit_timestamp ON audit_logs(timestamp);
CREATE INDEX idx_audit_action ON audit_logs(action);

CREATE TABLE trash (
    id TEXT PRIMARY KEY,
    original_type TEXT NOT NULL CHECK(original_type IN ('file', 'folder')),
    original_id TEXT NOT NULL,
    name TEXT NOT NULL,
    path TEXT NOT NULL,
    deleted_by TEXT NOT NULL REFERENCES users(id),
    deleted_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    expires_at DATETIME NOT NULL,
    metadata TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX idx_trash_deleted_by ON trash(deleted_by);
CREATE INDEX idx_trash_expires ON trash(expires_at);
)sql";

// Pending login codes (stored as digests).
constexpr std::string_view kMigration3 = R"sql(
CREATE TABLE IF NOT EXISTS verification_codes (
    email TEXT PRIMARY KEY,
    code TEXT NOT NULL,
    expires_at DATETIME NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_verification_codes_expires ON verification_codes(expires_at);
)sql";

// Cached folder hash of the hash tree.
constexpr std::string_view kMigration4 = R"sql(
ALTER TABLE folders ADD COLUMN merkle_hash TEXT NOT NULL DEFAULT '';
)sql";

// Spaces and restricted folders; saved earlier versions of files.
constexpr std::string_view kMigration5 = R"sql(
ALTER TABLE folders ADD COLUMN space_type TEXT NOT NULL DEFAULT '' CHECK(space_type IN ('', 'personal', 'department', 'project'));
ALTER TABLE folders ADD COLUMN restricted INTEGER NOT NULL DEFAULT 0;

CREATE TABLE file_versions (
    id TEXT PRIMARY KEY,
    file_id TEXT NOT NULL,
    version INTEGER NOT NULL,
    hash TEXT NOT NULL,
    size INTEGER NOT NULL,
    updated_by TEXT NOT NULL REFERENCES users(id),
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_file_versions_file ON file_versions(file_id);
CREATE INDEX idx_file_versions_file_version ON file_versions(file_id, version);
)sql";

// Group shares without a user: SQLite cannot drop NOT NULL from a column, so
// shares is rebuilt and its rows copied over. Nothing references shares, so
// dropping it with foreign keys enforced is safe. Then the space a folder
// belongs to, and group hierarchy and type.
constexpr std::string_view kMigration6 = R"sql(
CREATE TABLE shares_new (
    id TEXT PRIMARY KEY,
    folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    user_id TEXT REFERENCES users(id) ON DELETE CASCADE,
    group_id TEXT REFERENCES groups_(id) ON DELETE CASCADE,
    role TEXT NOT NULL CHECK(role IN ('viewer', 'editor', 'owner')),
    created_by TEXT NOT NULL REFERENCES users(id),
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(folder_id, user_id)
);
INSERT INTO shares_new SELECT id, folder_id, user_id, group_id, role, created_by, created_at FROM shares;
DROP TABLE shares;
ALTER TABLE shares_new RENAME TO shares;
CREATE INDEX idx_shares_user ON shares(user_id);
CREATE INDEX idx_shares_folder ON shares(folder_id);
CREATE INDEX idx_shares_group ON shares(group_id);

ALTER TABLE folders ADD COLUMN space_id TEXT REFERENCES folders(id);
CREATE INDEX idx_folders_space ON folders(space_id);

ALTER TABLE groups_ ADD COLUMN parent_id TEXT REFERENCES groups_(id);
ALTER TABLE groups_ ADD COLUMN type TEXT NOT NULL DEFAULT '' CHECK(type IN ('', 'system'));
CREATE INDEX idx_groups_parent ON groups_(parent_id);
)sql";

// Verification attempts per login code, so that a code is spent after a
// few wrong guesses instead of standing a million of them.
constexpr std::string_view kMigration7 = R"sql(
ALTER TABLE verification_codes ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;
)sql";

// The number of audit entries, kept by triggers: the audit page reports the
// unfiltered total, and counting a table of millions of entries on every
// page costs more than reading the page itself.
constexpr std::string_view kMigration8 = R"sql(
CREATE TABLE audit_log_count (total INTEGER NOT NULL);
INSERT INTO audit_log_count (total) SELECT COUNT(*) FROM audit_logs;
CREATE TRIGGER audit_logs_count_insert AFTER INSERT ON audit_logs BEGIN
  UPDATE audit_log_count SET total = total + 1;
END;
CREATE TRIGGER audit_logs_count_delete AFTER DELETE ON audit_logs BEGIN
  UPDATE audit_log_count SET total = total - 1;
END;
)sql";

// Foreign keys and folder deletion. Every foreign key with an ON DELETE
// action makes each deleted parent row look up its referencing rows, so
// the referencing column leads an index; sync_events.file_id was the one
// without: each deleted file scanned the whole event log inside the
// deletion's transaction. Checked, each already led by an index:
// folders.parent_id, files.folder_id, shares.folder_id, shares.user_id,
// shares.group_id, sync_events.folder_id, group_members.group_id (its
// primary key), group_members.user_id; and, without an action but with
// parents that are deleted, folders.space_id and groups_.parent_id. The keys
// into users need none: no account row is ever deleted.
//
// A folder being deleted is marked with the user deleting it (the subtree
// is removed in bounded transactions, and a start-up finishes a deletion a
// stop interrupted). The triggers keep anything from entering a marked
// subtree, or leaving it, while it is taken apart.
constexpr std::string_view kMigration9 = R"sql(
CREATE INDEX idx_events_file ON sync_events(file_id);

ALTER TABLE folders ADD COLUMN deleting_by TEXT;
CREATE INDEX idx_folders_deleting ON folders(id) WHERE deleting_by IS NOT NULL;

CREATE TRIGGER files_refuse_insert_into_deleting BEFORE INSERT ON files
WHEN (SELECT deleting_by FROM folders WHERE id = NEW.folder_id) IS NOT NULL BEGIN
  SELECT RAISE(ABORT, 'folder is being deleted');
END;
CREATE TRIGGER files_refuse_move_across_deleting BEFORE UPDATE OF folder_id ON files
WHEN (SELECT deleting_by FROM folders WHERE id = NEW.folder_id) IS NOT NULL
  OR (SELECT deleting_by FROM folders WHERE id = OLD.folder_id) IS NOT NULL BEGIN
  SELECT RAISE(ABORT, 'folder is being deleted');
END;
CREATE TRIGGER folders_refuse_insert_into_deleting BEFORE INSERT ON folders
WHEN (SELECT deleting_by FROM folders WHERE id = NEW.parent_id) IS NOT NULL BEGIN
  SELECT RAISE(ABORT, 'folder is being deleted');
END;
CREATE TRIGGER folders_refuse_move_across_deleting BEFORE UPDATE OF parent_id ON folders
WHEN (SELECT deleting_by FROM folders WHERE id = NEW.parent_id) IS NOT NULL OR OLD.deleting_by IS NOT NULL BEGIN
  SELECT RAISE(ABORT, 'folder is being deleted');
END;
)sql";

// The change log keeps the folder each event was written for. folder_id is
// a foreign key, cleared when the folder goes, so that a client following
// the folder above could never read what left with it; log_folder_id holds
// the same folder and is never cleared (the trigger fills it for any writer
// that names only folder_id). also_folder_id names a second folder whose
// followers see the event: the new parent of a moved folder.
//
// A deleted folder leaves a tombstone: where it stood (its parent) and
// what its role resolution needs (owner, space, restricted flag), so that
// a client following a subtree by its root still finds the events of the
// folders deleted below it, and only when it may view them.
constexpr std::string_view kMigration10 = R"sql(
ALTER TABLE sync_events ADD COLUMN log_folder_id TEXT;
ALTER TABLE sync_events ADD COLUMN also_folder_id TEXT;
UPDATE sync_events SET log_folder_id = folder_id;
CREATE INDEX idx_events_log_folder ON sync_events(log_folder_id);
CREATE INDEX idx_events_also_folder ON sync_events(also_folder_id) WHERE also_folder_id IS NOT NULL;
CREATE TRIGGER sync_events_keep_log_folder AFTER INSERT ON sync_events
WHEN NEW.log_folder_id IS NULL AND NEW.folder_id IS NOT NULL BEGIN
  UPDATE sync_events SET log_folder_id = NEW.folder_id WHERE rowid = NEW.rowid;
END;

CREATE TABLE folder_tombstones (
    id TEXT PRIMARY KEY,
    parent_id TEXT,
    owner_id TEXT NOT NULL,
    space_id TEXT,
    restricted INTEGER NOT NULL DEFAULT 0,
    deleted_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_folder_tombstones_parent ON folder_tombstones(parent_id);
)sql";

// Whether a blob is still referred to asks the versions by hash: on every
// clean-up after a purge and for each blob the start-up sweep of orphans
// looks at, a scan of all versions without this index.
constexpr std::string_view kMigration11 = R"sql(
CREATE INDEX idx_file_versions_hash ON file_versions(hash);
)sql";

constexpr Migration kMigrations[] = {
    {1, kMigration1}, {2, kMigration2}, {3, kMigration3}, {4, kMigration4},   {5, kMigration5},   {6, kMigration6},
    {7, kMigration7}, {8, kMigration8}, {9, kMigration9}, {10, kMigration10}, {11, kMigration11},
};

}  // namespace

// The array converts to a span that takes its length from the array type, 8 at present, so a new
// entry shows up here with no count to adjust. Nothing is copied: the span points at the constant
// array, and each `sql` view at a string literal, both of which live as long as the program, so a
// caller may keep either. Each script has to reach SQLite as whole text or be split by SQLite's
// own parser; cutting it at semicolons would break version 8, whose trigger bodies hold a
// semicolon between BEGIN and END.
std::span<const Migration> Migrations() { return kMigrations; }

}  // namespace fernlow::store
