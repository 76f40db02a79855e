#!/usr/bin/env python3
"""Fills a moto server with the parameters the Parameter Store tests read.

usage: moto_seed.py ENDPOINT [--auth]
With --auth it also makes an IAM user and an assumed role that may read SSM, switches the
server's authentication on, and prints their keys as JSON.
"""
import json
import sys
import urllib.request

import boto3

endpoint = sys.argv[1]
auth = "--auth" in sys.argv[2:]
common = dict(endpoint_url=endpoint, region_name="us-east-1",
              aws_access_key_id="seed", aws_secret_access_key="seed")

ssm = boto3.client("ssm", **common)
for i in range(25):
    kind = "SecureString" if i % 5 == 0 else "String"
    ssm.put_parameter(Name=f"/qb/app/key{i:02d}", Value=f"value {i:02d}", Type=kind, Overwrite=True)
ssm.put_parameter(Name="/qb/app/list", Value="a,b,c", Type="StringList", Overwrite=True)
ssm.put_parameter(Name="/qb/app/nested/deep", Value="too deep", Type="String", Overwrite=True)
ssm.put_parameter(Name="/qb/other/x", Value="elsewhere", Type="String", Overwrite=True)

out = {}
if auth:
    iam = boto3.client("iam", **common)
    policy = json.dumps({"Version": "2012-10-17", "Statement": [
        {"Effect": "Allow", "Action": ["ssm:*", "sts:AssumeRole"], "Resource": "*"}]})
    iam.create_user(UserName="qb-reader")
    iam.put_user_policy(UserName="qb-reader", PolicyName="ssm", PolicyDocument=policy)
    key = iam.create_access_key(UserName="qb-reader")["AccessKey"]
    out["user"] = {"access_key": key["AccessKeyId"], "secret_key": key["SecretAccessKey"]}
    trust = json.dumps({"Version": "2012-10-17", "Statement": [
        {"Effect": "Allow", "Principal": {"AWS": "*"}, "Action": "sts:AssumeRole"}]})
    role = iam.create_role(RoleName="qb-role", AssumeRolePolicyDocument=trust)["Role"]
    iam.put_role_policy(RoleName="qb-role", PolicyName="ssm", PolicyDocument=policy)
    sts = boto3.client("sts", endpoint_url=endpoint, region_name="us-east-1",
                       aws_access_key_id=key["AccessKeyId"],
                       aws_secret_access_key=key["SecretAccessKey"])
    creds = sts.assume_role(RoleArn=role["Arn"], RoleSessionName="qb")["Credentials"]
    out["role"] = {"access_key": creds["AccessKeyId"], "secret_key": creds["SecretAccessKey"],
                   "token": creds["SessionToken"]}
    # The Content-Type matters: a form-encoded body makes moto answer 500.
    req = urllib.request.Request(endpoint + "/moto-api/reset-auth", data=b"0", method="POST",
                                 headers={"Content-Type": "text/plain"})
    urllib.request.urlopen(req, timeout=30).read()

json.dump(out, sys.stdout)
