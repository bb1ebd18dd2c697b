#!/usr/bin/env python3
"""The web page of the browser test, on a second loopback origin (standard library only).

Usage: browser_page_server.py CORE_PORT REPORT_FILE
Listens on 127.0.0.1 port 0 and prints "ACCEPT 127.0.0.1:<n>". "/" is a page whose script tries to drive
the core port as a hostile page would - simple and preflighted POSTs to inner control
commands, a read of an inner message path - and loads the proxy script; it POSTs what each
attempt could see to "/report", which is written to REPORT_FILE.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from hv_peer_io import serve_pages  # noqa: E402

CORE = int(sys.argv[1])
REPORT = sys.argv[2]

PAGE = """<!doctype html><html><body><script>
const core = "http://127.0.0.1:%d";
const results = {};
async function attempt(name, make) {
  try {
    const response = await make();
    const text = await response.text();
    results[name] = "status " + response.status + " " + text.slice(0, 120);
  } catch (error) {
    results[name] = "error " + error;
  }
}
const logout = '{"uid": 0}';
const pin = '{"host": "pinned-by-page.test", "port": 443, "fingerprint": "%s"}';
(async () => {
  const inner = core + "/_inner/control/";
  await attempt("simple_userdata", () => fetch(inner + "session_set_userdata",
      {method: "POST", mode: "no-cors", body: logout, headers: {"Content-Type": "text/plain"}}));
  await attempt("preflight_userdata", () => fetch(inner + "session_set_userdata",
      {method: "POST", body: logout, headers: {"Content-Type": "application/json"}}));
  await attempt("simple_pin", () => fetch(inner + "ssl_fingerprint_put",
      {method: "POST", mode: "no-cors", body: pin, headers: {"Content-Type": "text/plain"}}));
  await attempt("preflight_pin", () => fetch(inner + "ssl_fingerprint_put",
      {method: "POST", body: pin, headers: {"Content-Type": "application/json"}}));
  await attempt("read_message", () => fetch(core + "/_inner/message/sac_get_portal"));
  await attempt("read_control", () => fetch(inner + "get_debug"));
  await attempt("pac", () => fetch(core + "/pac"));
  await fetch("/report", {method: "POST", body: JSON.stringify(results)});
})();
</script></body></html>
""" % (CORE, "ab" * 20)


serve_pages(lambda host: PAGE, REPORT)
