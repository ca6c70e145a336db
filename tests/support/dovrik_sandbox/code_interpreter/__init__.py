"""Code-interpreter primitives of the stand-in sandbox library."""
