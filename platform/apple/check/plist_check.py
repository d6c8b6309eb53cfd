#!/usr/bin/env python3
"""Checks the macOS bundle files that the build writes.

The extension's Info.plist and both entitlement files must parse as property
lists and hold exactly what the platform is to see: the extension point and
principal class, the bundle identifier, the minimum system, and the three
entitlements of the extension and the one of the tool, all for the team the
build signs for. The principal class must also be the class that the
extension's Objective-C++ entry declares.

Usage: plist_check.py CONFIG (the JSON file that cmake/MacOS.cmake writes)
"""

import json
import pathlib
import plistlib
import re
import sys

EXTENSION_POINT = "com.apple.fileprovider-nonui"
PRINCIPAL_CLASS = "OrvikFileProviderExtension"
EXTENSION_IDENTIFIER = "com.zolvane.orvik.fileprovider"
TOOL_IDENTIFIER = "com.zolvane.orvik.files"
EXTENSION_MINIMUM = "14.0"
TOOL_MINIMUM = "12.0"


class Checker:
    def __init__(self):
        self.failures = []

    def expect(self, what, actual, expected):
        if actual != expected or type(actual) is not type(expected):
            self.failures.append(f"{what}: {actual!r}, expected {expected!r}")

    def read(self, path):
        try:
            with open(path, "rb") as f:
                value = plistlib.load(f)
        except (OSError, plistlib.InvalidFileException, ValueError) as error:
            self.failures.append(f"{path} is not a property list: {error}")
            return None
        if not isinstance(value, dict):
            self.failures.append(f"{path}: the top level is not a dictionary")
            return None
        return value


def check(config):
    checker = Checker()
    team = config["team_id"]
    group = team + ".com.zolvane.orvik"
    checker.expect("the team identifier's length", len(team), 10)
    # The build's settings are the deliverables' identities.
    checker.expect("the build's extension identifier", config["extension_identifier"], EXTENSION_IDENTIFIER)
    checker.expect("the build's tool identifier", config["tool_identifier"], TOOL_IDENTIFIER)
    checker.expect("the build's extension minimum", config["extension_minimum"], EXTENSION_MINIMUM)
    checker.expect("the build's tool minimum", config["tool_minimum"], TOOL_MINIMUM)

    info = checker.read(config["extension_info_plist"])
    if info is not None:
        checker.expect("CFBundleIdentifier", info.get("CFBundleIdentifier"), EXTENSION_IDENTIFIER)
        checker.expect("CFBundleExecutable", info.get("CFBundleExecutable"), "OrvikFileProvider")
        checker.expect("CFBundlePackageType", info.get("CFBundlePackageType"), "XPC!")
        checker.expect("LSMinimumSystemVersion", info.get("LSMinimumSystemVersion"), EXTENSION_MINIMUM)
        extension = info.get("NSExtension")
        if not isinstance(extension, dict):
            checker.failures.append("NSExtension is not a dictionary")
        else:
            checker.expect("NSExtensionPointIdentifier", extension.get("NSExtensionPointIdentifier"), EXTENSION_POINT)
            checker.expect("NSExtensionPrincipalClass", extension.get("NSExtensionPrincipalClass"), PRINCIPAL_CLASS)
            checker.expect("NSExtensionFileProviderDocumentGroup",
                           extension.get("NSExtensionFileProviderDocumentGroup"), group)
            checker.expect("NSExtensionFileProviderSupportsEnumeration",
                           extension.get("NSExtensionFileProviderSupportsEnumeration"), True)

    entitlements = checker.read(config["extension_entitlements"])
    if entitlements is not None:
        checker.expect("the extension's entitlements", entitlements, {
            "com.apple.security.app-sandbox": True,
            "com.apple.security.application-groups": [group],
            "com.apple.security.network.client": True,
        })

    tool = checker.read(config["tool_entitlements"])
    if tool is not None:
        checker.expect("the tool's entitlements", tool, {"com.apple.security.application-groups": [group]})

    # The runtime finds the principal class by the name in the property list.
    entry = pathlib.Path(config["source_root"]) / "platform" / "apple" / "apple_extension_main.mm"
    declared = re.findall(r"^@interface\s+(\w+)\s*:\s*NSObject\s*<NSFileProviderReplicatedExtension>",
                          entry.read_text(encoding="utf-8"), re.MULTILINE)
    checker.expect("the class that adopts NSFileProviderReplicatedExtension", declared, [PRINCIPAL_CLASS])

    for failure in checker.failures:
        print(f"FAIL: {failure}")
    if not checker.failures:
        print("ok: the extension's Info.plist and both entitlement files")
    return 1 if checker.failures else 0


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        return check(json.load(f))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
