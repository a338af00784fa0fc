"""Reading threads_bench's JSON output files."""
import json
import sys


def benchmarks(file):
    """The runs in one threads_bench JSON file that did not end in an error; none, with a word on
    standard error, for a file that is not a whole report (a run still going or cut short)."""
    try:
        with open(file) as f:
            report = json.load(f)
    except ValueError:
        print(f"{file}: not a whole report (a run still going or cut short)", file=sys.stderr)
        return
    for run in report.get("benchmarks", []):
        if not run.get("error_occurred"):
            yield run
