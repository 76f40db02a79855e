#!/usr/bin/env python3
"""Signs requests with botocore's SigV4Auth: the reference our signer is compared with.

Reads a JSON list of requests on standard input, writes the headers botocore set on each.
The signing time is fixed by patching botocore's clock, so the results are reproducible.
"""
import datetime
import json
import sys
from unittest import mock

import botocore.auth
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def sign(case):
    when = datetime.datetime.strptime(case["amz_date"], "%Y%m%dT%H%M%SZ")
    request = AWSRequest(method=case["method"], url=case["url"], data=case["body"].encode())
    for name, value in case["headers"]:
        request.headers[name] = value
    creds = Credentials(case["access_key"], case["secret_key"], case["token"] or None)
    with mock.patch.object(botocore.auth, "get_current_datetime", return_value=when):
        SigV4Auth(creds, case["service"], case["region"]).add_auth(request)
    return {
        "authorization": request.headers["Authorization"],
        "x-amz-date": request.headers["X-Amz-Date"],
        "x-amz-security-token": request.headers.get("X-Amz-Security-Token", ""),
    }


json.dump([sign(c) for c in json.load(sys.stdin)], sys.stdout)
