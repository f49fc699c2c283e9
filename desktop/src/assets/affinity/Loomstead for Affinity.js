// Loomstead for Affinity: hands the current document to Loomstead through the
// Affinity job folder. It exports the document as input.tif, writes job.json,
// and then writes go.txt, which the launch agent watches to start the app.
// The host's scripting objects (app, document, fs) are those the host gives
// every script.
"use strict";

const JOB = fs.join(fs.homeDir(), ".local/share/Ondrelle/affinity-job");

function main() {
    const doc = app.activeDocument;
    if (!doc) {
        app.alert("Open a picture first.");
        return;
    }
    fs.makeDirs(JOB);
    for (const stale of ["apply.json", "overlay.png", "done.json", "progress.json"]) fs.remove(fs.join(JOB, stale));
    doc.exportAs(fs.join(JOB, "input.tif"), { format: "tiff", bitDepth: 16 });
    fs.writeText(fs.join(JOB, "job.json"), JSON.stringify({ host: "affinity", width: doc.width, height: doc.height }));
    fs.writeText(fs.join(JOB, "go.txt"), String(Date.now()));
}

main();
