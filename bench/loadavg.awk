# Per-machine minimum, maximum and time-weighted average load for one date
# of a loadhub log, printed the way "loadhub -a" prints them: machines in
# order of first appearance, the average as the trapezoid integral of load
# over time divided by the time covered.
#
#   mawk -v date=yyyy-mm-dd -f loadavg.awk log
NF >= 4 && $2 == date {
    n = split($3, hms, ":")
    if (n < 3)
        next
    t = (hms[1] * 60 + hms[2]) * 60 + hms[3]
    load = $4 + 0
    name = $1
    if (!(name in samples)) {
        order[++machines] = name
        if (length(name) > width)
            width = length(name)
        samples[name] = 1
        integral[name] = 0
        first[name] = t
        lo[name] = hi[name] = load
        sum[name] = 0
    } else {
        samples[name]++
        integral[name] += (t - last[name]) * 0.5 * (load + lastload[name])
        if (load > hi[name])
            hi[name] = load
        else if (load < lo[name])
            lo[name] = load
    }
    last[name] = t
    lastload[name] = load
    sum[name] += load
}
END {
    printf "\nSystem load averages for %s:\n", date
    format = "%-" width "s  min=%6.2f  max=%6.2f  avg=%6.2f\n"
    for (i = 1; i <= machines; i++) {
        name = order[i]
        if (samples[name] == 1)
            avg = lastload[name]
        else if (last[name] == first[name])
            avg = sum[name] / samples[name]
        else
            avg = integral[name] / (last[name] - first[name])
        printf format, name, lo[name], hi[name], avg
    }
}
