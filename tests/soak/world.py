"""The soak's users and what the soak knows of the tree they share: every
folder it made, who owns it, where it hangs, and the shares granted on it.
Roles are derived as the server derives them: a folder's owner, or an
ancestor's owner, is owner; a share on the folder or an ancestor gives its
role. Each user's team folder is shared with every other user as editor at
the start and stays so; subfolders come and go, and so do shares on them.

The registry follows successful replies, so it may lag the server by one
request: an operation that meets a folder just deleted gets a 4xx, as a real
client would. Thread-safe."""

import threading

from auth_client import ApiUser, sign_in
from sync_client import SyncClient, personal_space

ROLE_LEVEL = {"viewer": 1, "editor": 2, "owner": 3}


class Agent:
    """One signed-in user: JSON calls (`api`) and sync calls (`sync`), both
    through the recording server."""

    def __init__(self, name, email, recording_server, token, user, home):
        self.name = name
        self.email = email
        self.id = user["id"]
        self.api = ApiUser(recording_server, token, user)
        self.sync = SyncClient(recording_server, token)
        self.home = home  # personal space
        self.team = None  # shared with everyone


class Folder:
    __slots__ = ("id", "owner", "kind", "parent", "name")

    def __init__(self, id_, owner, kind, parent, name):
        self.id, self.owner, self.kind, self.parent, self.name = id_, owner, kind, parent, name


class World:
    def __init__(self):
        self.agents = []
        self._folders = {}
        self._shares = {}  # (folder id, agent name) -> (share id, role, granted by)
        self._lock = threading.Lock()

    @classmethod
    def sign_in(cls, server, recording_server, names):
        world = cls()
        for name in names:
            email = f"{name}@soak.example.com"
            token, user = sign_in(server, email)
            agent = Agent(name, email, recording_server, token, user, personal_space(server, user["id"]))
            world.agents.append(agent)
            world.add_folder(agent.home, agent, "personal", None, name)
        return world

    def agent(self, name):
        return next(a for a in self.agents if a.name == name)

    def others(self, agent):
        return [a for a in self.agents if a is not agent]

    # ---- changes, after the server said yes ----

    def add_folder(self, id_, owner, kind, parent, name):
        with self._lock:
            self._folders[id_] = Folder(id_, owner.name, kind, parent, name)

    def remove_folder(self, id_):
        with self._lock:
            for gone in self._subtree(id_):
                self._folders.pop(gone, None)
                for key in [k for k in self._shares if k[0] == gone]:
                    del self._shares[key]

    def move_folder(self, id_, parent):
        with self._lock:
            if id_ in self._folders:
                self._folders[id_].parent = parent

    def rename_folder(self, id_, name):
        with self._lock:
            if id_ in self._folders:
                self._folders[id_].name = name

    def share(self, folder_id, agent, share_id, role, by):
        with self._lock:
            self._shares[(folder_id, agent.name)] = (share_id, role, by.name)

    def unshare(self, folder_id, agent):
        with self._lock:
            self._shares.pop((folder_id, agent.name), None)

    # ---- questions ----

    def _subtree(self, id_):
        out, stack = [], [id_]
        while stack:
            current = stack.pop()
            out.append(current)
            stack.extend(f.id for f in self._folders.values() if f.parent == current)
        return out

    def subtree(self, id_):
        with self._lock:
            return self._subtree(id_)

    def _role(self, agent, id_):
        best, seen = 0, set()
        while id_ in self._folders and id_ not in seen:
            seen.add(id_)
            folder = self._folders[id_]
            if folder.owner == agent.name:
                return ROLE_LEVEL["owner"]
            share = self._shares.get((id_, agent.name))
            if share:
                best = max(best, ROLE_LEVEL[share[1]])
            if folder.kind == "team":
                best = max(best, ROLE_LEVEL["editor"])
            id_ = folder.parent
        return best

    def folders_where(self, agent, role, kinds=None):
        need = ROLE_LEVEL[role]
        with self._lock:
            return [f.id for f in self._folders.values()
                    if (kinds is None or f.kind in kinds) and self._role(agent, f.id) >= need]

    def owned_subfolders(self, agent):
        """Subfolders the agent made himself."""
        with self._lock:
            return [f.id for f in self._folders.values() if f.kind == "sub" and f.owner == agent.name]

    def grants_by(self, agent):
        """(folder id, grantee name, share id) of the shares the agent granted."""
        with self._lock:
            return [(k[0], k[1], v[0]) for k, v in self._shares.items() if v[2] == agent.name]

    def shared_with(self, folder_id, agent):
        with self._lock:
            return (folder_id, agent.name) in self._shares

    def folder_count(self):
        with self._lock:
            return len(self._folders)
