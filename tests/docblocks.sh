# shellcheck shell=bash
# The commands of the documents, as the checks that follow them read them: each block as one line,
# its lines separated by a tab. Sourced by tests/pristine/guides and tests/guides/check's
# architectures and performance; the README, docs/development.md and docs/containers.md are
# followed by tests/follow.py.
codeblocks() { # file, section title: the section's indented code blocks
    awk -v title="## $2" '
        $0 == title { on = 1; next }
        /^## / { on = 0 }
        !on { next }
        /^    / { block = block (block == "" ? "" : "\t") substr($0, 5); next }
        block != "" { print block; block = "" }
        END { if (block != "") print block }
    ' "$1"
}
manblocks() { # file: the manual's EXAMPLES, each .EX block
    awk '
        /^\.SH / { on = ($0 == ".SH EXAMPLES") }
        on && /^\.EX$/ { inblock = 1; block = ""; next }
        on && /^\.EE$/ { inblock = 0; print block; next }
        inblock { gsub(/\\-/, "-"); block = block (block == "" ? "" : "\t") $0 }
    ' "$1"
}
