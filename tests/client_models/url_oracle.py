# Reads one URL per line and prints, per line, how urllib.parse reads it, as JSON: scheme, host
# name, port (null when none), path and the query's "name=value" pairs split at "&" and the
# first "=", taken as they stand (the sign-on pages read "+" as a character, not a blank).
import json
import sys
import urllib.parse

for line in sys.stdin.read().split("\n")[:-1]:
    parts = urllib.parse.urlsplit(line)
    pairs = [piece.split("=", 1) for piece in parts.query.split("&")] if parts.query else []
    print(json.dumps({"scheme": parts.scheme, "host": parts.hostname, "port": parts.port,
                      "path": parts.path, "query": pairs}))
