"""The rows of path_table.py that fail today, each with how it fails (the
table's complaint, cut short). A row listed here is reported as a known
failure while it fails and fails the table once it passes: its line goes
with the fault it names."""

KNOWN_FAULTS = {
    'align-tool render --out: a full disk':
        "does not say ('no space', 'space left', 'disk full', 'file system is full'): 'align-tool: full/target.tif: the TIF",
    'brevant-tool fits-load OUT: a full disk':
        "does not say ('no space', 'space left', 'disk full', 'file system is full'): 'brevant-tool: full/target.tif: canno",
    'gantrix out: the input':
        "the error does not name plane.raw: 'out is the input file'",
    "gantrix path: ''":
        'does not say (\'"path"\',): \'open shm : No such file or directory\'',
    'gantrix tmp: the input':
        "the error does not name plane.raw: 'tmp is the input file'",
    'setup-tool register-panel --list: a dangling link':
        'exit status 0, not 1; no "setup-tool: " line; inputs touched: replaced files/dangling-link, removed files/noth',
    'sorvenna-convert --out: a full disk':
        "does not say ('no space', 'space left', 'disk full', 'file system is full'): 'Error: cannot write full/.target.tif",
}
