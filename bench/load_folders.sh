#!/usr/bin/env bash
# Folder tree work at scale, each figure beside its reference in the same
# run: moving a folder with 10,000 descendant folders and 100,000 files
# (every path below it rewritten) against the same rewrite as one UPDATE in
# the sqlite3 shell on a copy of the same database; and reading a tree of
# 10,000 folders against the sqlite3 shell reading the same rows as JSON,
# with the server's resident memory.
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'kill $SERVER_PID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
EXTRA_CONFIG=$UNLIMITED_API
start_server "$work"
/usr/bin/python3 "$(dirname "$0")/folders_client.py" "$SERVER_PORT" "$work" "$SERVER_PID"
