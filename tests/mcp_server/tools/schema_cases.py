"""Argument cases for every listed tool, judged by python3-jsonschema.

Usage: schema_cases.py TOOLS_JSON
TOOLS_JSON is the tool list as the agent server answered it. Every inputSchema is checked
against the JSON Schema meta-schema (a failure ends the script with status 1); then, for each
tool, cases are made from its own schema: a valid call, and per property a wrong type, true
where an integer goes, 5.0, the enum's miss and each bound and one past it, an extra member at
the top and inside every nested object (the customer, a line). Prints a JSON list of
{tool, what, args, valid}, where valid is jsonschema's verdict.
"""
import copy
import json
import sys

from jsonschema import Draft202012Validator

SAMPLES = {"string": "text", "integer": 1, "number": 1.5, "boolean": True}


def sample(schema):
    """A value the schema accepts, with every required member."""
    kind = schema.get("type")
    if "enum" in schema:
        return schema["enum"][-1]
    if kind == "object":
        props = schema.get("properties", {})
        return {name: sample(props[name]) for name in schema.get("required", [])}
    if kind == "array":
        return [sample(schema["items"])] * max(1, schema.get("minItems", 0))
    if kind == "integer" and "minimum" in schema:
        return schema["minimum"]
    return SAMPLES.get(kind, "text")


def wrong(kind):
    return {"string": 7, "integer": "7", "number": "7", "boolean": "yes", "object": "x",
            "array": {"a": 1}}[kind]


def property_cases(schema, base, path):
    """(what, args) pairs varying one member of the object at `path` inside `base`."""
    def at(value, name):
        args = copy.deepcopy(base)
        target = args
        for step in path:
            target = target[step]
        target[name] = value
        return args

    def extra():
        args = copy.deepcopy(base)
        target = args
        for step in path:
            target = target[step]
        target["not_in_schema"] = 1
        return args

    where = ".".join(str(p) for p in path) or "top"
    yield f"extra member at {where}", extra()
    for name, prop in schema.get("properties", {}).items():
        kind = prop.get("type")
        label = f"{where}.{name}"
        yield f"{label} valid", at(sample(prop), name)
        if kind in ("string", "integer", "number", "boolean", "object", "array"):
            yield f"{label} wrong type", at(wrong(kind), name)
        if kind == "integer":
            yield f"{label} true", at(True, name)
            yield f"{label} 5.0", at(5.0, name)
            yield f"{label} 5.5", at(5.5, name)
            yield f"{label} beyond 64 bits", at(2**64, name)
        if kind == "number":
            yield f"{label} false", at(False, name)
        if "enum" in prop:
            yield f"{label} enum miss", at("not-" + str(prop["enum"][-1]), name)
        for bound, step in (("minimum", -1), ("maximum", 1)):
            if bound in prop:
                yield f"{label} at {bound}", at(prop[bound], name)
                yield f"{label} past {bound}", at(prop[bound] + step, name)
        if kind == "object":
            nested = at(sample(prop), name)
            yield from property_cases(prop, nested, path + [name])
        if kind == "array" and prop["items"].get("type") == "object":
            nested = at(sample(prop), name)
            yield f"{label} empty list", at([], name)
            yield from property_cases(prop["items"], nested, path + [name, 0])


def main():
    tools = json.load(open(sys.argv[1]))
    failures = []
    cases = []
    for tool in tools:
        schema = tool["inputSchema"]
        try:
            Draft202012Validator.check_schema(schema)
        except Exception as exc:  # the meta-schema's verdict, whatever its class
            failures.append(f"{tool['name']}: {exc}")
            continue
        validator = Draft202012Validator(schema)
        base = sample(schema)
        generated = [("valid", base)]
        generated += list(property_cases(schema, base, []))
        for what, args in generated:
            cases.append({"tool": tool["name"], "what": what, "args": args,
                          "valid": validator.is_valid(args)})
    if failures:
        print("\n".join(failures), file=sys.stderr)
        sys.exit(1)
    json.dump(cases, sys.stdout, ensure_ascii=False)


main()
