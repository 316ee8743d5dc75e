# Shortens a build's output: every line but ninja's progress lines, and of those the first, the last
# and every 25th.
{
    if (match($0, /^\[[0-9]+\/[0-9]+\] /)) {
        split(substr($0, 2, RLENGTH - 3), n, "/")
        if (n[1] != 1 && n[1] != n[2] && n[1] % 25 != 0) next
    }
    print
    fflush()
}
