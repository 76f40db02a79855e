#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target: small inputs that reach the states worth
mutating from (valid answers, each error branch), laid out as each target's header comment
describes. Run from anywhere; it rewrites fuzz/corpus/<target>/ next to this script, so the
committed files always match what this script makes."""

import gzip
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def gz(data: bytes) -> bytes:
    return gzip.compress(data, mtime=0)


def answer(status: str, headers: list, body: bytes = b"") -> bytes:
    head = "HTTP/1.1 " + status + "\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n"
    return head.encode() + body


def chunked(parts: list) -> bytes:
    out = b""
    for p in parts:
        out += b"%x\r\n" % len(p) + p + b"\r\n"
    return out + b"0\r\n\r\n"


def ok_json(body: bytes, extra=()) -> bytes:
    return answer("200 OK", ["Content-Type: application/json",
                             "Content-Length: %d" % len(body), *extra], body)


# --- HTTP answers shared by the API, HTTP and Parameter Store targets -------------------------

HELLO = b"hello"
HTTP_ANSWERS = {
    "plain": answer("200 OK", ["Content-Length: 5"], HELLO),
    "chunked": answer("200 OK", ["Transfer-Encoding: chunked"], chunked([b"hel", b"lo"])),
    "chunked-ext-trailer": answer("200 OK", ["Transfer-Encoding: chunked"],
                                  b"5;x=y\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"),
    "gzip": answer("200 OK", ["Content-Encoding: gzip", "Content-Length: %d" % len(gz(HELLO))],
                   gz(HELLO)),
    "gzip-chunked": answer("200 OK", ["Content-Encoding: gzip", "Transfer-Encoding: chunked"],
                           chunked([gz(HELLO)[:7], gz(HELLO)[7:]])),
    "gzip-broken": answer("200 OK", ["Content-Encoding: gzip", "Content-Length: 6"],
                          b"\x1f\x8b\x08\x00zz"),
    "until-close": answer("200 OK", ["Connection: close"], b"body until close"),
    "early-close": answer("200 OK", ["Content-Length: 100"], b"short"),
    "interim": answer("100 Continue", []) + answer("200 OK", ["Content-Length: 2"], b"ok"),
    "no-content": answer("204 No Content", []),
    "redirect": answer("302 Found", ["Location: /elsewhere?x=1", "Content-Length: 0"]),
    "not-found": answer("404 Not Found", ["Content-Length: 9"], b"not found"),
    "status-zero": b"HTTP/1.1 000 Nothing\r\n\r\n",
    "bad-status-line": b"HTTP/1.1 2xx OK\r\n\r\n",
    "bad-header": b"HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n",
    "bad-chunk": answer("200 OK", ["Transfer-Encoding: chunked"], b"zz\r\nhello\r\n"),
    "two-lengths": answer("200 OK", ["Content-Length: 5", "Content-Length: 6"], HELLO),
    "keep-alive-twice": answer("200 OK", ["Content-Length: 1"], b"a") +
    answer("200 OK", ["Content-Length: 1"], b"b"),
    "empty": b"",
}


def split(data: bytes, every: int) -> bytes:
    """The stream cut into reads of every bytes (NUL separated), for targets that cut at NUL."""
    return b"\0".join(data[i:i + every] for i in range(0, len(data), every))


def http_seeds():
    out = {}
    for name, data in HTTP_ANSWERS.items():
        out[name] = b"\x00" + data                       # GET, one read
        out[name + "-split"] = b"\x21" + split(data, 7)  # GET twice, cut reads
    out["head"] = b"\x02" + HTTP_ANSWERS["plain"]
    out["post"] = b"\x04" + HTTP_ANSWERS["chunked"]
    out["caller-gzip"] = b"\x06" + HTTP_ANSWERS["gzip"]
    out["proxy-plain"] = b"\x08" + HTTP_ANSWERS["plain"]
    out["proxy-connect-ok"] = b"\x18" + answer("200 Connection established", []) + b"\x16\x03"
    out["proxy-connect-407"] = b"\x18" + answer("407 Proxy Authentication Required",
                                                ["Content-Length: 0"])
    out["proxy-connect-401"] = b"\x98" + answer("401 Unauthorized", ["Content-Length: 0"])
    out["wire-gzip-raw"] = b"\x00" + gz(b"x" * 64)
    out["wire-not-asked"] = b"\x40" + gz(b"y")
    return out


def api_seeds():
    config = json.dumps({"config": {"a": "1", "b": "two"}}).encode()
    return {
        "checkin-ok": b"\x00" + answer("200 OK", ["Content-Length: 0"]),
        "config-ok": b"\x02" + ok_json(config),
        "config-gzip": b"\x02" + answer("200 OK", ["Content-Encoding: gzip",
                                                   "Content-Length: %d" % len(gz(config))],
                                        gz(config)),
        "config-split": b"\x03" + split(ok_json(config), 5),
        "config-not-object": b"\x02" + ok_json(b"[1,2]"),
        "config-bad-json": b"\x02" + ok_json(b"{\"config\":"),
        "redirect": b"\x00" + HTTP_ANSWERS["redirect"],
        "server-error": b"\x00" + answer("500 Internal Server Error", ["Content-Length: 4"],
                                         b"oops"),
        "forbidden": b"\x02" + answer("403 Forbidden", ["Content-Length: 0"]),
        "early-close": b"\x02" + HTTP_ANSWERS["early-close"],
        "status-zero": b"\x00" + HTTP_ANSWERS["status-zero"],
    }


# --- SOCKS5 ------------------------------------------------------------------------------------

def socks_seeds():
    ok_v4 = bytes([5, 0, 0, 1, 10, 1, 2, 3, 0, 80])
    ok_v6 = bytes([5, 0, 0, 4]) + bytes(16) + bytes([0, 80])
    ok_name = bytes([5, 0, 0, 3, 7]) + b"a.corp." + bytes([1, 187])
    return {
        "no-auth-v4": b"\x00" + bytes([5, 0]) + ok_v4,
        "no-auth-v6": b"\x04" + bytes([5, 0]) + ok_v6,
        "no-auth-name": b"\x04" + bytes([5, 0]) + ok_name,
        "password-ok": b"\x01" + bytes([5, 2, 1, 0]) + ok_v4,
        "password-refused": b"\x01" + bytes([5, 2, 1, 1]),
        "long-credentials": b"\x03" + bytes([5, 2, 1, 0]) + ok_v4,
        "no-acceptable-method": b"\x00" + bytes([5, 0xff]),
        "wrong-version": b"\x00" + bytes([4, 0]),
        "connect-refused": b"\x00" + bytes([5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0]),
        "bad-address-type": b"\x00" + bytes([5, 0, 5, 0, 0, 9]),
        "short-reads": b"\x09" + b"\0".join(bytes([b]) for b in [5, 2, 1, 0] + list(ok_v4)),
        "cut-short": b"\x00" + bytes([5, 0, 5, 0, 0, 1, 10]),
        "bypass-list": b"\x00localhost,*.corp,10.0.0.0/8,::1,.example.com,[fe80::1]:80",
        "proxy-url": b"\x00socks5://user:p%40ss@proxy.example:1080",
        "proxy-url-bad": b"\x00socks5://[::1:1080",
    }


# --- configuration -----------------------------------------------------------------------------

def config_seeds():
    def cfg(args, env, js):
        return "\n".join(args).encode() + b"\0" + "\n".join(env).encode() + b"\0" + js.encode()
    return {
        "args": cfg(["-word=5", "--flag=false", "-list", "a,b", "-text", "x"], [], ""),
        "env": cfg([], ["QB_WORD=7", "QB_LIST=x,y", "QB_PROXY_URI=http://u:p@h:1"], ""),
        "json": cfg([], [], json.dumps({"word": 3, "uint": 4, "list": ["p", "q"],
                                        "flag": True, "text": "t"})),
        "bundle": cfg(["-preset=fast"], [], ""),
        "bundle-broken": cfg(["-preset=broken"], [], ""),
        "bad-values": cfg(["-word=x", "-uint=-1", "-nope"], ["QB_WIDE=1e99"],
                          "{\"word\":\"x\",\"wide\":1.5}"),
        "help": cfg(["-help"], [], ""),
        "version": cfg(["-version"], [], ""),
        "bad-json": cfg([], [], "{\"word\":"),
    }


# --- AWS ---------------------------------------------------------------------------------------

def aws_files_seeds():
    return {
        "credentials": b"[default]\naws_access_key_id = AKID\naws_secret_access_key = s3\n\n"
                       b"[dev]\naws_access_key_id=A2\n# comment\n; other\n",
        "config": b"[default]\nregion = eu-west-1\n[profile dev]\nregion=us-east-1\n"
                  b"s3 =\n  max_concurrent_requests = 4\n[sso-session x]\nk = v\n",
        "odd": b"[ profile\tspaced ]\r\nkey = value # not a comment\r\n[broken\nk=v\n= empty key\n",
        "sso": b"[profile dev]\nsso_session = corp\nsso_account_id = 1\n[sso-session corp]\n"
               b"sso_start_url = https://corp.example/start\nsso_region = eu-west-1\n"
               b"[sso-session\tother ]\nk=v\n[sso-sessionx]\nk=v\n",
        "empty": b"",
    }


SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYzEXAMPLEKEY"


def aws_answer_seeds():
    page = json.dumps({"Parameters": [{"Name": "/qb/a", "Value": "1"}, 5,
                                      {"Name": "/qb/b"}], "NextToken": "n"}).encode()
    creds = json.dumps({"Code": "Success", "AccessKeyId": "ASIA", "SecretAccessKey": "s",
                        "Token": "t", "Expiration": "2026-12-15T20:10:30Z"}).encode()
    xml = (b"<ErrorResponse><Error><Code>SignatureDoesNotMatch</Code><Message>no &amp; "
           b"match</Message><StringToSign>" + SECRET.encode() + b"</StringToSign></Error>"
           b"</ErrorResponse>")
    html = b"<html><title>502 Bad Gateway</title><h1>Bad</h1><p>upstream   down</p></html>"
    js_err = json.dumps({"__type": "com.amazonaws.ssm#ThrottlingException",
                         "message": "Rate exceeded " + SECRET}).encode()
    return {
        "page": b"\x00" + ok_json(page),
        "page-split": b"\x01" + split(ok_json(page), 9),
        "not-object": b"\x00" + ok_json(b"[]"),
        "json-error": b"\x00" + answer("400 Bad Request",
                                       ["Content-Length: %d" % len(js_err)], js_err),
        "xml-error": b"\x04" + answer("403 Forbidden", ["Content-Length: %d" % len(xml)], xml),
        "html-error": b"\x08" + answer("502 Bad Gateway", ["Content-Length: %d" % len(html)],
                                       html),
        "text-error": b"\x00" + answer("503 Slow Down", ["Content-Length: 9"], b"slow down"),
        "long-error": b"\x00" + answer("500 Oops", ["Content-Length: 400"], b"x" * 400),
        "secret-from-input": b"\x02" + b"the-secret\nerror the-secret here",
        "credential-document": b"\x00" + creds,
        "credential-failure": b"\x00" + json.dumps({"Code": "Expired"}).encode(),
        "credential-no-key": b"\x00" + json.dumps({"Code": "Success"}).encode(),
        "role-listing": b"\x00" + b"my-role\nother-role\n",
        "time-stamp": b"\x002026-02-29T25:61:61Z",
        "time-stamp-old": b"\x000999-01-01T00:00:00Z",
        "sts-answer": b"\x00<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIA"
                      b"</AccessKeyId><SecretAccessKey>s&amp;k&lt;</SecretAccessKey><SessionToken>"
                      b"t/+=</SessionToken><Expiration>2030-01-02T03:04:05.123Z</Expiration>"
                      b"</Credentials></AssumeRoleResult></AssumeRoleResponse>",
        "sts-no-key": b"\x00<Credentials><SessionToken>t</SessionToken></Credentials>",
        "process-output": b"\x00" + json.dumps({
            "Version": 1, "AccessKeyId": "AK", "SecretAccessKey": SECRET, "SessionToken": "t",
            "Expiration": "2030-01-01T00:00:00Z"}).encode(),
        "process-expired": b"\x00" + json.dumps({
            "Version": 1, "AccessKeyId": "AK", "SecretAccessKey": SECRET,
            "Expiration": "2020-01-01T00:00:00Z\u001b[2J"}).encode(),
        "process-version": b"\x00" + json.dumps({
            "Version": 2, "AccessKeyId": "AK", "SecretAccessKey": SECRET}).encode(),
        "sso-cache": b"\x00" + json.dumps({
            "startUrl": "https://corp.example/start", "region": "eu-west-1",
            "accessToken": "aoaAAAAA-token", "expiresAt": "2026-12-16T21:00:00UTC"}).encode(),
        "sso-role-credentials": b"\x00" + json.dumps({"roleCredentials": {
            "accessKeyId": "ASIA", "secretAccessKey": "s", "sessionToken": "t",
            "expiration": 18446744073709551615}}).encode(),
    }


# --- URLs --------------------------------------------------------------------------------------

def url_seeds():
    def u(flags, url, second=""):
        return bytes([flags]) + url.encode() + b"\0" + second.encode()
    return {
        "http": u(0, "http://api.example/v1?x=1#f", "../up?y"),
        "https-port": u(0, "https://api.example:8443/", "//other.example/p"),
        "userinfo": u(0, "http://user:p%40ss@host.example/", "rel"),
        "at-in-password": u(0, "http://user:p@ss@host.example:80/", "http://x:y@z/"),
        "ipv6": u(0, "http://[fe80::1%25eth0]:8080/p", "?q"),
        "dotted-quad-name": u(0, "http://10.0.0.1.example.com/", "#frag"),
        "bad-port": u(0, "http://h:x/", ""),
        "no-scheme": u(0, "//h/p", ""),
        "other-scheme": u(0, "ftp://h/", ""),
        "socks": u(0, "socks5://u:pw@proxy:1080", ""),
        "proxy-auto": u(4, "", "socks5://u:pw@proxy:1080"),
        "proxy-auto-http": u(4, "", "http://proxy.example:3128"),
        "ssm-endpoint": u(2, "https://ssm.internal.example", "http://fallback.example"),
        "ssm-ignored": u(3, "https://ssm.internal.example", ""),
        "ssm-endpoint-bad": u(2, "ssm.internal.example", ""),
        "empty": u(0, "", ""),
        "zone-escapes": u(0, "https://[::1%25lo%0d%0aX-Injected:%20yes%0d%0a]:47100/api", ""),
        "password-with-slash": u(0, "http://quser:Zq8/Xv77@127.0.0.1:3128", "u:a#b@h"),
        "numeric-host": u(0, "http://0177.0.0.1/", "http://127.1/"),
        "proxy-no-host": u(0, "http://user:pw@", "socks5://u:p@:1080"),
    }


# --- aggregator --------------------------------------------------------------------------------

def aggr_uri_seeds():
    return {
        "default": b"\x00/var/run/qb/ipc.gob,127.0.0.1:8034",
        "ipv6": b"\x00[::1]:8034,/tmp/x.sock",
        "empty-host": b"\x01:8034",
        "udp4-on-v6": b"\x02[::1]:8034",
        "udp6": b"\x03[::1]:9",
        "dummy": b"\x00STA_test_dummy",
        "name": b"\x00aggregator.example:8034",
        "bad-port": b"\x00127.0.0.1:99999,127.0.0.1",
        "empty-list": b"\x00,,",
    }


def binbuf(host, second, records, count=None):
    body = b""
    for value, kind, name in records:
        body += struct.pack(">dBB", value, ord(kind), len(name)) + name
    count = len(records) if count is None else count
    return struct.pack(">HHQI", 16 + len(body), count, host, second) + body


def aggr_listen_seeds():
    records = [(1.5, "g", b"cpu.user"), (3.0, "c", b"net.in"), (1e6, "t", b"lat"),
               (float("nan"), "d", b"x"), (-0.0, "g", b"")]
    good = binbuf(7, 1700000000, records)
    return {
        "binary": good,
        "binary-empty": binbuf(1, 2, []),
        "binary-record-missing": binbuf(1, 2, [(1.0, "g", b"a")], count=2),
        "binary-bad-length": b"\x00\x05" + good[2:],
        "binary-trailing": binbuf(1, 2, [(1.0, "g", b"a"), (2.0, "c", b"b")], count=1),
        "text": b"7 cpu.user 1.5 g\nnet.in 3 c\n9 lat 1000us t",
        "text-bad-host": b"0 a 1 g\n",
        "text-bad-line": b"just words\n",
        "stream": good + good[:10],
    }


def prof_seeds():
    return {
        "cpu": b"cpu/30s",
        "heap": b"heap/1h2m3.5s",
        "micro": "goroutine/1.5\u00b5s".encode(),
        "negative": b"block/-1.5ms",
        "zero": b"mutex/0",
        "no-unit": b"cpu/30",
        "bad-unit": b"cpu/30x",
        "overflow": b"cpu/9999999999999999999h",
        "bad-type": b"disk/1s",
        "no-slash": b"cpu",
        "two-slashes": b"cpu/1s/2s",
    }


TARGETS = {
    "config_fuzz": config_seeds,
    "proxy_fuzz": socks_seeds,
    "api_fuzz": api_seeds,
    "http_fuzz": http_seeds,
    "aws_files_fuzz": aws_files_seeds,
    "aws_answers_fuzz": aws_answer_seeds,
    "url_fuzz": url_seeds,
    "aggr_uri_fuzz": aggr_uri_seeds,
    "aggr_listen_fuzz": aggr_listen_seeds,
    "prof_fuzz": prof_seeds,
}


def main():
    for target, make in TARGETS.items():
        directory = os.path.join(HERE, target)
        # Kept: inputs that once crashed a target, named crash-*; everything else is remade.
        if os.path.isdir(directory):
            for name in os.listdir(directory):
                if not name.startswith("crash-"):
                    os.remove(os.path.join(directory, name))
        os.makedirs(directory, exist_ok=True)
        for name, data in make().items():
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
