"""Evaluates a proxy auto-configuration script with Debian's pacparser.

Usage: pac_eval.py SCRIPT RESOLVER_JSON < queries
Each input line is "url<TAB>host"; each output line is FindProxyForURL's answer. The browser's
dnsResolve is replaced by a lookup in RESOLVER_JSON (name -> address) so that nothing leaves
the machine.
"""
import json
import sys
import warnings

warnings.simplefilter("ignore")
import pacparser  # noqa: E402


def main():
    with open(sys.argv[1], encoding="utf-8", errors="surrogateescape") as f:
        script = f.read()
    table = json.loads(sys.argv[2])
    script += "\nfunction dnsResolve(h){ var m = %s; return m.hasOwnProperty(h) ? m[h] : null; }\n" % (
        json.dumps(table))
    pacparser.init()
    try:
        pacparser.parse_pac_string(script)
    except Exception as e:  # pacparser raises a plain error on a syntax error
        print("PARSE-ERROR %s" % e)
        return 1
    for line in sys.stdin.read().splitlines():
        url, host = line.split("\t")
        print(pacparser.find_proxy(url, host))
    pacparser.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
