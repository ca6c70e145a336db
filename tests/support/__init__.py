"""Fixtures and stand-in packages shared by the test suites."""
