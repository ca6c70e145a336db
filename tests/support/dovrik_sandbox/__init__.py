"""A small stand-in for the sandbox library, for tests only.

It offers what the workspace runtime calls: the write and command primitives
of `code_interpreter.primitives` and the records of `models`. A sandbox here
is a temporary directory on the local machine (no isolation at all); commands
run as local subprocesses with the directory as their working directory.
"""
