#!/usr/bin/env python3
"""The layer checker over small archives built here (c++, ar), each row with a
layers file of its own: what it must report and whether it passes."""
import os
import subprocess
import sys
import tempfile

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "check_layers.py")

# name, layers file, {library: {file: text}}, exit code, lines the output must hold
ROWS = [
    ("a downward call passes",
     "low\nhigh\n",
     {"low": {"low.cpp": "int low_fn() { return 1; }\n"},
      "high": {"high.cpp": "int low_fn();\nint high_fn() { return low_fn(); }\n"}},
     0, ["low: keeps to its layer", "high: keeps to its layer"]),
    ("an upward call fails",
     "low\nhigh\n",
     {"low": {"low.cpp": "int high_fn();\nint low_fn() { return high_fn(); }\n"},
      "high": {"high.cpp": "int high_fn() { return 2; }\n"}},
     1, ["low: needs high_fn(), defined only in high", "high: keeps to its layer"]),
    ("a sibling call fails",
     "base\nleft right\n",
     {"base": {"base.cpp": "int base_fn() { return 0; }\n"},
      "left": {"left.cpp": "int right_fn();\nint left_fn() { return right_fn(); }\n"},
      "right": {"right.cpp": "int right_fn() { return 3; }\n"}},
     1, ["left: needs right_fn(), defined only in right", "right: keeps to its layer"]),
    ("a weak reference upward fails",
     "low\nhigh\n",
     {"low": {"low.cpp": "extern \"C\" void upper_hook() __attribute__((weak));\n"
                         "int low_fn() { if (upper_hook) upper_hook(); return 0; }\n"},
      "high": {"high.cpp": "extern \"C\" void upper_hook() {}\n"}},
     1, ["low: needs upper_hook, defined only in high"]),
    ("a libc call passes",
     "low\n",
     {"low": {"low.cpp": "#include <cstdio>\nint low_fn() { return std::puts(\"x\"); }\n"}},
     0, ["low: keeps to its layer"]),
    ("a symbol weak below and strong above passes",
     "low\nmid\nhigh\n",
     {"low": {"low.cpp": "extern \"C\" __attribute__((weak)) int shared_fn() { return 0; }\n"},
      "mid": {"mid.cpp": "extern \"C\" int shared_fn();\nint mid_fn() { return shared_fn(); }\n"},
      "high": {"high.cpp": "extern \"C\" int shared_fn() { return 1; }\n"}},
     0, ["mid: keeps to its layer"]),
    ("a library missing from the file fails",
     "low\n",
     {"low": {"low.cpp": "int low_fn() { return 1; }\n"},
      "extra": {"extra.cpp": "int extra_fn() { return 1; }\n"}},
     1, ["extra: missing from"]),
    ("a sibling's header included fails",
     "base\nleft right\n",
     {"base": {"base.cpp": "int base_fn() { return 0; }\n"},
      "left": {"left.cpp": "#include \"right/right.h\"\nint left_fn() { return kRight; }\n"},
      "right": {"right.h": "constexpr int kRight = 4;\n", "right.cpp": "int right_fn() { return 3; }\n"}},
     1, ["left: left.cpp:1 includes right/right.h, of right", "base: keeps to its layer"]),
    ("an earlier layer's header and a public header pass",
     "low\nhigh\n",
     {"low": {"low.h": "constexpr int kLow = 1;\n", "low.cpp": "int low_fn() { return 1; }\n"},
      "high": {"high.cpp": "#include \"low/low.h\"\n#include \"pub/api.h\"\nint high_fn() { return kLow + kApi; }\n"}},
     0, ["high: keeps to its layer"]),
    ("a runtime file including an internal halden header fails",
     "halden_gx\nvideo\n",
     {"halden/gx": {"gx_state.h": "constexpr int kState = 5;\n", "gx.cpp": "int gx_fn() { return 1; }\n"},
      "video": {"video.cpp": "#include \"halden/api.h\"\n#include \"halden/gx/gx_state.h\"\n"
                             "int video_fn() { return kState + kHalden; }\n"}},
     1, ["video: video.cpp:2 includes halden/gx/gx_state.h, inside halden and not public",
         "halden_gx: keeps to its layer"]),
    ("halden's own internal headers pass within halden",
     "halden_gfx\nhalden_gx\nvideo\n",
     {"halden/gfx": {"draw.h": "constexpr int kDraw = 6;\n", "gfx.cpp": "int gfx_fn() { return 1; }\n"},
      "halden/gx": {"gx.cpp": "#include \"halden/gfx/draw.h\"\n#include \"halden/api.h\"\n"
                              "int gx_fn() { return kDraw + kHalden; }\n"},
      "video": {"video.cpp": "#include \"halden/api.h\"\nint video_fn() { return kHalden; }\n"}},
     0, ["halden_gx: keeps to its layer", "video: keeps to its layer"]),
    ("a public header including an internal one fails",
     "halden_gx\nvideo\n",
     {"halden/gx": {"gx_state.h": "constexpr int kState = 5;\n", "gx.cpp": "int gx_fn() { return 1; }\n"},
      "halden/include/halden": {"leaky.h": "#include \"halden/gx/gx_state.h\"\n"},
      "video": {"video.cpp": "#include \"halden/leaky.h\"\nint video_fn() { return kState; }\n"}},
     1, ["halden/include: halden/leaky.h:1 includes halden/gx/gx_state.h, inside halden and not public",
         "video: keeps to its layer"]),
]


def build(root, libs):
    """Writes each library's files under root/<folder> and archives its objects
    as lib<folder, '/' read as '_'>.a; a folder without sources is headers only.
    pub/ is public, and so is halden/include/ inside the sealed halden/."""
    args = []
    os.makedirs(os.path.join(root, "pub"), exist_ok=True)
    with open(os.path.join(root, "pub", "api.h"), "w") as f:
        f.write("constexpr int kApi = 2;\n")
    public = os.path.join(root, "halden", "include")
    os.makedirs(os.path.join(public, "halden"), exist_ok=True)
    with open(os.path.join(public, "halden", "api.h"), "w") as f:
        f.write("constexpr int kHalden = 3;\n")
    for lib, files in libs.items():
        os.makedirs(os.path.join(root, lib), exist_ok=True)
        for name, text in files.items():
            with open(os.path.join(root, lib, name), "w") as f:
                f.write(text)
    for lib, files in libs.items():
        src = os.path.join(root, lib)
        if not any(name.endswith(".cpp") for name in files):
            continue
        objects = []
        for name in files:
            path = os.path.join(src, name)
            if name.endswith(".cpp"):
                obj = path[:-4] + ".o"
                subprocess.run(["c++", "-std=c++20", "-c", "-I", root, "-I", public, path, "-o", obj], check=True)
                objects.append(obj)
        archives = os.path.join(root, "build")
        os.makedirs(archives, exist_ok=True)
        name = lib.replace("/", "_")
        subprocess.run(["ar", "rcs", os.path.join(archives, "lib%s.a" % name)] + objects, check=True)
        args += ["--src", "%s=%s" % (name, src)]
    return args + ["--archives", os.path.join(root, "build"), "--public", os.path.join(root, "pub"),
                   "--public", public, "--sealed", os.path.join(root, "halden"), "--root", root,
                   "--root", public]


def main():
    failures = 0
    for name, layers, libs, code, expected in ROWS:
        with tempfile.TemporaryDirectory() as root:
            layers_file = os.path.join(root, "layers.txt")
            with open(layers_file, "w") as f:
                f.write("# a comment line\n" + layers)
            args = build(root, libs)
            r = subprocess.run([sys.executable, CHECKER, "--layers", layers_file] + args,
                               capture_output=True, text=True)
            lines = r.stdout.splitlines()
            problems = []
            if r.returncode != code:
                problems.append("exit code %d, expected %d" % (r.returncode, code))
            for e in expected:
                if not any(line.startswith(e) for line in lines):
                    problems.append("no line starting %r" % e)
            if problems:
                failures += 1
                print("FAIL %s: %s\n%s%s" % (name, "; ".join(problems), r.stdout, r.stderr))
            else:
                print("ok   %s" % name)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
