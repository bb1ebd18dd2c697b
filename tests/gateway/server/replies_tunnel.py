"""Scripted answers of the tunnel handshake (binary TLV body) and of the identity application's
messages (JSON bodies in the gateway's vocabulary).

REPLIES become the gateway's answers for tags that a test script does not name. NAMED holds
alternatives that a script names by text, for example
{"replies": {"0x01000002": "tunnel_huge_count"}}.
"""

NC_TUNNEL = 0x01000002
ORVKEY_LOGIN = 0x11000002
ORVKEY_GET_APPINFO = 0x11000003
ORVKEY_AUTH_APP = 0x11000004
ORVKEY_BACKUP_UPLOAD = 0x11000005
ORVKEY_BACKUP_DOWNLOAD = 0x11000006
ORVKEY_REFRESH_TOKEN = 0x11000007
ORVKEY_LOGOUT = 0x11000008
ORVKEY_GET_USERDATA = 0x11000009
ORVKEY_RESET_PASSWORD = 0x1100000B
ORVKEY_REQUEST_AUTH_CODE = 0x1100000D
ORVKEY_UNIQ_REGIST = 0x11000010
ORVKEY_PUSH_RESPOND = 0x11000011
ORVKEY_UNBIND_DEVICE = 0x11000013
SECTOKEN_LOGIN = 0x02000213


def s(text):
    return {"str": text}


def n(value):
    return {"u32": value}


def tunnel_items(ip="10.200.0.7", dns=("10.1.1.1", "fd00::53"), wins=("10.1.1.2",),
                 routes=(("10.0.0.0", "255.0.0.0"), ("172.16.0.0", "255.240.0.0"),
                         ("fd00::", "8")),
                 route_opt=0, route_auto=0, suffix="corp.test", ipv6="fd00::7"):
    """The handshake reply body: address, DNS list, WINS list, route pairs, option, mode,
    suffix, a reserved text and the IPv6 address."""
    route_items = []
    for addr, mask in routes:
        route_items += [s(addr), s(mask)]
    return ([s(ip), {"list": [s(d) for d in dns]}, {"list": [s(w) for w in wins]},
             n(len(routes))] + route_items +
            [n(route_opt), n(route_auto), s(suffix), s("reserved"), s(ipv6)])


LOGIN_BODY = {
    "version": "2.1", "status": 0, "message": "ok", "uid": 4242, "ticket": "access-1",
    "refresh_token": "refresh-1", "token_timeout": 3600, "username": "bob",
    "key": "JBSWY3DPEHPK3PXP", "digits": 8, "step": 60, "algorithm": "sha256",
    "rsa_key": "-----BEGIN PUBLIC KEY-----", "backup_enabled": 1, "backup_data": "1",
    "modify_pass_enabled": 1, "login_step": 2, "password_policy": {"pass_min": 10},
    "app_list": [{"app_id": "A1", "app_name": "Mail", "login_uri": "https://mail.test"}],
    "extra_site": "north", "push_list": [{"sid": "p1"}], "device_list": [],
}

REPLIES = {
    NC_TUNNEL: {"result": 0, "tlv": tunnel_items()},
    ORVKEY_LOGIN: {"result": 0, "json": LOGIN_BODY},
    SECTOKEN_LOGIN: {"result": 0, "json": LOGIN_BODY},
    ORVKEY_GET_USERDATA: {"result": 0, "json": LOGIN_BODY},
    ORVKEY_GET_APPINFO: {"result": 0, "json": {
        "app_id": "A1", "sid": "S1", "type": 2, "app_name": "Mail", "login_hint": "hint",
        "transmit_name": "bob", "password_policy": "{\"pass_min\": 12}"}},
    ORVKEY_AUTH_APP: {"result": 0, "json": {"app_id": "A1", "sid": "S1", "uid": 4242,
                                            "verify_token": "vt"}},
    ORVKEY_BACKUP_UPLOAD: {"result": 0, "json": {"status": 0}},
    ORVKEY_BACKUP_DOWNLOAD: {"result": 0, "json": {"backup_data": "QkFDS1VQ"}},
    ORVKEY_REFRESH_TOKEN: {"result": 0, "json": {"ticket": "access-2", "refresh_token": "r2"}},
    ORVKEY_LOGOUT: {"result": 0, "json": {"status": 0}},
    ORVKEY_RESET_PASSWORD: {"result": 0, "json": {"status": 0, "message": "changed"}},
    ORVKEY_REQUEST_AUTH_CODE: {"result": 0, "json": {"code": "C-77"}},
    ORVKEY_UNIQ_REGIST: {"result": 0, "json": {
        "guid": "G-1", "token": "tok", "key": "k" * 60, "expires_in": 600, "offset": -4,
        "login_hint": "welcome"}},
    ORVKEY_PUSH_RESPOND: {"result": 0, "json": {"status": 0}},
    ORVKEY_UNBIND_DEVICE: {"result": 0, "json": {"status": 0}},
}

NAMED = {
    # The default handshake answer, for scripts that list answers in turn.
    "tunnel_ok": {"result": 0, "tlv": tunnel_items()},
    # Only the address, then the frame ends.
    "tunnel_address_only": {"result": 0, "tlv": [s("10.200.0.8")]},
    # A DNS count of 2^32 - 1 with two entries there: the frame's end ends the list.
    "tunnel_huge_count": {"result": 0, "tlv": [s("10.200.0.9"), n(0xFFFFFFFF), s("10.1.1.1"),
                                               s("10.1.1.3")]},
    # A route list whose count and last text run past the frame.
    "tunnel_truncated": {"result": 0, "tlv": [s("10.200.0.10"), n(0), n(0), n(1000),
                                              s("10.0.0.0"), {"hex": "000000ff6162"}]},
    # The whole default reply in nine pieces.
    "tunnel_split": {"result": 0, "tlv": tunnel_items(), "fault": "split", "pieces": 9,
                     "pause_ms": 2},
    # Route mode 1 (no gateway routes) with route option 2^32 - 1.
    "tunnel_route_auto": {"result": 0, "tlv": tunnel_items(route_opt=0xFFFFFFFF, route_auto=1)},
}


def register(replies, named):
    replies.update(REPLIES)
    named.update(NAMED)
