"""Test stand-in for the inference package of the Ostrel language-model library.

Invokers never reach a network: each plays a script of provider outputs and
records what every call saw (messages, installed tools, native settings).
"""
