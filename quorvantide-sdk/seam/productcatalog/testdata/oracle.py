#!/usr/bin/python3
"""Prints the verdicts of Python's jsonschema (Draft202012Validator, formats
not asserted) for every test of a case file, as one JSON list of booleans per
case; schema_oracle_test compares the embedded schema's verdicts with them."""
import json
import os
import sys

from jsonschema import Draft202012Validator

path = sys.argv[1]
with open(path, encoding="utf-8") as f:
    cases = json.load(f)
verdicts = []
for case in cases:
    with open(os.path.join(os.path.dirname(path), case["schema_file"]), encoding="utf-8") as f:
        validator = Draft202012Validator(json.load(f))
    verdicts.append([validator.is_valid(test["data"]) for test in case["tests"]])
json.dump(verdicts, sys.stdout)
