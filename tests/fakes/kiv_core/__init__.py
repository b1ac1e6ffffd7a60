"""A stand-in for the kiv assistant's command line, used by kiv-app's tests.

Run as ``python -m kiv_core <command> ...`` from a checkout folder that holds
this package. It plays the assistant's side faithfully on loopback only, and
a config file in the checkout (see config.py) steers it per test.
"""
