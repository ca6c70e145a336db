"""Test stand-in for the core package of the Ostrel language-model library.

Only what the model adapter uses exists here: the schema types (`Tool`,
`Event`), the event enumerations and a recording event emitter.
"""
