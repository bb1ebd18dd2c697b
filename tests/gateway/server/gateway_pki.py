"""Test certificates for the test gateway, made with the openssl command line at test time.

Files written into the work folder (made once, reused while they are there):
  ca.pem / ca.key             the test CA
  server.pem / server.key     the gateway's certificate (gateway.test, localhost, 127.0.0.1, ::1)
  alt.pem / alt.key           a second certificate of the same CA and names, another key: served
                              when the client asks for "alt.gateway.test", for pin mismatches
  client.pem / client.key     a client certificate of the same CA
  client.p12                  the client certificate and key as PKCS#12, pass phrase "test"
"""

import os
import subprocess

SERVER_NAMES = "DNS:gateway.test,DNS:localhost,IP:127.0.0.1,IP:::1"
ALT_NAMES = "DNS:alt.gateway.test," + SERVER_NAMES
P12_PASS = "test"


def _run(args, cwd):
    subprocess.run(["openssl"] + args, cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _key(name, cwd):
    _run(["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
          "-out", name + ".key"], cwd)


def _issue(name, cn, sans, usage, cwd):
    _key(name, cwd)
    ext = os.path.join(cwd, name + ".ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n")
        f.write("extendedKeyUsage=%s\n" % usage)
        if sans:
            f.write("subjectAltName=%s\n" % sans)
    _run(["req", "-new", "-key", name + ".key", "-subj", "/CN=" + cn, "-out", name + ".csr"], cwd)
    _run(["x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
          "-CAcreateserial", "-days", "3", "-sha256", "-extfile", name + ".ext",
          "-out", name + ".pem"], cwd)


def ensure(workdir):
    os.makedirs(workdir, exist_ok=True)
    if os.path.exists(os.path.join(workdir, "client.p12")):
        return
    _key("ca", workdir)
    _run(["req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=HV Test CA", "-days", "3",
          "-sha256", "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", "ca.pem"], workdir)
    _issue("server", "gateway.test", SERVER_NAMES, "serverAuth", workdir)
    _issue("alt", "gateway.test", ALT_NAMES, "serverAuth", workdir)
    _issue("client", "hv-test-user", None, "clientAuth", workdir)
    _run(["pkcs12", "-export", "-in", "client.pem", "-inkey", "client.key",
          "-passout", "pass:" + P12_PASS, "-out", "client.p12.tmp"], workdir)
    # Written last under its final name: its presence means the whole set is complete.
    os.replace(os.path.join(workdir, "client.p12.tmp"), os.path.join(workdir, "client.p12"))
