"""Builds the packages that the package tests install: the DEB and RPM of the build under test, and a DEB of
the same sources as the next minor version for the update. The next version is built once in a build tree of
its own beside the packages and incrementally from then on. Writes manifest.json into the output directory.

    build_packages.py --source REPO --build BUILD_DIR --out OUT_DIR
"""
import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import time


def cache(build):
    """The build's CMake cache: name -> (type, value)."""
    entries = {}
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith(("#", "//")) or "=" not in line or ":" not in line.split("=", 1)[0]:
                continue
            key, value = line.split("=", 1)
            name, kind = key.split(":", 1)
            entries[name] = (kind, value)
    return entries


def next_version(version):
    major, minor, _patch = (int(part) for part in version.split("."))
    return "%d.%d.0" % (major, minor + 1)


def run(*command, **kwargs):
    started = time.monotonic()
    print("+ " + " ".join(command), flush=True)
    subprocess.run(list(command), check=True, **kwargs)
    print("  (%.1f s)" % (time.monotonic() - started), flush=True)


def pack(config, out, generators):
    """Runs cpack into out, which then holds exactly the new packages."""
    for old in glob.glob(os.path.join(out, "*.deb")) + glob.glob(os.path.join(out, "*.rpm")):
        os.unlink(old)
    run("cpack", "--config", config, "-B", out, "-G", ";".join(generators), stdout=subprocess.DEVNULL)
    found = {}
    for generator, pattern in (("DEB", "*.deb"), ("RPM", "*.rpm")):
        if generator in generators:
            files = glob.glob(os.path.join(out, pattern))
            if len(files) != 1:
                sys.exit("cpack made %d %s packages in %s" % (len(files), generator, out))
            found[generator.lower()] = files[0]
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    jobs = str(min(8, len(os.sched_getaffinity(0))))

    main_cache = cache(args.build)
    version = main_cache["DNSAGENT_VERSION"][1]
    newer = next_version(version)
    # Once the desktop program is part of the build, the packages must carry it.
    manifest = {"gui": os.path.exists(os.path.join(args.build, "gui", "dnsagentgui"))}
    manifest["current"] = dict(version=version, **pack(os.path.join(args.build, "CPackConfig.cmake"),
                                                 os.path.join(args.out, "current"), ["DEB", "RPM"]))

    # The same settings as the build under test, only the version differs; no tests, and make install (which
    # cpack runs) builds no more than the package needs.
    tree = os.path.join(args.out, "next-build")
    settings = ["-D%s:%s=%s" % (name, kind, value) for name, (kind, value) in sorted(main_cache.items())
                if name.startswith(("DNSAGENT_", "DNSAGENTGUI_")) and name != "DNSAGENT_VERSION"]
    if os.path.exists(os.path.join(tree, "CMakeCache.txt")) and cache(tree)["DNSAGENT_VERSION"][1] != newer:
        shutil.rmtree(tree)
    run("cmake", "-S", args.source, "-B", tree, "-DDNSAGENT_VERSION=" + newer, "-DBUILD_TESTING=OFF",
        "-DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON", "-DCMAKE_BUILD_TYPE=" + main_cache["CMAKE_BUILD_TYPE"][1],
        *settings, stdout=subprocess.DEVNULL)
    run("cmake", "--build", tree, "--target", "dnsagent_package_contents", "-j", jobs, stdout=subprocess.DEVNULL)
    manifest["next"] = dict(version=newer, **pack(os.path.join(tree, "CPackConfig.cmake"),
                                                  os.path.join(args.out, "next"), ["DEB"]))

    with open(os.path.join(args.out, "manifest.json.new"), "w") as f:
        json.dump(manifest, f, indent=2)
    os.replace(os.path.join(args.out, "manifest.json.new"), os.path.join(args.out, "manifest.json"))
    print(json.dumps(manifest, indent=2))


if __name__ == "__main__":
    main()
