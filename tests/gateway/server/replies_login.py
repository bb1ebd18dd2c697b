"""Scripted answers of the login messages: portal, authentication (a password factor chained
to an SMS-code factor; e-mail-code and token factors by name), user data, host binding, and the
other session messages.

REPLIES become the gateway's answers for tags that a test script does not name. NAMED holds
alternative answers that a script names by text instead of giving a ANSWER, for example
{"replies": {"0x02000205": ["userdata_need_bind", "userdata"]}}.
"""

SAC_GET_PORTAL = 0x02000202
SAC_AUTH = 0x02000203
SAC_GET_USERDATA = 0x02000205
SAC_BIND_HOST = 0x02000206
SAC_LOGOUT = 0x02000207
SAC_HEARTBEAT = 0x0200020A
SAC_PASSWORD_SET = 0x0200020B
SAC_CODE_SEND = 0x0200020C
SAC_AUTH_SUB = 0x0200020E
SAC_APP_LIST = 0x0200020F
AGENT_LOGIN = 0x02000211
SAC_QRCODE_GET = 0x02000214
SAC_QRCODE_CHECK = 0x02000215
SMAIL_SESSION = 0x02000216
SAC_QRCODE_GET2 = 0x02000217
SAC_QRCODE_CHECK2 = 0x02000218
SAC_WEBSSO_URL = 0x02000219
SAC_ACCOUNT_UNLOOK = 0x0200021A
SAC_SINGLE_LOGIN = 0x02000036

LOAD_LINES = [{"ip": "10.1.1.1", "port": 443, "load": 7}, {"ip": "10.1.1.2", "port": "8443"}]

PORTAL = {
    "antivirus": 0,
    "show_authen": 1,
    "cert_flag": "1",
    "terminal_line_type": 0,
    "user_reg": True,
    "find_pwd": "0x1",
    "dns_resolve_once": 0,
    "AuthList": [
        {"AuthID": 1, "AuthName": "Local", "SubAuthID": 11, "SubAuthName": "password",
         "SubAuthType": 0, "gateway_version": "7.2", "QrFlag": 1, "PushFlag": 1},
        {"AuthID": 2, "AuthName": "Certificates", "SubAuthID": 21, "SubAuthName": "cert",
         "SubAuthType": 5, "SubUserName": "cert-user"},
    ],
    "PasswdPolicy": "{\"pass_min\": 8, \"pass_max\": 20, \"number\": 1, \"number_size\": 2, "
                    "\"up_letter\": 1}",
    "sm_enc_algo_id": 0,
    "prd_port2": 4433,
    "vpninfo_list": [
        {"vpninfo_ip": "10.1.1.1:8443", "vpninfo_port": 443, "vpninfo_name": "backup"},
        {"vpninfo_ip": "[fe80::1]:4433", "vpninfo_name": "v6"},
        {"vpninfo_ip": "gw2.example.test", "vpninfo_port": 0, "vpninfo_name": "named"},
    ],
    "one_step": ["1", "9"],
    "client_upgrade": 1,
    "client_version": "2.6.4",
    "package_name": "halvaron.pkg",
    "upgrade_message": "new version",
    "download_type": 2,
    "client_download": "https://gateway.test/download",
}

# First factor accepted; the gateway asks for an SMS code next.
AUTH_FIRST = {
    "UserID": 1001,
    "eid": 7,
    "ThisUserName": "alice",
    "EnableChangePwd": 1,
    "errorleft_times": 5,
    "AuthNextFlag": 1,
    "AuthID": 3,
    "AuthName": "SMS",
    "SubAuthID": 31,
    "SubAuthName": "sms-code",
    "SubAuthType": 9,
    "SMSAuthFlag": 1,
    "SMSSend": 1,
    "SMSPhone": "138****0000",
    "SMSPhoneInput": 1,
    "AuthTransFlag": 2,
    "TransUserName": "alice",
    "TransPassword": "carried-secret",
    "extra": {"region": "north"},
    "extra_hint": "sms",
    "access_token": "token-1",
}

# Last factor accepted: no further factor.
AUTH_LAST = {
    "UserID": 1001,
    "eid": 7,
    "ThisUserName": "alice",
    "EnableChangePwd": 0,
    "errorleft_times": 5,
    "AuthNextFlag": 0,
}

# A passed factor naming the next one: an e-mail code sent at once, or a token whose user the
# gateway fixes.
AUTH_NEXT_EMAIL = dict(AUTH_LAST, AuthNextFlag=1, AuthID=6, AuthName="Mail", SubAuthID=61,
                       SubAuthName="mail-code", SubAuthType=14, SMSAuthFlag=1, SMSSend=1,
                       SMSPhone="alice@corp.test")
AUTH_NEXT_TOKEN = dict(AUTH_LAST, AuthNextFlag=1, AuthID=4, AuthName="Token", SubAuthID=41,
                       SubAuthName="otp", SubAuthType=12, SubUserName="tok-alice")

USERDATA = {
    "need_bind": 0,
    "eid": 7,
    "userid": 1001,
    "domain": "corp",
    "username": "alice",
    "gateway_version": "7.2",
    "compress": 1,
    "rdp_optimize": 1,
    "no_block_header_enabled": 0,
    "sm_enc_algo": "RSA-SM4-SHA1",
    "proto_version": "2",
    "expire_day": 30,
    "expire_warning": 7,
    "expired_in": 100,
    "split_tunnel_open": 1,
    "split_tunnel_list": "10.0.0.0/8||192.168.0.0/16|",
    "iphost_list": [{"realip": "10.2.0.5", "hostname": "intra.corp"}],
    "websitelist": [{"vid": 5, "name": "HQ"}],
    "servicegrouplist": [{"groupid": 3, "groupname": "Mail", "vid": 5},
                         {"groupid": 4, "groupname": "Web", "vid": 99}],
    "servicelist": [
        {"id": 100, "vid": 5, "groupid": 3, "groupids": [3, "4", 8], "name": "webmail",
         "accesstype": 1, "servicetype": 2, "servername": "mail.corp",
         "serverip": "10.2.0.0/24;fd00::1-fd00::ff", "typeport": "443,80",
         "index_page": "/owa", "agent_type": 1, "sso_yn": 1, "client_hide": 3,
         "aapp_list": [{"name": "mail", "autolaunch": "1", "path": "/usr/bin/mail",
                        "paras": "-x"}]},
        {"id": 101, "vid": 9, "name": "plain", "servername": "host.corp"},
    ],
    "bookmark": [{"name": "Portal", "url": "https://portal.corp"}, {"name": "Wiki", "url": "w"}],
    "sso_list": [{"id": 1, "serviceid": 100, "type": 2, "domain": "corp", "username": "alice",
                  "password": "sso-secret", "url": "https://mail.corp", "code": "c",
                  "submit": "s", "source": 1}],
    "subaccount_list": [{"id": 2, "ssoid": 1, "subaccount": "alice2", "password": "sub-secret"}],
    "ha_line": LOAD_LINES,
    "jumppolicy": {"enable": 1},
    "hostchecker": {"rules": [1]},
    "dns_split": {"enable": 1, "domains": ["corp"]},
}

REPLIES = {
    SAC_GET_PORTAL: {"result": 0, "json": PORTAL},
    SAC_AUTH: {"result": 0, "json": AUTH_FIRST},
    SAC_AUTH_SUB: {"result": 0, "json": AUTH_LAST},
    SAC_GET_USERDATA: {"result": 0, "json": USERDATA},
    SAC_BIND_HOST: {"result": 0, "json": {}},
    SAC_LOGOUT: {"result": 0, "json": {}},
    SAC_HEARTBEAT: {"result": 0, "json": {"ha_line": LOAD_LINES}},
    SAC_PASSWORD_SET: {"result": 0, "json": {}},
    SAC_CODE_SEND: {"result": 0, "json": {}},
    SAC_APP_LIST: {"result": 0, "json": {"applist": [
        {"id": 1, "package_name": "pkg", "title": "App", "version": "1.0", "mtime": 5,
         "app_size": 1024, "remark": "r", "download_count": 3, "time": 9,
         "app_identify": "ident", "app_name": "app.bin", "icon_path": "/i.png",
         "launchers": ["a", "b"]}]}},
    AGENT_LOGIN: {"result": 0, "json": {"uid": 1001, "eid": 7, "ticket": "agent-ticket",
                                        "sm_enc_algo": "RSA-SM4-SHA1",
                                        "servicelist": [{"id": 1, "ip": "10.0.0.1", "port": 443}],
                                        "ha_line": LOAD_LINES}},
    SAC_QRCODE_GET: {"result": 0, "json": {"status": 1, "message": "ok", "sid": "s1",
                                           "qr_url": "https://qr", "qr_data": "data",
                                           "token": "qr-token"}},
    SAC_QRCODE_GET2: {"result": 0, "json": {"status": 1, "sid": "s2"}},
    SAC_QRCODE_CHECK: {"result": 0, "json": {"status": 2, "message": "scanned", "uid": 1001,
                                             "session_id": "sess"}},
    SAC_QRCODE_CHECK2: {"result": 0, "json": {"status": 2, "uid": "1001"}},
    SMAIL_SESSION: {"result": 0, "json": {"session": "mail-session"}},
    SAC_WEBSSO_URL: {"result": 0, "json": {"redirect_uri": "https://sso.corp/cb"}},
    SAC_ACCOUNT_UNLOOK: {"result": 0, "json": {}},
}

NAMED = {
    "userdata": {"result": 0, "json": USERDATA},
    "userdata_need_bind": {"result": 0, "json": {"need_bind": 1}},
    "auth_single": {"result": 0, "json": AUTH_LAST},
    "auth_sms_first": {"result": 0, "json": AUTH_FIRST},
    "auth_next_email": {"result": 0, "json": AUTH_NEXT_EMAIL},
    "auth_next_token": {"result": 0, "json": AUTH_NEXT_TOKEN},
    # Failures whose body still reaches the client.
    "auth_password_expired": {"result": 0x0200041A, "json": {"UserID": 1001,
                                                            "EnableChangePwd": 1}},
    "auth_must_change": {"result": 0x02000429, "json": {"UserID": 1001, "EnableChangePwd": 1}},
    "auth_error_message": {"result": 0x020004AB, "json": {"errorMsg": "account locked"}},
    "auth_bad_password": {"result": 0x020004C8, "json": {"errorleft_times": 2}},
}


def register(replies, named):
    replies.update(REPLIES)
    named.update(NAMED)
