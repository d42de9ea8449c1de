#!/usr/bin/env bash
# The audit log page of the administration console on a table of 1,000,000
# entries, against a plain indexed SELECT of the same page in the sqlite3
# shell on the same file, in the same run.
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'kill $SERVER_PID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
EXTRA_CONFIG="$UNLIMITED_API
admin:
  email: \"admin@bench.example\""
start_server "$work"
/usr/bin/python3 "$(dirname "$0")/audit_client.py" "$SERVER_PORT" "$work"
