"""Concrete adapters for provider-neutral Dovrik Skill boundaries."""
