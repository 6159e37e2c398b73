#!/usr/bin/env python3
# Follows a document's code blocks as its reader would, for every check that runs what the README,
# the guides and the manual show: each command run as written, in the document's order, in the
# environment the caller gives (a shell prefix: another user, a container, a network namespace of
# the check's own), and what it prints (standard output and error together, as a terminal shows
# them) compared with what the document shows right after it, if it shows anything. A block is
# what it is: a fenced block with a language is a file; a block whose lines start with root's
# prompt ("# ") holds commands, each with the output shown under it; any other block holds
# commands if its first word is one (a path, a shell word, an executable on PATH), or else what the
# command before it printed, or, once that is shown, what the server left running prints in its
# terminal. A command that runs the server (Morvalen, or scripts/serve) in the foreground gets a
# terminal of its own, is waited for until its port is bound, and at the end of its section gets
# the Ctrl-C that the guides end it with (status 130, its port free); one ending in "&" runs in
# the background until its block ends. Compared word by word (the containers guide folds JSON and
# narrows columns), a tab being a word of its own (the request log's separator); its placeholders
# (CONTAINER-ID, IMAGE-ID, DIGEST, SIZE, VERSION) and what changes from run to run (dates, which
# must be the clock's within 5 s, times, the client's port, pids in top's columns) matched by
# their shape.
# Usage: follow.py [OPTION...] DOCUMENT [SECTION...]: only the sections named (their "## " titles),
# or every one; a manual page's EXAMPLES. --list prints the commands (kind, section, command)
# instead; --blocks each block, one a line (what it is: commands, shown or file; its section; its
# lines, tab-separated), for a check that runs them where this reader cannot (a root without
# Python); --packages, for each sentence holding an install-deps command (`scripts/install-deps
# GROUP`), the group and the single words in backquotes before it in that sentence.
import argparse, calendar, os, re, shlex, signal, subprocess, sys, tempfile, time, types

options = argparse.ArgumentParser(prog="follow.py")
options.add_argument("document")
options.add_argument("sections", nargs="*")
options.add_argument("--shell", default="bash -c", help="the prefix each command is run with, as its last argument")
options.add_argument("--enter", action="store_true", help="Enter to every question (an empty line on standard input)")
options.add_argument("--timeout", type=int, default=60, help="seconds for each command, and for a server's port")
options.add_argument("--client", help="run once as each server of the document is ready, its first client ({port}); it must print the date, and the server its line")
options.add_argument("--not-commands", action="append", default=[], metavar="SECTION=WHY")
options.add_argument("--built", help="what the caller's scripts/image build printed: the document's scripts/image commands are matched against it")
options.add_argument("--arches", default="", help="the architectures of that build")
options.add_argument("--outputs", help="a folder where each command's output is kept (N-server.out, N-command.out)")
options.add_argument("--record", help="a file where each result is added (pass|fail, seconds, (WHO) command)")
options.add_argument("--who", default="", help="who runs them, for --record")
options.add_argument("--list", action="store_true")
options.add_argument("--blocks", action="store_true")
options.add_argument("--packages", action="store_true")
args = options.parse_args()
# The commands run as in a terminal, where Ctrl-C interrupts: not with SIGINT ignored, as a caller
# run in the background without job control would leave it (a caught signal is default after exec).
signal.signal(signal.SIGINT, signal.default_int_handler)
doc = args.document
shell = shlex.split(args.shell)
notcommands = dict(n.split("=", 1) for n in args.not_commands)
placeholder = {
    "CONTAINER-ID": "[0-9a-f]{64}",
    "IMAGE-ID": "[0-9a-f]{64}",
    "DIGEST": "[0-9a-f]{64}",
    "SIZE": "[0-9]+",
    "VERSION": "[0-9A-Za-z.+~:-]+",
}
date = re.compile(r"\b(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) +\d{1,2} \d\d:\d\d:\d\d UTC \d{4}\b")
# The server's first request line, for a client on loopback (REQUEST LOG in Morvalen(8)).
requestline = re.compile(r"^Cliente 0: 127\.0\.0\.1\tporta: [0-9]+\r?$", re.M)


def fail(where, text):
    print(f"FAIL: {doc}:{where}: {text}", file=sys.stderr, flush=True)
    sys.exit(1)


def say(text):
    print(text, flush=True)


def stale(text, began, ended):
    """The first date the text holds that is not the clock's between began and ended, within 5 s."""
    for found in date.finditer(text):
        stamp = calendar.timegm(time.strptime(re.sub(" +", " ", found.group(0)), "%a %b %d %H:%M:%S UTC %Y"))
        if not began - 5 <= stamp <= ended + 5:
            return found.group(0)
    return None


def words(text, command):
    """The words of what a command printed, with what changes from run to run made its shape."""
    text = date.sub("@DATE@", text)
    text = re.sub(r"porta: \d+", "porta: @PORT@", text)
    text = re.sub(r'^time="[0-9T:.Z+-]+"', "time=@TIME@", text, flags=re.M)
    if command.startswith("scripts/image"):
        text = re.sub(r"\S*/(morvalen_\S+\.tar)", r"@FOLDER@/\1", text)
    found = re.findall(r"\t|[^\s]+", text)
    if " top " in f" {command} ":
        found = ["@N@" if re.fullmatch(r"\d+", w) else "@TIME@" if re.fullmatch(r"\d\d:\d\d(:\d\d)?", w) else w for w in found]
    return found


def pattern(word):
    parts = re.split("(" + "|".join(placeholder) + ")", word)
    return re.compile("".join(placeholder.get(p, re.escape(p)) for p in parts))


def matches(shown, printed, command):
    want, got = words(shown, command), words(printed, command)
    return len(want) == len(got) and all(pattern(w).fullmatch(g) for w, g in zip(want, got))


def shows(shown, printed):
    """Whether each line shown is a line of what was printed, in that order."""
    lines = iter(printed.replace("\r", "").split("\n"))
    return all(any(matches(want, line, "") for line in lines) for want in shown.split("\n") if want.strip())


# The document's blocks: (line, section, kind, lines); kind is "code" (indented) or a fence's
# language; a manual page's are its EXAMPLES' .EX blocks.
blocks, section, fence, current = [], "", None, None
lines = open(doc).read().split("\n")
if doc.endswith(".8"):
    on = False
    for number, line in enumerate(lines, 1):
        if line.startswith(".SH "):
            on, section = line == ".SH EXAMPLES", line[4:].strip()
        elif on and line == ".EX":
            current = (number + 1, section, "code", [])
        elif on and line == ".EE" and current:
            blocks.append(current)
            current = None
        elif current:
            current[3].append(line.replace("\\-", "-"))
for number, line in enumerate(lines if not doc.endswith(".8") else [], 1):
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
for block in blocks:
    while block[3] and not block[3][-1].strip():
        block[3].pop()
if args.sections:
    missing = set(args.sections) - {b[1] for b in blocks}
    if missing:
        fail(0, f"no code block in the section{'s' if len(missing) > 1 else ''} {', '.join(sorted(missing))}")
    blocks = [b for b in blocks if b[1] in args.sections]


def iscommand(line):
    """Whether a line's first word is something a shell runs."""
    first = line.split()[0] if line.split() else ""
    if first == "sudo" or "/" in first or re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", first) or first in ("(", "{", "!"):
        return True
    kind = subprocess.run(["bash", "-c", 'type -t -- "$1"', "follow", first], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return kind.stdout.strip() in (b"file", b"builtin", b"keyword")


def complete(command):
    return subprocess.run(["bash", "-n", "-c", command], stderr=subprocess.DEVNULL).returncode == 0


def commands(start, text):
    """A block's commands: (line, command, prompted, shown output)."""
    found, i = [], 0
    while i < len(text):
        line = text[i]
        prompted = line.startswith("# ")
        command, at = line[2:] if prompted else line, start + i
        while command.endswith("\\") and i + 1 < len(text):
            i += 1
            command = command[:-1].rstrip() + " " + text[i].strip()
        # A command that goes on over the next lines (a loop, an if) is one, as the shell reads it.
        while not prompted and i + 1 < len(text) and not complete(command):
            i += 1
            command += "\n" + text[i]
        i += 1
        shown = []
        if prompted:
            while i < len(text) and not text[i].startswith("# "):
                shown.append(text[i])
                i += 1
        if command.strip():
            found.append((at, command, prompted, "\n".join(shown)))
    return found


def server(command):
    """The port a command that serves in the foreground binds, or None: the server itself, or
    scripts/serve, its last word the port (by default the time port)."""
    if command.endswith("&"):
        return None
    words_ = command.split()
    if words_[0] == "sudo":
        words_ = words_[1:]
    if not words_ or (os.path.basename(words_[0]) != "Morvalen" and words_[0] != "scripts/serve"):
        return None
    return int(words_[-1]) if len(words_) > 1 and words_[-1].isdigit() else 37


# What the document holds, in order: ("commands", line, section, [(line, command, prompted, shown)]),
# ("shown", line, section, text) or ("file", line, section, kind).
steps = []
for start, section_, kind, text in blocks:
    if kind != "code":
        steps.append(("file", start, section_, kind))
    elif text and (text[0].startswith("# ") or iscommand(text[0])):
        steps.append(("commands", start, section_, commands(start, text)))
    else:
        steps.append(("shown", start, section_, "\n".join(text)))

if args.packages:
    # Sentences (outside backquotes), each install-deps command in it, and the single words in
    # backquotes before it: the Debian packages that sentence says the group installs.
    sentences = []
    for paragraph in re.split(r"\n\s*\n", "\n".join(l for l in lines if not l.startswith("    "))):
        text, quoted, begun = re.sub(r"\s+", " ", paragraph), False, 0
        for i, c in enumerate(text):
            quoted = quoted != (c == "`")
            if c == "." and not quoted and text[i + 1 : i + 2] in (" ", ""):
                sentences.append(text[begun : i + 1])
                begun = i + 1
        sentences.append(text[begun:])
    for sentence in sentences:
        named = []
        for token in re.findall(r"`[^`]*`", sentence):
            group = re.fullmatch(r"`(?:sudo )?scripts/install-deps ([a-z][a-z0-9]*)`", token)
            if group:
                print(group.group(1) + "\t" + " ".join(named))
                named = []
            elif re.fullmatch(r"`[^ /]+`", token):
                named.append(token[1:-1])
    sys.exit(0)

if args.blocks:
    for step, (start, section_, kind, text) in zip(steps, blocks):
        if any("\t" in l for l in text):
            fail(start, "a block with a tab in a line cannot be listed with its lines tab-separated")
        print(f"{'shown' if step[0] == 'shown' else step[0]}\t{section_}\t" + "\t".join(text))
    sys.exit(0)

if args.list:
    for step in steps:
        if step[0] == "commands":
            for at, command, prompted, shown in step[3]:
                kind = "server" if server(command) else "background" if command.endswith("&") else "command"
                print(f"{kind}\t{step[2]}\t{command}")
    sys.exit(0)

builtlines = open(args.built).read().splitlines() if args.built else []
outputs = args.outputs
ran = 0


def record(result, began, command):
    if args.record:
        with open(args.record, "a") as results:
            results.write(f"{result}\t{round(time.time() - began)}\t{'(' + args.who + ') ' if args.who else ''}{command}\n")


def keep(kind):
    """A file for a command's output, in the caller's folder of outputs if it gave one."""
    if not outputs:
        return None
    return open(os.path.join(outputs, f"{len(os.listdir(outputs)) + 1:03d}-{kind}.out"), "w+b")


def answers():
    return subprocess.Popen(["yes", ""], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) if args.enter else None


def bound(port):
    """Whether the port is bound where the commands run (their UDP table)."""
    table = subprocess.run(shell + ["cat /proc/net/udp"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
    return any(re.match(r"\s*\d+: [0-9A-F]+:%04X " % port, l) for l in table.stdout.decode(errors="replace").split("\n"))


def within(seconds, check):
    deadline = time.time() + seconds
    while not check():
        if time.time() > deadline:
            return False
        time.sleep(0.1)
    return True


def runone(at, command):
    """Runs a command to its end: (status, what it printed, began, ended)."""
    yes, began = answers(), time.time()
    try:
        result = subprocess.run(shell + [command], stdin=yes.stdout if yes else subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=args.timeout)
    except subprocess.TimeoutExpired:
        record("fail", began, command)
        fail(at, f"`{command}` still running after {args.timeout} s")
    finally:
        if yes:
            yes.kill()
            yes.wait()
    return result.returncode, result.stdout.decode(errors="replace"), began, time.time()


servers, background, served = [], [], 0


def startserver(at, command, port):
    """A server in the foreground of a terminal of its own (script(1)), whose input types its Ctrl-C;
    ready once its port is bound."""
    began = time.time()
    say(f"{doc}:{at}: $ {command} (in a terminal of its own, until port {port} is bound)")
    if bound(port):
        record("fail", began, command)
        fail(at, f"port {port} is bound already, before `{command}`")
    s = types.SimpleNamespace(at=at, command=command, port=port, output=keep("server") or tempfile.TemporaryFile())
    s.process = subprocess.Popen(shell + [f"script -qfec {shlex.quote(command)} /dev/null"], stdin=subprocess.PIPE, stdout=s.output,
                                 stderr=subprocess.STDOUT, start_new_session=True)
    servers.append(s)
    if not within(args.timeout, lambda: bound(port) or s.process.poll() is not None) or not bound(port):
        record("fail", began, command)
        fail(at, f"`{command}`: port {port} not bound ({'it ended, status %s' % s.process.poll() if s.process.poll() is not None else 'within %d s' % args.timeout}):\n{printed(s)[-3000:]}")
    record("pass", began, command)
    say(f"{doc}:{at}: ok, port {port} bound after {round(time.time() - began)} s: {command}")
    return s


def printed(s):
    s.output.flush()
    s.output.seek(0)
    text = s.output.read().decode(errors="replace")
    s.output.seek(0, 2)
    return text


def client(s):
    """The caller's client, once, at a server the document leaves without one."""
    command = args.client.replace("{port}", str(s.port))
    status, output, began, ended = runone(s.at, command)
    if status != 0 or not date.fullmatch(output.strip()) or stale(output, began, ended):
        fail(s.at, f"`{command}` (the check's client) ended with status {status}, printing '{output.strip()}', not the clock's date")
    if not within(5, lambda: requestline.search(printed(s))):
        fail(s.at, f"`{s.command}` logged no request line for `{command}`:\n{printed(s)[-2000:]}")
    say(f"{doc}:{s.at}: ok, {command}: {output.strip()}; the server logged it")


def endservers():
    """Ctrl-C in each server's terminal: it ends with status 130, its port free."""
    for s in servers:
        began = time.time()
        try:
            s.process.stdin.write(b"\003")
            s.process.stdin.flush()
            status = s.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            stopgroup(s.process)
            record("fail", began, f"(Ctrl-C) {s.command}")
            fail(s.at, f"`{s.command}` still runs 10 s after Ctrl-C")
        if status != 130 or not within(10, lambda: not bound(s.port)):
            record("fail", began, f"(Ctrl-C) {s.command}")
            fail(s.at, f"`{s.command}` ended with status {status} at Ctrl-C, not 130 (SIGINT){', port %d still bound' % s.port if bound(s.port) else ''}")
        record("pass", began, f"(Ctrl-C) {s.command}: status 130, port {s.port} free")
        say(f"{doc}:{s.at}: ok, Ctrl-C ended it (status 130), port {s.port} free: {s.command}")
    servers.clear()


def stopgroup(process):
    """TERM, then KILL, to the process group of a command this reader started and that still runs."""
    for sig in (15, 9):
        if process.poll() is not None:
            return
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            return
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass


def endbackground():
    """Waits for the commands left running with &: each must end within 10 s, printing what is shown."""
    for at, command, shown, process, output in background:
        try:
            status = process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            stopgroup(process)
            fail(at, f"`{command}` still running 10 s after the block's last command")
        output.seek(0)
        text = output.read().decode(errors="replace")
        if not matches(shown, text, command):
            fail(at, f"`{command}` printed:\n{text}\nnot:\n{shown}")
        say(f"{doc}:{at}: ok, in the background until the block's end (status {status}): {command}")
    background.clear()


def scriptsimage(at, command, prompted, shown):
    """The one build the check makes stands for every build the guide shows."""
    if "[" in command:
        say(f"{doc}:{at}: not run: a synopsis: {command}")
        return
    asked = re.search(r"--arch (\S+)", command)
    asked = asked.group(1).split(",") if asked else None
    if asked is not None and not set(asked) <= set(args.arches.split(",")):
        fail(at, f"`{command}` asks for more than the check builds ({args.arches})")
    if prompted:
        want = [l for l in shown.split("\n") if l.strip()]
        i = 0
        for l in builtlines:
            if i < len(want) and matches(want[i], l, command):
                i += 1
        if i < len(want):
            fail(at, f"the build (scripts/image --arch {args.arches}) printed no line like '{want[i]}':\n" + "\n".join(builtlines[-12:]))
    say(f"{doc}:{at}: ok, as the check's own build (scripts/image --arch {args.arches} FOLDER): {command}")


try:
    last, section_ = None, None  # the last command run to its end, whose output is not yet compared
    for index, (kind, start, section_now, content) in enumerate(steps):
        if section_now != section_:
            endservers()
            section_, last = section_now, None
        if kind == "file":
            say(f"{doc}:{start}: not run: the {content} block in \"{section_now}\" is a file, not a command")
            continue
        if section_now in notcommands:
            say(f"{doc}:{start}: not run: the block in \"{section_now}\" is {notcommands[section_now]}")
            continue
        if kind == "shown":
            if last is not None:
                at, command, status, output, began, ended = last
                if not matches(content, output, command) or stale(output, began, ended):
                    fail(start, f"`{command}` (status {status}) printed:\n{output}\nnot what is shown:\n{content}")
                say(f"{doc}:{start}: ok, `{command}` printed what is shown: {output.strip()[:60]}")
                last = None
            elif servers:
                s = servers[-1]
                if not within(10, lambda: shows(content, printed(s))):
                    fail(start, f"`{s.command}`'s terminal does not show:\n{content}\nIt shows:\n{printed(s)[-2000:]}")
                say(f"{doc}:{start}: ok, `{s.command}`'s terminal shows it: {content.strip()[:60]}")
            else:
                fail(start, f"a block that is no command, after no command that printed it:\n{content}")
            continue
        for at, command, prompted, shown in content:
            last = None
            if command.startswith("scripts/image") and args.built is not None:
                scriptsimage(at, command, prompted, shown)
                continue
            port = server(command)
            if port is not None:
                s = startserver(at, command, port)
                served += 1
                if args.client:
                    client(s)
                ran += 1
                continue
            if command.endswith(" &"):
                output = keep("background") or tempfile.TemporaryFile()
                process = subprocess.Popen(shell + [command[:-2]], stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                           start_new_session=True)
                background.append((at, command, shown, process, output))
                ran += 1
                continue
            # A client, or a look at a container's log or processes, may come before the server is
            # ready or has written its line, and a task's deletion before it has ended: asked again
            # until it shows what the guide does, for 10 s.
            first = command.split()
            again = os.path.basename(first[0]) == "rdate" or (len(first) > 1 and first[1] in ("logs", "top")) or first[:3] == ["ctr", "task", "delete"]
            deadline = time.time() + 10
            say(f"{doc}:{at}: $ {command}")
            while True:
                status, output, began, ended = runone(at, command)
                good = matches(shown, output, command) and not stale(output, began, ended) if prompted else status == 0
                # The server's own message of failure ends it with status 1, through every runtime.
                if prompted and re.fullmatch(r"can't [^\n]*", shown.strip()):
                    good = good and status == 1
                if good or not again or time.time() > deadline:
                    break
                time.sleep(0.1)
            kept = keep("command")
            if kept:
                kept.write(output.encode())
                kept.close()
            ran += 1
            if not good:
                record("fail", began, command)
                say(output[-6000:])
                if prompted:
                    fail(at, f"`{command}` (status {status}) printed:\n{output}\nnot:\n{shown}")
                fail(at, f"`{command}` ended with status {status}")
            record("pass", began, command)
            say(f"{doc}:{at}: ok ({round(ended - began)} s, status {status}{', ' + output.strip().split(chr(10))[-1][:60] if output.strip() else ''}): {command}")
            if not prompted:
                last = (at, command, status, output, began, ended)
        endbackground()
    endservers()
    if args.client and not served:
        fail(0, f"no command of {', '.join(args.sections) or 'it'} starts the server that `{args.client}` is to ask")
finally:
    for s in servers:
        stopgroup(s.process)
    for b in background:
        stopgroup(b[3])
say(f"{doc}: {ran} commands run as written, each printing what the document shows")
