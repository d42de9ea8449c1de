#!/usr/bin/env bash
# Deleting a folder of 20,000 files while another user uploads, each figure
# beside its reference in the same run: the deletion through the API
# against one DELETE of the same rows in the sqlite3 shell on a copy of the
# same database, and the other user's slowest upload meanwhile against his
# median upload on the idle server.
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'kill $SERVER_PID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
EXTRA_CONFIG=$UNLIMITED_API
start_server "$work"
/usr/bin/python3 "$(dirname "$0")/folder_delete_client.py" "$SERVER_PORT" "$work"
