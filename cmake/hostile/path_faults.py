"""The rows of path_table.py that fail today, each with how it fails and why
it is not mended yet. A row listed here is reported as a known failure while
it fails and fails the table once it passes: its line goes with the fault it
names."""

KNOWN_FAULTS = {
    # A full disk under a picture encoder: the encoders (the TIFF library's
    # writer) report their own sentence and lose the cause, so the error
    # names the file but not "no space"; the cause must be carried out of
    # the encoder's error handler.
    'align-tool render --out: a full disk':
        "does not say ('no space', ...): 'align-tool: full/target.tif: the TIFF encoder could not start'",
    'brevant-tool fits-load OUT: a full disk':
        "does not say ('no space', ...): 'brevant-tool: full/target.tif: cannot write'",
    'sorvenna-convert --out: a full disk':
        "does not say ('no space', ...): 'Error: cannot write full/.target.tiff.N-0.part: Error writing TIFF header'",
    # gantrix's request errors: the same-file refusal says "out is the input
    # file" without the paths, and a set_shm of '' is opened as a path; both
    # answers are matched word for word by gantrix's own tests, to be changed
    # with them to the file rules' wording.
    'gantrix out: the input':
        "the error does not name plane.raw: 'out is the input file'",
    'gantrix tmp: the input':
        "the error does not name plane.raw: 'tmp is the input file'",
    "gantrix path: ''":
        'does not say (\'"path"\',): \'open shm : No such file or directory\'',
    # A panel list that is not there is made (the first registration): through
    # a dangling link it is made at the link's target, the link kept, which is
    # the output rule; the table takes the dangling link for a missing input.
    # Which of the two the list is wants deciding.
    'setup-tool register-panel --list: a dangling link':
        'exit status 0, not 1; inputs touched: created files/nothing-here',
}
