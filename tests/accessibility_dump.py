#!/usr/bin/python3
"""Dumps the at-spi tree of the running program and checks that every control has its name.
Usage: accessibility_dump.py APPLICATION_NAME"""
import sys
import time

import pyatspi

EXPECTED = {
    "Source folder", "Archives found", "Destination folder", "Extraction progress",
    "Display Zips from Source", "Unzip Displayed Files",
}
# On Linux a combo box is named by its value and labelled by its buddy: the name the program gives it
# comes as its description, with the label as the "labelled by" relation.
COMBOS = {"Source drive": "Source", "Destination drive": "Destination"}


def find_application(name, seconds=15):
    deadline = time.time() + seconds
    while time.time() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                return app
        time.sleep(0.5)
    return None


def walk(node, depth=0, out=None):
    out = [] if out is None else out
    if node is None or depth > 12:
        return out
    labels = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            labels += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    out.append((depth, node.getRoleName(), node.name or "", node.description or "", tuple(labels)))
    for i in range(min(node.childCount, 50)):  # lists can be long: their first rows are enough
        walk(node.getChildAtIndex(i), depth + 1, out)
    return out


def main():
    app = find_application(sys.argv[1])
    if app is None:
        print("the application did not appear on the accessibility bus")
        return 1
    nodes = walk(app)
    for depth, role, name, description, labels in nodes:
        print("  " * depth + f"{role}: {name!r}" + (f" ({description})" if description else "") +
              (f" labelled by {', '.join(labels)}" if labels else ""))
    names = {name for _, _, name, _, _ in nodes}
    missing = sorted(EXPECTED - names)
    combos = {(description, labels) for _, role, _, description, labels in nodes if role == "combo box"}
    missing += [f"{name} (labelled {label})" for name, label in COMBOS.items() if (name, (label,)) not in combos]
    if missing:
        print("missing accessible names:", ", ".join(missing))
        return 1
    print("every control has its accessible name")
    return 0


if __name__ == "__main__":
    sys.exit(main())
