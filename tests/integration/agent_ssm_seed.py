#!/usr/bin/env python3
"""Seeds a moto server with the parameters the agent's Parameter Store test reads.

usage: agent_ssm_seed.py ENDPOINT
"""
import sys

import boto3

ssm = boto3.client("ssm", endpoint_url=sys.argv[1], region_name="us-east-1",
                   aws_access_key_id="seed", aws_secret_access_key="seed")
put = lambda name, value, kind="String": ssm.put_parameter(
    Name=name, Value=value, Type=kind, Overwrite=True)
put("/qb/first/log-dir", "/from-first-path")
put("/qb/first/lock-dir", "/from-first-path")
put("/qb/first/api-token", "ssm-token", "SecureString")
put("/qb/second/log-dir", "/from-second-path")
put("/qb/second/log-type", "syslog")
put("/qb/second/host-id", "77")
put("/qb/second/deeper/log-type", "never")
