/*
 * Process titles: what process listings (ps, /proc/PID/cmdline) show for a
 * process is read from its argument strings, so a title is set by
 * overwriting them in place.
 */
#pragma once

void set_title(char **argv, int argc, const char *title);
