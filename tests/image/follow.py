#!/usr/bin/env python3
# Follows a guide's code blocks as its reader would: every command (a "# " line of root's, with the
# output shown under it until the next one, or a line without a prompt, with none shown) run as
# written, in the guide's order, from the top of the tree, and what it prints (standard output and
# error together, as a terminal shows them) compared with what the guide shows. Compared word by
# word, as the guide folds JSON and narrows columns; the guide's placeholders (CONTAINER-ID,
# IMAGE-ID, DIGEST, SIZE, VERSION) and what changes from run to run (dates, times, the client's
# port, pids in top's columns) matched by their shape. Run in the environment the caller gives
# (the engines' sockets and stores), so the guide's fixed names clash with no one's.
# Usage: follow.py GUIDE BUILT ARCHES. The image itself is built once by the caller (scripts/image
# --arch ARCHES, whose output is in the file BUILT): a `scripts/image` command of the guide is
# matched against that build, never run again.
import re, subprocess, sys, tempfile, time

guide, built, arches = sys.argv[1], sys.argv[2], sys.argv[3]
# Sections of the guide whose blocks are not commands, and why.
notcommands = {"Throughput in a container": "bench/container's figures, not a command"}
placeholder = {
    "CONTAINER-ID": "[0-9a-f]{64}",
    "IMAGE-ID": "[0-9a-f]{64}",
    "DIGEST": "[0-9a-f]{64}",
    "SIZE": "[0-9]+",
    "VERSION": "[0-9A-Za-z.+~:-]+",
}
date = re.compile(r"\b(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) +\d{1,2} \d\d:\d\d:\d\d UTC \d{4}\b")


def words(text, command):
    """The words of what a command printed, with what changes from run to run made its shape."""
    text = date.sub("@DATE@", text)
    text = re.sub(r"porta: \d+", "porta: @PORT@", text)
    text = re.sub(r'^time="[0-9T:.Z+-]+"', "time=@TIME@", text, flags=re.M)
    if command.startswith("scripts/image"):
        text = re.sub(r"\S*/(morvalen_\S+\.tar)", r"@FOLDER@/\1", text)
    found = text.split()
    if " top " in f" {command} ":
        found = ["@N@" if re.fullmatch(r"\d+", w) else "@TIME@" if re.fullmatch(r"\d\d:\d\d(:\d\d)?", w) else w for w in found]
    return found


def pattern(word):
    parts = re.split("(" + "|".join(placeholder) + ")", word)
    return re.compile("".join(placeholder.get(p, re.escape(p)) for p in parts))


def matches(shown, printed, command):
    want, got = words(shown, command), words(printed, command)
    return len(want) == len(got) and all(pattern(w).fullmatch(g) for w, g in zip(want, got))


def fail(where, text):
    print(f"FAIL: {guide}:{where}: {text}", file=sys.stderr)
    sys.exit(1)


# The guide's blocks: (line, section, kind, lines); kind is "code" (indented) or a fence's language.
blocks, section, fence, current = [], "", None, None
lines = open(guide).read().split("\n")
for number, line in enumerate(lines, 1):
    if fence is not None:
        if line.startswith("```"):
            blocks.append((fence[0], section, fence[1], fence[2]))
            fence = None
        else:
            fence[2].append(line)
        continue
    if line.startswith("```"):
        fence = (number, line[3:].strip() or "text", [])
        continue
    if line.startswith("## "):
        section = line[3:].strip()
    if line.startswith("    ") and (current is not None or number == 1 or lines[number - 2].strip() == ""):
        if current is None:
            current = (number, section, "code", [])
            blocks.append(current)
        current[3].append(line[4:])
    else:
        current = None

# Each block's commands: (line, command, prompted, shown output).
def commands(start, text):
    found, i = [], 0
    while i < len(text):
        line = text[i]
        prompted = line.startswith("# ")
        command, at = line[2:] if prompted else line, start + i
        while command.endswith("\\") and i + 1 < len(text):
            i += 1
            command = command[:-1].rstrip() + " " + text[i].strip()
        i += 1
        shown = []
        if prompted:
            while i < len(text) and not text[i].startswith("# "):
                shown.append(text[i])
                i += 1
        found.append((at, command, prompted, "\n".join(shown)))
    return found


builtlines = open(built).read().splitlines()
background, ran = [], 0


def endbackground():
    """Waits for the commands left running with &: each must end within 10 s, printing what is shown."""
    for at, command, shown, process, output in background:
        try:
            status = process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            fail(at, f"`{command}` still running 10 s after the block's last command")
        output.seek(0)
        printed = output.read().decode()
        if not matches(shown, printed, command):
            fail(at, f"`{command}` printed:\n{printed}\nnot:\n{shown}")
        print(f"{guide}:{at}: ok, in the background until the block's end (status {status}): {command}")
    background.clear()


for start, section, kind, text in blocks:
    if kind != "code":
        print(f"{guide}:{start}: not run: the {kind} block in \"{section}\" is a file, not a command")
        continue
    if section in notcommands:
        print(f"{guide}:{start}: not run: the block in \"{section}\" is {notcommands[section]}")
        continue
    for at, command, prompted, shown in commands(start, text):
        if command.startswith("scripts/image"):
            # The one build the check makes stands for every build the guide shows.
            if "[" in command:
                print(f"{guide}:{at}: not run: a synopsis: {command}")
                continue
            asked = re.search(r"--arch (\S+)", command)
            asked = asked.group(1).split(",") if asked else None
            if asked is not None and not set(asked) <= set(arches.split(",")):
                fail(at, f"`{command}` asks for more than the check builds ({arches})")
            if prompted:
                want = [l for l in shown.split("\n") if l.strip()]
                i = 0
                for l in builtlines:
                    if i < len(want) and matches(want[i], l, command):
                        i += 1
                if i < len(want):
                    fail(at, f"the build (scripts/image --arch {arches}) printed no line like '{want[i]}':\n" + "\n".join(builtlines[-12:]))
            print(f"{guide}:{at}: ok, as the check's own build (scripts/image --arch {arches} FOLDER): {command}")
            continue
        if command.endswith(" &"):
            output = tempfile.TemporaryFile()
            process = subprocess.Popen(["bash", "-c", command[:-2]], stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
            background.append((at, command, shown, process, output))
            ran += 1
            continue
        # A client, or a look at a container's log or processes, may come before the server is
        # ready or has written its line, and a task's deletion before it has ended: asked again
        # until it shows what the guide does, for 10 s.
        first = command.split()
        again = first[0] == "rdate" or (len(first) > 1 and first[1] in ("logs", "top")) or first[:3] == ["ctr", "task", "delete"]
        deadline = time.time() + 10
        while True:
            result = subprocess.run(["bash", "-c", command], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, timeout=60)
            printed = result.stdout.decode()
            good = matches(shown, printed, command) if prompted else result.returncode == 0
            # The server's own message of failure ends it with status 1, through every runtime.
            if prompted and re.fullmatch(r"can't [^\n]*", shown.strip()):
                good = good and result.returncode == 1
            if good or not again or time.time() > deadline:
                break
            time.sleep(0.1)
        ran += 1
        if not good:
            if prompted:
                fail(at, f"`{command}` (status {result.returncode}) printed:\n{printed}\nnot:\n{shown}")
            fail(at, f"`{command}` ended with status {result.returncode}: {printed}")
        print(f"{guide}:{at}: ok (status {result.returncode}{', ' + printed.split(chr(10))[0][:40] if printed.strip() else ''}): {command}")
    endbackground()
print(f"{guide}: {ran} commands run as written, each printing what the guide shows")
