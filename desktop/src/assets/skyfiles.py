"""The suite's JSON file helpers: read a JSON file, write one whole through a
temporary file and a rename. Kept apart from skywcs so that a script that
needs no sky geometry starts without numpy."""
import json
import os
import tempfile


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def write_json_whole(path, value, pretty=False):
    """Writes the value through a temporary file in the same folder and a rename."""
    folder = os.path.dirname(os.path.abspath(path))
    base = os.path.basename(path)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=base + ".", suffix=".tmp-sky")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            if pretty:
                json.dump(value, f, indent=2, ensure_ascii=False, allow_nan=False)
            else:
                json.dump(value, f, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
