#!/usr/bin/python3
"""Prints the verdicts of Python's jsonschema (Draft202012Validator, format
not asserted) for every test of a case file, as JSON: one list of booleans
per case. Used by jsonschema_test as the reference validator."""
import json
import os
import sys

from jsonschema import Draft202012Validator


def main():
    path = sys.argv[1]
    folder = os.path.dirname(path)
    with open(path, encoding="utf-8") as f:
        cases = json.load(f)
    out = []
    for case in cases:
        if "schema_file" in case:
            with open(os.path.join(folder, case["schema_file"]), encoding="utf-8") as f:
                schema = json.load(f)
        else:
            schema = case["schema"]
        validator = Draft202012Validator(schema)
        out.append([validator.is_valid(test["data"]) for test in case["tests"]])
    json.dump(out, sys.stdout)


main()
