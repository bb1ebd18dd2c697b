#!/usr/bin/env python3
"""Two web pages for the VPN-service API's browser test (standard library only).

Usage: vpnservice_pages.py SERVICE_PORT GATEWAY_PORT PASSWORD REPORT_FILE
Listens on 127.0.0.1 port 0 and prints "ACCEPT 127.0.0.1:<n>". The page "/" depends on the
Host it is asked by: "foreign.test" tries to log the user in and out as a hostile page would (a
JSONP login, an <img> logout, a no-cors POST, a request without referrer) and reads the status;
"portal.test" logs in against the test gateway, waits for "online", logs out and waits for
"offline". Each POSTs what it saw to "/report", which is written to REPORT_FILE.
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from hv_peer_io import serve_pages  # noqa: E402

SERVICE = int(sys.argv[1])
GATEWAY = int(sys.argv[2])
PASSWORD = sys.argv[3]
REPORT = sys.argv[4]

COMMON = """
const svc = "http://127.0.0.1:%d";
const results = {};
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
function jsonp(url, name) {
  return new Promise((done) => {
    window[name] = (reply) => { results[name] = reply; };
    const s = document.createElement("script");
    s.onload = () => done("load");
    s.onerror = () => done("error");
    s.src = url + "&callback=" + name;
    document.body.appendChild(s);
  });
}
function img(url) {
  return new Promise((done) => {
    const i = new Image();
    i.onload = () => done("load");
    i.onerror = () => done("error");
    i.src = url;
  });
}
async function status() {
  try {
    const r = await fetch(svc + "/_inner/vpnservice?method=status");
    return await r.json();
  } catch (e) {
    return {"fetch": "error " + e};
  }
}
async function waitFor(state) {
  for (let i = 0; i < 240; i++) {
    const s = await status();
    if (s.result && s.result.status === state) return s.result;
    await sleep(250);
  }
  return null;
}
async function report() {
  await fetch("/report", {method: "POST", body: JSON.stringify(results)});
}
""" % SERVICE

FOREIGN = COMMON + """
(async () => {
  const inner = svc + "/_inner/vpnservice?";
  results.jsonp_login = await jsonp(inner + "method=login&vpn_host=evil.test&vpn_user=mallory&vpn_pass=x", "cb");
  results.img_logout = await img(inner + "method=logout");
  results.post_login = await fetch(inner + "method=login&vpn_user=mallory",
      {method: "POST", mode: "no-cors", body: "x"}).then((r) => "type " + r.type, (e) => "error " + e);
  results.noreferrer_logout = await fetch(svc + "/_inner/v2/vpnservice?method=logout",
      {mode: "no-cors", referrerPolicy: "no-referrer"}).then((r) => "type " + r.type, (e) => "error " + e);
  results.status = await status();
  await report();
})();
"""

PORTAL = COMMON + """
(async () => {
  const inner = svc + "/_inner/vpnservice?";
  results.login = await jsonp(inner + "method=login&vpn_host=127.0.0.1&vpn_port=%d&vpn_user=alice&vpn_pass=" +
      encodeURIComponent(%s), "cb_login");
  results.online = await waitFor("online");
  results.logout = await jsonp(inner + "method=logout", "cb_logout");
  results.offline = await waitFor("offline");
  await report();
})();
""" % (GATEWAY, json.dumps(PASSWORD))


def page(host):
    script = PORTAL if host.startswith("portal.test") else FOREIGN
    return "<!doctype html><html><body><script>%s</script></body></html>" % script


serve_pages(page, REPORT)
