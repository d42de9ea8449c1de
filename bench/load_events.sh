#!/usr/bin/env bash
# Following a subtree's change log, beside its reference in the same run:
# GET /api/sync/events?subtree= over a tree of 1,000 folders (a tenth of
# them deleted, their events kept) against the same rows read by the
# equivalent indexed query in the sqlite3 shell on the same database.
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'kill $SERVER_PID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
EXTRA_CONFIG=$UNLIMITED_API
start_server "$work"
/usr/bin/python3 "$(dirname "$0")/events_client.py" "$SERVER_PORT" "$work"
