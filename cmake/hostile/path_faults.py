"""The rows of path_table.py that fail today, each with how it fails and why
it is not mended yet. A row listed here is reported as a known failure while
it fails and fails the table once it passes: its line goes with the fault it
names."""

KNOWN_FAULTS = {
}
