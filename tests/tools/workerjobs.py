"""Jobs for the worker pool's tests (binding_test.py): a job's function
must live in a module the workers can import, not in the test's __main__."""

import os
import time


def count(state, value):
    """The value, the worker's process id and how many jobs of this kind it
    ran: state is kept from job to job."""
    state.things["count"] = state.things.get("count", 0) + 1
    state.report("job %r" % (value,))
    return value, os.getpid(), state.things["count"]


def fail(state, text):
    raise KeyError(text)


def unpicklable(state):
    return lambda: None


def sleep(state, seconds):
    time.sleep(seconds)
    return seconds


def echo(state, data):
    return data
