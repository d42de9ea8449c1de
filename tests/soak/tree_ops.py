"""The operations on the tree around the files: folders made, renamed, moved
and deleted; shares granted and revoked; the trash listed, restored from
and purged. Same contract as file_ops: take the worker's context, return
the outcome's name, raise Outcome on a refusal."""

import json

from saving import Outcome, refused

# Subfolders a user keeps at most; past it he deletes rather than makes.
MAX_OWN_SUBFOLDERS = 10


def folder_create(ctx):
    if len(ctx.world.owned_subfolders(ctx.agent)) >= MAX_OWN_SUBFOLDERS:
        return folder_delete(ctx)
    parent = ctx.rng.choice(ctx.world.folders_where(ctx.agent, "editor"))
    name = "d%d" % ctx.rng.randint(0, 999)
    r, made = ctx.agent.api.call("POST", "/api/folders", {"name": name, "parent_id": parent})
    if r.status != 201:
        raise refused(r)
    ctx.world.add_folder(made["id"], ctx.agent, "sub", parent, name)
    return "ok"


def own_subfolder(ctx):
    mine = ctx.world.owned_subfolders(ctx.agent)
    if not mine:
        raise Outcome("no folder")
    return ctx.rng.choice(mine)


def change_folder(ctx, folder, change):
    r, _ = ctx.agent.api.call("PUT", "/api/folders/" + folder, change)
    if r.status != 200:
        raise refused(r)


def folder_rename(ctx):
    folder, name = own_subfolder(ctx), "r%d" % ctx.rng.randint(0, 999)
    change_folder(ctx, folder, {"name": name})
    ctx.world.rename_folder(folder, name)
    return "ok"


def folder_move(ctx):
    folder = own_subfolder(ctx)
    below = set(ctx.world.subtree(folder))
    targets = [f for f in ctx.world.folders_where(ctx.agent, "editor") if f not in below]
    if not targets:
        raise Outcome("no target")
    target = ctx.rng.choice(targets)
    change_folder(ctx, folder, {"parent_id": target})
    ctx.world.move_folder(folder, target)
    return "ok"


def folder_delete(ctx):
    """Deletes a subfolder the user owns (also one another user made inside
    a folder of his), files and all: they go to the trash."""
    candidates = [f for f in ctx.world.folders_where(ctx.agent, "owner", kinds=("sub",))]
    if not candidates:
        raise Outcome("no folder")
    folder = ctx.rng.choice(candidates)
    r = ctx.agent.api.server.request("DELETE", "/api/folders/" + folder, headers=ctx.agent.api.headers)
    if r.status != 204:
        raise refused(r)
    ctx.world.remove_folder(folder)
    return "ok"


def share_grant(ctx):
    folder = own_subfolder(ctx)
    others = [a for a in ctx.world.others(ctx.agent) if not ctx.world.shared_with(folder, a)]
    if not others:
        raise Outcome("all shared")
    target, role = ctx.rng.choice(others), ctx.rng.choice(["editor", "editor", "viewer"])
    r, share = ctx.agent.api.call("POST", "/api/shares", {"folder_id": folder, "email": target.email, "role": role})
    if r.status != 201:
        raise refused(r)
    ctx.world.share(folder, target, share["id"], role, ctx.agent)
    return role


def share_revoke(ctx):
    grants = ctx.world.grants_by(ctx.agent)
    if not grants:
        raise Outcome("no share")
    folder, grantee, share_id = ctx.rng.choice(grants)
    r = ctx.agent.api.server.request("DELETE", "/api/shares/" + share_id, headers=ctx.agent.api.headers)
    if r.status not in (200, 204):
        raise refused(r)
    ctx.world.unshare(folder, ctx.world.agent(grantee))
    return "ok"


def trash_entries(ctx):
    r, entries = ctx.agent.api.call("GET", "/api/trash")
    if r.status != 200:
        raise refused(r)
    return [e for e in entries or [] if e["original_type"] == "file"]


def trash_list(ctx):
    trash_entries(ctx)
    return "ok"


def some_entry(ctx):
    entries = trash_entries(ctx)
    if not entries:
        raise Outcome("empty trash")
    return ctx.rng.choice(entries)


def restored_name_clash(server, entry):
    """Whether the entry's path and its " (restored)" copy are both taken where
    it would land: the one case whose reply is 500 "restore failed" by rule."""
    meta = json.loads(entry["metadata"])
    path = meta.get("path", "")
    head, _, name = path.rpartition("/")
    stem, dot, ext = name.rpartition(".")
    copy = f"{head}/{stem} (restored).{ext}" if dot else f"{path} (restored)"
    with server.database() as conn:
        folder = conn.execute("SELECT id FROM folders WHERE id = ?", (meta.get("folder_id"),)).fetchone()
        if folder is None:
            owner = meta.get("folder_owner_id") or meta.get("owner_id")
            folder = conn.execute("SELECT id FROM folders WHERE owner_id = ? AND space_type = 'personal'",
                                  (owner,)).fetchone()
        if folder is None:
            return False
        taken = conn.execute("SELECT COUNT(*) FROM files WHERE folder_id = ? AND path IN (?, ?)",
                             (folder[0], path, copy)).fetchone()[0]
    return taken == 2


def trash_restore(ctx):
    entry = some_entry(ctx)
    route = f"/api/trash/{entry['id']}/restore"
    r, reply = ctx.agent.api.call("POST", route)
    if r.status == 500 and b"restore failed" in r.body and restored_name_clash(ctx.agent.api.server, entry):
        ctx.agent.api.server.excuse("POST", route)
        raise Outcome("name and restored name taken")
    if r.status != 200:
        raise refused(r)
    file = reply["file"]
    ctx.ledger.restored(entry["original_id"], file["id"])
    ctx.saver.acknowledge(ctx.agent, "trash_restore", file, f"trash restore {entry['id']} of {entry['original_id']}",
                          json.loads(entry["metadata"]).get("hash"))
    return "ok"


def trash_purge(ctx):
    entry = some_entry(ctx)
    r = ctx.agent.api.server.request("DELETE", "/api/trash/" + entry["id"], headers=ctx.agent.api.headers)
    if r.status != 200:
        raise refused(r)
    ctx.ledger.purged(entry["original_id"])
    return "ok"
