"""Support of the test suite: the binary32 reference and the references built
on it, the call table of both native modules and the fuzz harness that walks
it, and the helpers several test files share.

Importing the package imports nothing else (benchmarks/run.py reads the
float64 reference from it without pytest installed).
"""
