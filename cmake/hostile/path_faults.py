"""The rows of path_table.py that fail today, each with how it fails (the
table's complaint, cut short). A row listed here is reported as a known
failure while it fails and fails the table once it passes: its line goes
with the fault it names."""

KNOWN_FAULTS = {
    "align-tool register --layer: ''":
        "does not say ('--layer',): 'align-tool: : cannot be read'",
    'align-tool register --layer: /dev/zero':
        'killed by signal 6; peak memory 2055 MB, over 2048 MB',
    'align-tool register --layer: a FIFO':
        'still running after 30 s',
    'align-tool register --layer: a folder':
        'the error does not name a-folder: "align-tool: This layer is outside the reference\'s frame: none of its stars ',
    "align-tool register --reference: ''":
        "does not say ('--reference',): 'align-tool: : cannot be read'",
    'align-tool register --reference: /dev/zero':
        'killed by signal 6; peak memory 2054 MB, over 2048 MB',
    'align-tool register --reference: a FIFO':
        'still running after 30 s',
    'align-tool register --reference: a folder':
        'the error does not name a-folder: "align-tool: This layer is outside the reference\'s frame: none of its stars ',
    "align-tool render --layer: ''":
        "does not say ('--layer',): 'align-tool: The layer could not be read (: unknown picture format).'",
    'align-tool render --layer: a FIFO':
        'still running after 30 s',
    "align-tool render --out: ''":
        "does not say ('--out',): 'align-tool: : Success'",
    'align-tool render --out: /dev/zero':
        'exit status 0, not 1; no "align-tool: " line; inputs touched: replaced files/zero-device',
    'align-tool render --out: a 250-byte name':
        'refused a name the file system takes',
    'align-tool render --out: a FIFO':
        'exit status 0, not 1; no "align-tool: " line; inputs touched: replaced files/no-writer.fifo',
    'align-tool render --out: a dangling link':
        'the link was replaced; inputs touched: replaced files/dangling-link',
    'align-tool render --out: a full disk':
        "does not say ('no space', 'space left', 'disk full', 'file system is full'): 'align-tool: full/target.tif: the TIF",
    'align-tool render --out: a read-only file':
        'exit status 0, not 1; no "align-tool: " line; inputs touched: changed files/shared/target.tif',
    'align-tool render --out: the input':
        'exit status 0, not 1; no "align-tool: " line; inputs touched: changed files/tiny.tif',
    "align-tool render --result: ''":
        "does not say ('--result',): 'align-tool: : cannot be read as JSON'",
    'align-tool render --result: a FIFO':
        'still running after 30 s',
    "align-tool sure-pairs --layer: ''":
        "does not say ('--layer',): 'align-tool: : cannot be read'",
    'align-tool sure-pairs --layer: /dev/zero':
        'killed by signal 6; peak memory 2055 MB, over 2048 MB',
    'align-tool sure-pairs --layer: a FIFO':
        'still running after 30 s',
    'align-tool sure-pairs --layer: a folder':
        'exit status 0, not 1; no "align-tool: " line',
    "align-tool sure-pairs --reference: ''":
        "does not say ('--reference',): 'align-tool: : cannot be read'",
    'align-tool sure-pairs --reference: /dev/zero':
        'killed by signal 6; peak memory 2055 MB, over 2048 MB',
    'align-tool sure-pairs --reference: a FIFO':
        'still running after 30 s',
    'align-tool sure-pairs --reference: a folder':
        'exit status 0, not 1; no "align-tool: " line',
    "brevant headless --lr-batch: ''":
        "does not say ('--lr-batch',): 'HEADLESS_ERROR: : cannot read: No such file or directory'",
    'brevant headless --lr-batch: /dev/zero':
        'killed by signal 6',
    'brevant headless --lr-batch: a FIFO':
        'still running after 30 s',
    'brevant headless --lr-batch: a folder':
        "the error does not name a-folder: 'HEADLESS_ERROR: Missing items array for metadata-batch.'; does not say ('folder",
    "brevant headless --lr-job: ''":
        "does not say ('--lr-job',): 'HEADLESS_ERROR: No layer was handed over (No such file or directory).'",
    'brevant headless --lr-job: /dev/zero':
        "the error does not name zero-device: 'HEADLESS_ERROR: No layer was handed over (Not a directory).'",
    'brevant headless --lr-job: a FIFO':
        "the error does not name no-writer.fifo: 'HEADLESS_ERROR: No layer was handed over (Not a directory).'",
    'brevant headless --lr-job: a dangling link':
        "the error does not name dangling-link: 'HEADLESS_ERROR: No layer was handed over (No such file or directory).'",
    'brevant headless --lr-job: a file':
        "the error does not name tiny.tif: 'HEADLESS_ERROR: No layer was handed over (Not a directory).'",
    'brevant headless lr-request.json: /dev/zero':
        'killed by signal 6',
    'brevant headless lr-request.json: a FIFO':
        'still running after 30 s',
    'brevant headless lr-request.json: a folder':
        'killed by signal 6',
    "brevant-tool candidates --job: ''":
        'killed by signal 6',
    'brevant-tool candidates --job: /dev/zero':
        'exit status 0, not a failure; no "brevant-tool: " line',
    'brevant-tool candidates --job: a FIFO':
        'exit status 0, not a failure; no "brevant-tool: " line',
    'brevant-tool candidates --job: a dangling link':
        'exit status 0, not a failure; no "brevant-tool: " line',
    'brevant-tool candidates --job: a file':
        'exit status 0, not a failure; no "brevant-tool: " line',
    "brevant-tool fits-load IN: ''":
        "does not say ('empty',): 'brevant-tool: Could not open that file (No such file or directory).'",
    'brevant-tool fits-load IN: /dev/zero':
        "the error does not name zero-device: 'brevant-tool: That is not a FITS or XISF file.'; does not say ('device', 'no",
    'brevant-tool fits-load IN: a FIFO':
        'still running after 30 s',
    'brevant-tool fits-load IN: a dangling link':
        "the error does not name dangling-link: 'brevant-tool: Could not open that file (No such file or directory).'",
    'brevant-tool fits-load IN: a folder':
        "the error does not name a-folder: 'brevant-tool: That file ends before its header does: it is not a complete F",
    "brevant-tool fits-load OUT: ''":
        "does not say ('empty',): 'brevant-tool: : No such file or directory'",
    'brevant-tool fits-load OUT: a 250-byte name':
        'exit status 1, not 0; refused a name the file system takes',
    'brevant-tool fits-load OUT: a full disk':
        "does not say ('no space', 'space left', 'disk full', 'file system is full'): 'brevant-tool: full/target.tif: canno",
    'brevant-tool fits-load OUT: a read-only file':
        'exit status 0, not a failure; no "brevant-tool: " line; inputs touched: changed files/shared/target.tif',
    'brevant-tool fits-load OUT: the input':
        "does not say ('input', 'same file'): 'brevant-tool: files/small.fits: is the picture being opened'",
    "brevant-tool frame --job: ''":
        'killed by signal 6',
    'brevant-tool frame --job: /dev/zero':
        "the error does not name zero-device: 'brevant-tool: could not make input.tif from files/m31.png: files/m31.png",
    'brevant-tool frame --job: a FIFO':
        "the error does not name no-writer.fifo: 'brevant-tool: could not make input.tif from files/m31.png: files/m31.",
    'brevant-tool frame --job: a dangling link':
        "the error does not name dangling-link: 'brevant-tool: could not make input.tif from files/m31.png: files/m31.p",
    'brevant-tool frame --job: a file':
        "the error does not name tiny.tif: 'brevant-tool: could not make input.tif from files/m31.png: files/m31.png: n",
    "brevant-tool frame PICTURE: ''":
        'killed by signal 6',
    'brevant-tool frame PICTURE: a FIFO':
        'still running after 30 s',
    "brevant-tool gpu-probe --job: ''":
        'killed by signal 6',
    'brevant-tool gpu-probe --job: /dev/zero':
        'exit status 0, not a failure; no "brevant-tool: " line',
    'brevant-tool gpu-probe --job: a FIFO':
        'exit status 0, not a failure; no "brevant-tool: " line',
    'brevant-tool gpu-probe --job: a dangling link':
        'exit status 0, not a failure; no "brevant-tool: " line',
    'brevant-tool gpu-probe --job: a file':
        'exit status 0, not a failure; no "brevant-tool: " line',
    "brevant-tool lr-setup --hint: ''":
        'exit status 0, not a failure; no "brevant-tool: " line',
    'brevant-tool lr-setup --hint: /dev/zero':
        'exit status 0, not a failure; no "brevant-tool: " line',
    'brevant-tool lr-setup --hint: a FIFO':
        'exit status 0, not a failure; no "brevant-tool: " line',
    'brevant-tool lr-setup --hint: a dangling link':
        'exit status 0, not a failure; no "brevant-tool: " line',
    'brevant-tool lr-setup --hint: a file':
        'exit status 0, not a failure; no "brevant-tool: " line',
    "brevant-tool lr-setup --job: ''":
        'killed by signal 6',
    'brevant-tool lr-setup --job: /dev/zero':
        'exit status 0, not a failure; no "brevant-tool: " line',
    'brevant-tool lr-setup --job: a FIFO':
        'exit status 0, not a failure; no "brevant-tool: " line',
    'brevant-tool lr-setup --job: a dangling link':
        'exit status 0, not a failure; no "brevant-tool: " line',
    'brevant-tool lr-setup --job: a file':
        'exit status 0, not a failure; no "brevant-tool: " line',
    "brevant-tool overlay --job: ''":
        'killed by signal 6',
    'brevant-tool overlay --job: a file':
        "does not say ('not a folder', 'not a directory', 'is a file', 'regular file', 'not a folder', 'not a directory'): ",
    "brevant-tool overlay FILE: ''":
        "does not say ('empty',): 'brevant-tool: : cannot read (No such file or directory)'",
    'brevant-tool overlay FILE: a FIFO':
        'still running after 30 s',
    "brevant-tool raw-f32 PATH: ''":
        "does not say ('empty',): 'brevant-tool: open : No such file or directory'",
    'brevant-tool raw-f32 PATH: a FIFO':
        'still running after 30 s',
    "brevant-tool solve --job: ''":
        'killed by signal 6',
    'brevant-tool solve --job: a file':
        "does not say ('not a folder', 'not a directory', 'is a file', 'regular file', 'not a folder', 'not a directory'): ",
    "brevant-tool stars --job: ''":
        'killed by signal 6',
    'brevant-tool stars --job: /dev/zero':
        "the error does not name zero-device: 'brevant-tool: No layer was handed over (Not a directory).'",
    'brevant-tool stars --job: a FIFO':
        "the error does not name no-writer.fifo: 'brevant-tool: No layer was handed over (Not a directory).'",
    'brevant-tool stars --job: a dangling link':
        "the error does not name dangling-link: 'brevant-tool: No layer was handed over (No such file or directory).'",
    'brevant-tool stars --job: a file':
        "the error does not name tiny.tif: 'brevant-tool: No layer was handed over (Not a directory).'",
    'gantrix out: a 250-byte name':
        'refused a name the file system takes',
    'gantrix out: a dangling link':
        'answered \'{"ok":true}\'',
    'gantrix out: a read-only file':
        'answered \'{"ok":true}\'; inputs touched: changed files/shared/target.raw',
    'gantrix out: the input':
        "the error does not name plane.raw: 'out is the input file'",
    "gantrix path: ''":
        'does not say (\'"path"\',): \'open shm : No such file or directory\'',
    'gantrix path: /dev/zero':
        'answered \'{"ok":true}\'',
    'gantrix path: a FIFO':
        'answered \'{"ok":true}\'',
    'gantrix tmp: a 250-byte name':
        'refused a name the file system takes',
    'gantrix tmp: a dangling link':
        'answered \'{"ok":true}\'; left behind: g.raw',
    'gantrix tmp: a read-only file':
        'answered \'{"ok":true}\'; left behind: g.raw; inputs touched: changed files/shared/target.raw',
    'gantrix tmp: the input':
        "the error does not name plane.raw: 'tmp is the input file'",
    "lr-tool combine --noise: ''":
        "does not say ('--noise',): 'lr-tool: : No such file or directory'",
    'lr-tool combine --noise: /dev/zero':
        "the error does not name zero-device: 'lr-tool: Invalid argument'; does not say ('device', 'not a regular', 'larger",
    'lr-tool combine --noise: a FIFO':
        'still running after 30 s',
    'lr-tool combine --noise: a folder':
        "the error does not name a-folder: 'lr-tool: Invalid argument'; does not say ('folder', 'directory'): 'lr-tool: Inv",
    "lr-tool combine --out: ''":
        "does not say ('--out',): 'lr-tool: : No such file or directory'",
    'lr-tool combine --out: a 250-byte name':
        'exit status 1, not 0; refused a name the file system takes',
    'lr-tool combine --out: a full disk':
        "the error does not name target.tif: 'lr-tool: full/target.tmp-qy-2112.tif: No space left on device'",
    'lr-tool combine --out: a read-only file':
        'exit status 0, not 1; no "lr-tool: " line; inputs touched: changed files/shared/target.tif',
    "lr-tool combine --overlay: ''":
        "does not say ('--overlay',): 'lr-tool: : No such file or directory'",
    'lr-tool combine --overlay: /dev/zero':
        "the error does not name zero-device: 'lr-tool: Invalid argument'; does not say ('device', 'not a regular', 'larger",
    'lr-tool combine --overlay: a FIFO':
        'still running after 30 s',
    'lr-tool combine --overlay: a folder':
        "the error does not name a-folder: 'lr-tool: Invalid argument'; does not say ('folder', 'directory'): 'lr-tool: Inv",
    "lr-tool combine --round: ''":
        "does not say ('--round',): 'lr-tool: : No such file or directory'",
    'lr-tool combine --round: /dev/zero':
        "the error does not name zero-device: 'lr-tool: Invalid argument'; does not say ('device', 'not a regular', 'larger",
    'lr-tool combine --round: a FIFO':
        'still running after 30 s',
    'lr-tool combine --round: a folder':
        "the error does not name a-folder: 'lr-tool: Invalid argument'; does not say ('folder', 'directory'): 'lr-tool: Inv",
    "lr-tool combine --source: ''":
        "does not say ('--source',): 'lr-tool: : No such file or directory'",
    'lr-tool combine --source: /dev/zero':
        "the error does not name zero-device: 'lr-tool: Invalid argument'; does not say ('device', 'not a regular', 'larger",
    'lr-tool combine --source: a FIFO':
        'still running after 30 s',
    'lr-tool combine --source: a folder':
        "the error does not name a-folder: 'lr-tool: Invalid argument'; does not say ('folder', 'directory'): 'lr-tool: Inv",
    "lr-tool fits-description --file: ''":
        'exit status 0, not 1; no "lr-tool: " line',
    'lr-tool fits-description --file: /dev/zero':
        'exit status 0, not 1; no "lr-tool: " line',
    'lr-tool fits-description --file: a FIFO':
        'still running after 30 s',
    'lr-tool fits-description --file: a dangling link':
        'exit status 0, not 1; no "lr-tool: " line',
    'lr-tool fits-description --file: a folder':
        'exit status 0, not 1; no "lr-tool: " line',
    "lr-tool fits-description --job: ''":
        'exit status 0, not 1; no "lr-tool: " line',
    'lr-tool fits-description --job: /dev/zero':
        'exit status 0, not 1; no "lr-tool: " line',
    'lr-tool fits-description --job: a FIFO':
        'exit status 0, not 1; no "lr-tool: " line',
    'lr-tool fits-description --job: a dangling link':
        'exit status 0, not 1; no "lr-tool: " line',
    'lr-tool fits-description --job: a file':
        'exit status 0, not 1; no "lr-tool: " line',
    "lr-tool fits-meta --file: ''":
        "does not say ('--file',): 'lr-tool: : no such file'",
    "lr-tool plate-metadata --job: ''":
        "does not say ('--job',): 'lr-tool: : no such job folder'",
    'lr-tool plate-metadata --job: a file':
        "does not say ('not a folder', 'not a directory', 'is a file', 'regular file', 'not a folder', 'not a directory'): ",
    "lr-tool preview --out: ''":
        "does not say ('--out',): 'lr-tool: No such file or directory'",
    'lr-tool preview --out: a full disk':
        "the error does not name target.jpg: 'lr-tool: No space left on device'",
    'lr-tool preview --out: a read-only file':
        'exit status 0, not 1; no "lr-tool: " line; inputs touched: changed files/shared/target.jpg',
    "lr-tool preview --source: ''":
        "does not say ('--source',): 'lr-tool: : No such file or directory'",
    'lr-tool preview --source: /dev/zero':
        "the error does not name zero-device: 'lr-tool: Invalid argument'; does not say ('device', 'not a regular', 'larger",
    'lr-tool preview --source: a FIFO':
        'still running after 30 s',
    'lr-tool preview --source: a folder':
        "the error does not name a-folder: 'lr-tool: Invalid argument'; does not say ('folder', 'directory'): 'lr-tool: Inv",
    "lr-tool stamp --file: ''":
        "does not say ('--file',): 'lr-tool: : No such file or directory'",
    'lr-tool stamp --file: a dangling link':
        "the error does not name dangling-link: 'lr-tool: files/nothing-here: No such file or directory'",
    'lr-tool stamp --file: a read-only file':
        'exit status 0, not 1; no "lr-tool: " line; inputs touched: changed files/shared/tiny.tif',
    "lr-tool stamp --xmp: ''":
        "does not say ('--xmp',): 'lr-tool: : cannot read (No such file or directory)'",
    'lr-tool stamp --xmp: a FIFO':
        'still running after 30 s',
    "lr-tool tiff-meta --file: ''":
        "does not say ('--file',): 'lr-tool: : no such file'",
    "lr-tool transcode --out: ''":
        "does not say ('--out',): 'lr-tool: : No such file or directory'",
    'lr-tool transcode --out: a 250-byte name':
        'exit status 1, not 0; refused a name the file system takes',
    'lr-tool transcode --out: a full disk':
        "the error does not name target.tif: 'lr-tool: full/target.tmp-qy-20181.tif: No space left on device'",
    'lr-tool transcode --out: a read-only file':
        'exit status 0, not 1; no "lr-tool: " line; inputs touched: changed files/shared/target.tif',
    "lr-tool transcode --source: ''":
        "does not say ('--source',): 'lr-tool: : No such file or directory'",
    'lr-tool transcode --source: /dev/zero':
        "the error does not name zero-device: 'lr-tool: Invalid argument'; does not say ('device', 'not a regular', 'larger",
    'lr-tool transcode --source: a FIFO':
        'still running after 30 s',
    'lr-tool transcode --source: a folder':
        "the error does not name a-folder: 'lr-tool: Invalid argument'; does not say ('folder', 'directory'): 'lr-tool: Inv",
    "lr-tool write --out: ''":
        "does not say ('--out',): 'lr-tool: : No such file or directory'",
    'lr-tool write --out: a 250-byte name':
        'exit status 1, not 0; refused a name the file system takes',
    'lr-tool write --out: a full disk':
        "the error does not name target.tif: 'lr-tool: full/target.tmp-qy-20764.tif: No space left on device'",
    'lr-tool write --out: a read-only file':
        'exit status 0, not 1; no "lr-tool: " line; inputs touched: changed files/shared/target.tif',
    "lr-tool write --source: ''":
        "does not say ('--source',): 'lr-tool: : No such file or directory'",
    'lr-tool write --source: /dev/zero':
        "the error does not name zero-device: 'lr-tool: Invalid argument'; does not say ('device', 'not a regular', 'larger",
    'lr-tool write --source: a FIFO':
        'still running after 30 s',
    'lr-tool write --source: a folder':
        "the error does not name a-folder: 'lr-tool: Invalid argument'; does not say ('folder', 'directory'): 'lr-tool: Inv",
    "setup-tool install-parts --manifest: ''":
        "does not say ('--manifest',): 'setup-tool: : cannot read (No such file or directory)'",
    'setup-tool install-parts --manifest: a FIFO':
        'still running after 30 s',
    "setup-tool register-panel --list: ''":
        "does not say ('--list',): 'setup-tool: : Invalid argument'",
    'setup-tool register-panel --list: a FIFO':
        'still running after 30 s',
    'setup-tool register-panel --list: a dangling link':
        'exit status 0, not 1; no "setup-tool: " line; inputs touched: replaced files/dangling-link, removed files/noth',
    'setup-tool register-panel --list: a read-only file':
        "does not say ('permission', 'read-only', 'not writable', 'may not write', 'no write'): 'setup-tool: files/shared/p",
    "sorvenna --control-points-out: ''":
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --control-points-out: a 250-byte name':
        'refused a name the file system takes',
    'sorvenna --control-points-out: a full disk':
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --control-points-out: a member of an input folder':
        "exit status 2, not 3; status 'nosolution', not error",
    'sorvenna --control-points-out: a read-only file':
        "exit status 0, not 3; status 'solved', not error; inputs touched: changed files/shared/target.json",
    "sorvenna --dso-json: ''":
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --dso-json: a 250-byte name':
        'refused a name the file system takes',
    'sorvenna --dso-json: a full disk':
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --dso-json: a member of an input folder':
        "exit status 2, not 3; status 'nosolution', not error",
    'sorvenna --dso-json: a read-only file':
        "exit status 0, not 3; status 'solved', not error; inputs touched: changed files/shared/target.json",
    "sorvenna --export-fits: ''":
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --export-fits: a 250-byte name':
        'refused a name the file system takes',
    'sorvenna --export-fits: a full disk':
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --export-fits: a member of an input folder':
        "exit status 2, not 3; status 'nosolution', not error",
    'sorvenna --export-fits: a read-only file':
        "exit status 0, not 3; status 'solved', not error; inputs touched: changed files/shared/target.fits",
    "sorvenna --export-jpeg: ''":
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --export-jpeg: a 250-byte name':
        'refused a name the file system takes',
    'sorvenna --export-jpeg: a full disk':
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --export-jpeg: a member of an input folder':
        "exit status 2, not 3; status 'nosolution', not error",
    'sorvenna --export-jpeg: a read-only file':
        "exit status 0, not 3; status 'solved', not error; inputs touched: changed files/shared/target.jpg",
    "sorvenna --export-jpg: ''":
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --export-jpg: a 250-byte name':
        'refused a name the file system takes',
    'sorvenna --export-jpg: a full disk':
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --export-jpg: a member of an input folder':
        "exit status 2, not 3; status 'nosolution', not error",
    'sorvenna --export-jpg: a read-only file':
        "exit status 0, not 3; status 'solved', not error; inputs touched: changed files/shared/target.jpg",
    "sorvenna --export-tiff: ''":
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --export-tiff: a 250-byte name':
        'refused a name the file system takes',
    'sorvenna --export-tiff: a full disk':
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --export-tiff: a member of an input folder':
        "exit status 2, not 3; status 'nosolution', not error",
    'sorvenna --export-tiff: a read-only file':
        "exit status 0, not 3; status 'solved', not error; inputs touched: changed files/shared/target.tif",
    "sorvenna --export-xisf: ''":
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --export-xisf: a 250-byte name':
        'refused a name the file system takes',
    'sorvenna --export-xisf: a full disk':
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --export-xisf: a member of an input folder':
        "exit status 2, not 3; status 'nosolution', not error",
    'sorvenna --export-xisf: a read-only file':
        "exit status 0, not 3; status 'solved', not error; inputs touched: changed files/shared/target.xisf",
    "sorvenna --fits: ''":
        "does not say ('--fits',): ': No such file or directory'",
    "sorvenna --grid: ''":
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --grid: a 250-byte name':
        'refused a name the file system takes',
    'sorvenna --grid: a full disk':
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --grid: a member of an input folder':
        "exit status 2, not 3; status 'nosolution', not error",
    'sorvenna --grid: a read-only file':
        "exit status 0, not 3; status 'solved', not error; inputs touched: changed files/shared/target.tif",
    "sorvenna --html-jpeg: ''":
        "exit status 0, not 3; status 'solved', not error; left behind: r.html, r.jpg, r.json",
    'sorvenna --html-jpeg: /dev/zero':
        "exit status 0, not 3; status 'solved', not error; left behind: r.html, r.jpg, r.json",
    'sorvenna --html-jpeg: a FIFO':
        "exit status 0, not 3; status 'solved', not error; left behind: r.html, r.jpg, r.json",
    'sorvenna --html-jpeg: a dangling link':
        "exit status 0, not 3; status 'solved', not error; left behind: r.html, r.jpg, r.json",
    'sorvenna --html-jpeg: a folder':
        "exit status 0, not 3; status 'solved', not error; left behind: r.html, r.jpg, r.json",
    "sorvenna --html: ''":
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --html: a 250-byte name':
        'refused a name the file system takes',
    'sorvenna --html: a dangling link':
        'inputs touched: created files/dangling-link.jpg, created files/dangling-link.json',
    'sorvenna --html: a full disk':
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --html: a member of an input folder':
        "exit status 2, not 3; status 'nosolution', not error",
    'sorvenna --html: a read-only file':
        "exit status 0, not 3; status 'solved', not error; inputs touched: changed files/shared/target.html, created fi",
    "sorvenna --image: ''":
        "does not say ('--image',): ': No such file or directory'",
    "sorvenna --index: ''":
        "does not say ('--index',): ': No such file or directory'",
    'sorvenna --json-out: a 250-byte name':
        'exit status 3, not 0; refused a name the file system takes',
    'sorvenna --json-out: a member of an input folder':
        "exit status 2, not 3; status 'nosolution', not error; inputs touched: changed files/index/synthetic.vxidx",
    'sorvenna --json-out: a read-only file':
        "exit status 0, not 3; status 'solved', not error; inputs touched: changed files/shared/target.json",
    "sorvenna --overlay: ''":
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --overlay: a 250-byte name':
        'refused a name the file system takes',
    'sorvenna --overlay: a full disk':
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --overlay: a member of an input folder':
        "exit status 2, not 3; status 'nosolution', not error",
    'sorvenna --overlay: a read-only file':
        "exit status 0, not 3; status 'solved', not error; inputs touched: changed files/shared/target.png",
    "sorvenna --stars-catalog-out: ''":
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --stars-catalog-out: a 250-byte name':
        'refused a name the file system takes',
    'sorvenna --stars-catalog-out: a full disk':
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --stars-catalog-out: a member of an input folder':
        "exit status 2, not 3; status 'nosolution', not error",
    'sorvenna --stars-catalog-out: a read-only file':
        "exit status 0, not 3; status 'solved', not error; inputs touched: changed files/shared/target.csv",
    "sorvenna --stars: ''":
        "does not say ('--stars',): ': No such file or directory'",
    "sorvenna --ucac4: ''":
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --ucac4: /dev/zero':
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --ucac4: a FIFO':
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --ucac4: a dangling link':
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --ucac4: a file':
        "exit status 0, not 3; status 'solved', not error",
    "sorvenna --wcs-fits-out: ''":
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --wcs-fits-out: a 250-byte name':
        'refused a name the file system takes',
    'sorvenna --wcs-fits-out: a full disk':
        "exit status 0, not 3; status 'solved', not error",
    'sorvenna --wcs-fits-out: a member of an input folder':
        "exit status 2, not 3; status 'nosolution', not error",
    'sorvenna --wcs-fits-out: a read-only file':
        "exit status 0, not 3; status 'solved', not error; inputs touched: changed files/shared/target.fits",
    'sorvenna-convert --out: a 250-byte name':
        'exit status 1, not 0; refused a name the file system takes',
    'sorvenna-convert --out: a full disk':
        "does not say ('no space', 'space left', 'disk full', 'file system is full'): 'Error: cannot write full/.target.tif",
    'sorvenna-convert --out: a read-only file':
        'exit status 0, not 1; standard error is not one "Error: " line; inputs touched: changed files/shared/target.ti',
    "sorvenna-convert INPUT: ''":
        "does not say ('empty',): 'Error: usage: sorvenna-convert [-Z N] -s format tiff|jpeg [-s formatOptions Q] INPUT --o",
    'sorvenna-convert INPUT: a FIFO':
        'still running after 30 s',
    "starhush --models: ''":
        "does not say ('--models',): 'starhush: FD-ML manifest manifest.json: No such file or directory'",
    "vxidx-build build --catalog: ''":
        "does not say ('--catalog',): 'vxidx-build: : cannot open: No such file or directory'",
    'vxidx-build build --catalog: a FIFO':
        'still running after 30 s',
    "vxidx-build build --out: ''":
        'exit status 2, not 1; no "vxidx-build: " line',
    'vxidx-build build --out: a 250-byte name':
        'exit status 1, not 0; refused a name the file system takes',
    'vxidx-build build --out: a read-only file':
        'exit status 0, not 1; no "vxidx-build: " line; inputs touched: changed files/shared/target.vxidx',
    'vxidx-build build --out: the input':
        'exit status 0, not 1; no "vxidx-build: " line; inputs touched: changed files/catalog.csv',
    "vxidx-build check FILE.vxidx: ''":
        "does not say ('empty',): 'check failed: : No such file or directory'",
}
