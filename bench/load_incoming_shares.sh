#!/usr/bin/env bash
# The folders shared with a user at scale: GET /api/shares/incoming for a
# user who holds 1,000 incoming shares (in his name, through a group three
# levels up, and both), among shares to other users, against the same
# indexed query run in the sqlite3 shell (JSON output) on the same database.
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'kill $SERVER_PID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
EXTRA_CONFIG=$TRANSFER_LIMITS  # seven sign-ins, then requests the limiters never meet
start_server "$work"
/usr/bin/python3 "$(dirname "$0")/incoming_shares_client.py" "$SERVER_PORT" "$work"
